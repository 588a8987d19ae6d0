// The content codings the client undoes itself, one decoder per coding,
// stacked in the order the answer lists them; each built in only where its
// library was found.
#include "decoding.hpp"
#include "text.hpp"

#include <array>
#include <cstdint>
#include <new>
#include <string>

#ifdef TARSEK_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TARSEK_HAVE_BROTLI
#include <brotli/decode.h>
#endif
#ifdef TARSEK_HAVE_ZSTD
#include <zstd.h>
#endif

namespace tarsek::detail {

// One coding's decoder, with its own output buffer: each step decodes what
// it can of its input into the buffer.
class Stage {
public:
    enum class Step {
        more,   // needs more input, or room for more output
        ended,  // the coding's stream is whole
        failed, // the bytes are not of this coding
    };

    static constexpr std::size_t chunk = std::size_t{16} * 1024; // as libcurl's own decoders write

    explicit Stage(const char* name) noexcept : name_(name) {}
    virtual ~Stage() = default;
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;
    Stage(Stage&&) = delete;
    Stage& operator=(Stage&&) = delete;

    // Decodes from `in` (advanced past what was taken) into out(), setting
    // `produced`.
    virtual Step run(std::string_view& in, std::size_t& produced) noexcept = 0;
    // Starts a further stream after the end of one: only gzip has members.
    virtual bool restart() noexcept { return false; }
    // Set up, before the first byte: false when memory is short.
    [[nodiscard]] virtual bool ready() const noexcept = 0;

    [[nodiscard]] const char* name() const noexcept { return name_; }
    char* out() noexcept { return buffer_.data(); }

    bool fed = false;
    bool ended = false;

private:
    const char* name_;
    std::array<char, chunk> buffer_{};
};

namespace {

constexpr std::size_t most_codings = 5;

#ifdef TARSEK_HAVE_ZLIB
class Inflate final : public Stage {
public:
    // gzip: its own header and trailer; deflate: the zlib format, or the raw
    // deflate some servers send under that name, told apart by its header.
    explicit Inflate(bool gzip) noexcept : Stage(gzip ? "gzip" : "deflate"), gzip_(gzip)
    {
        if (gzip_) {
            ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
        }
    }
    ~Inflate() override
    {
        if (ready_) {
            inflateEnd(&stream_);
        }
    }
    Inflate(const Inflate&) = delete;
    Inflate& operator=(const Inflate&) = delete;
    Inflate(Inflate&&) = delete;
    Inflate& operator=(Inflate&&) = delete;

    [[nodiscard]] bool ready() const noexcept override { return gzip_ ? ready_ : true; }

    Step run(std::string_view& in, std::size_t& produced) noexcept override
    {
        produced = 0;
        if (!ready_ && !start_deflate(in)) {
            return in.empty() ? Step::more : Step::failed;
        }
        std::string_view source = head_.empty() ? in : std::string_view(head_);
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(source.data()));
        stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(source.size(), UINT32_MAX));
        stream_.next_out = reinterpret_cast<Bytef*>(out());
        stream_.avail_out = static_cast<uInt>(chunk);
        const int result = inflate(&stream_, Z_NO_FLUSH);
        const std::size_t taken = source.size() - stream_.avail_in;
        if (head_.empty()) {
            in.remove_prefix(taken);
        } else {
            head_.erase(0, taken);
        }
        produced = chunk - stream_.avail_out;
        if (result == Z_STREAM_END) {
            return Step::ended;
        }
        return result == Z_OK || result == Z_BUF_ERROR ? Step::more : Step::failed;
    }

    bool restart() noexcept override { return gzip_ && inflateReset(&stream_) == Z_OK; }

private:
    // A zlib stream starts with two bytes whose value is a multiple of 31,
    // the first naming deflate (8); anything else is taken for raw deflate.
    bool start_deflate(std::string_view& in) noexcept
    {
        try {
            while (head_.size() < 2 && !in.empty()) {
                head_.push_back(in.front());
                in.remove_prefix(1);
            }
        } catch (...) {
            return false;
        }
        if (head_.size() < 2) {
            return false;
        }
        const auto first = static_cast<unsigned char>(head_[0]);
        const auto second = static_cast<unsigned char>(head_[1]);
        const bool wrapped = (first & 0x0f) == 8 && (first * 256U + second) % 31U == 0;
        ready_ = inflateInit2(&stream_, wrapped ? MAX_WBITS : -MAX_WBITS) == Z_OK;
        return ready_;
    }

    bool gzip_;
    bool ready_ = false;
    z_stream stream_{};
    std::string head_; // the first bytes of a deflate body, until its kind is known
};
#endif

#ifdef TARSEK_HAVE_BROTLI
class Brotli final : public Stage {
public:
    Brotli() noexcept : Stage("br"), state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~Brotli() override { BrotliDecoderDestroyInstance(state_); }
    Brotli(const Brotli&) = delete;
    Brotli& operator=(const Brotli&) = delete;
    Brotli(Brotli&&) = delete;
    Brotli& operator=(Brotli&&) = delete;

    [[nodiscard]] bool ready() const noexcept override { return state_ != nullptr; }

    Step run(std::string_view& in, std::size_t& produced) noexcept override
    {
        std::size_t in_left = in.size();
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
        std::size_t out_left = chunk;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out());
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state_, &in_left, &next_in, &out_left, &next_out, nullptr);
        in.remove_prefix(in.size() - in_left);
        produced = chunk - out_left;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS: return Step::ended;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: return Step::more;
        case BROTLI_DECODER_RESULT_ERROR: break;
        }
        return Step::failed;
    }

private:
    BrotliDecoderState* state_;
};
#endif

#ifdef TARSEK_HAVE_ZSTD
class Zstd final : public Stage {
public:
    Zstd() noexcept : Stage("zstd"), stream_(ZSTD_createDStream())
    {
        // HTTP's zstd coding keeps its window within 8 MiB, which bounds what
        // a server can make the client allocate (RFC 9659).
        ready_ = stream_ != nullptr && ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 23)) == 0;
    }
    ~Zstd() override { ZSTD_freeDStream(stream_); }
    Zstd(const Zstd&) = delete;
    Zstd& operator=(const Zstd&) = delete;
    Zstd(Zstd&&) = delete;
    Zstd& operator=(Zstd&&) = delete;

    [[nodiscard]] bool ready() const noexcept override { return ready_; }

    Step run(std::string_view& in, std::size_t& produced) noexcept override
    {
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        ZSTD_outBuffer output{out(), chunk, 0};
        const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
        in.remove_prefix(input.pos);
        produced = output.pos;
        if (ZSTD_isError(result) != 0) {
            return Step::failed;
        }
        return result == 0 ? Step::ended : Step::more;
    }

private:
    ZSTD_DStream* stream_;
    bool ready_ = false;
};
#endif

std::string_view trim(std::string_view text) noexcept
{
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The decoder for one coding name; null when this build has none.
std::unique_ptr<Stage> stage_for(std::string_view name)
{
#ifdef TARSEK_HAVE_ZLIB
    if (iequals(name, "gzip") || iequals(name, "x-gzip")) {
        return std::make_unique<Inflate>(true);
    }
    if (iequals(name, "deflate")) {
        return std::make_unique<Inflate>(false);
    }
#endif
#ifdef TARSEK_HAVE_BROTLI
    if (iequals(name, "br")) {
        return std::make_unique<Brotli>();
    }
#endif
#ifdef TARSEK_HAVE_ZSTD
    if (iequals(name, "zstd")) {
        return std::make_unique<Zstd>();
    }
#endif
    (void)name;
    return nullptr;
}

} // namespace

const char* accepted_encodings() noexcept
{
    // libcurl's own order, so that the line reads as it always has.
    static const std::string names = [] {
        std::string list;
        const auto add = [&list](const char* name) { list.append(list.empty() ? "" : ", ").append(name); };
#ifdef TARSEK_HAVE_ZLIB
        add("deflate");
        add("gzip");
#endif
#ifdef TARSEK_HAVE_BROTLI
        add("br");
#endif
#ifdef TARSEK_HAVE_ZSTD
        add("zstd");
#endif
        (void)add;
        return list;
    }();
    return names.c_str();
}

Decoder::Decoder() noexcept = default;
Decoder::~Decoder() = default;

bool Decoder::setup(std::string_view encodings) noexcept
{
    try {
        // Listed in the order applied: the last one is undone first.
        std::vector<std::unique_ptr<Stage>> stages;
        while (!encodings.empty()) {
            const std::size_t comma = encodings.find(',');
            const std::string_view name = trim(encodings.substr(0, comma));
            encodings.remove_prefix(comma == std::string_view::npos ? encodings.size() : comma + 1);
            if (name.empty() || iequals(name, "identity")) {
                continue;
            }
            // libcurl 7.88 takes at most five: each one costs memory, and a
            // server could name the same coding thousands of times.
            if (stages.size() == most_codings) {
                failure_ = "the body names more than 5 content codings";
                return false;
            }
            std::unique_ptr<Stage> stage = stage_for(name);
            if (!stage) {
                failure_ = "the body's content coding is not one this client decodes";
                return false;
            }
            if (!stage->ready()) {
                failure_ = "the body's decoder could not be made";
                return false;
            }
            stages.insert(stages.begin(), std::move(stage));
        }
        stages_ = std::move(stages);
        return true;
    } catch (const std::bad_alloc&) {
        failure_ = "the body's decoder could not be made";
        return false;
    }
}

Decoder::Result Decoder::feed(std::string_view encoded, DecodedSink& out) noexcept
{
    if (!encoded.empty()) {
        fed_ = true;
    }
    return push(0, encoded, out);
}

// One level per coding, and at most five of them.
// NOLINTNEXTLINE(misc-no-recursion)
Decoder::Result Decoder::push(std::size_t index, std::string_view bytes, DecodedSink& out) noexcept
{
    if (index == stages_.size()) {
        return out.decoded(bytes) ? Result::ok : Result::stopped;
    }
    Stage& stage = *stages_[index];
    stage.fed = stage.fed || !bytes.empty();
    for (;;) {
        if (stage.ended) {
            if (bytes.empty()) {
                return Result::ok;
            }
            if (!stage.restart()) {
                failure_ = "the compressed body holds bytes after its end";
                return Result::failed;
            }
            stage.ended = false;
        }
        std::size_t produced = 0;
        const Stage::Step step = stage.run(bytes, produced);
        if (step == Stage::Step::failed) {
            failure_ = "the compressed body cannot be decoded";
            return Result::failed;
        }
        if (produced > 0) {
            if (const Result next = push(index + 1, {stage.out(), produced}, out); next != Result::ok) {
                return next;
            }
        }
        if (step == Stage::Step::ended) {
            stage.ended = true;
        } else if (bytes.empty() && produced < Stage::chunk) {
            return Result::ok; // everything taken, nothing more to come out yet
        }
    }
}

bool Decoder::finish() noexcept
{
    for (const std::unique_ptr<Stage>& stage : stages_) {
        if (stage->fed && !stage->ended) {
            failure_ = "the compressed body ended before its end";
            return false;
        }
    }
    return true;
}

} // namespace tarsek::detail
