// Undoing a response body's content codings in the client rather than in
// libcurl, whose decoders (7.88) take a stream that stops short for a whole
// one: here each coding's own end is seen, and so are bytes after it.
#ifndef TARSEK_SRC_DECODING_HPP
#define TARSEK_SRC_DECODING_HPP

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace tarsek::detail {

// The codings this build decodes, for Accept-Encoding ("deflate, gzip, br,
// zstd" with every codec); empty when it has none.
const char* accepted_encodings() noexcept;

// One coding's decoder.
class Stage;

// Where decoded bytes go; false stops decoding.
class DecodedSink {
public:
    virtual bool decoded(std::string_view bytes) noexcept = 0;

protected:
    DecodedSink() = default;
    DecodedSink(const DecodedSink&) = default;
    DecodedSink& operator=(const DecodedSink&) = default;
    DecodedSink(DecodedSink&&) = default;
    DecodedSink& operator=(DecodedSink&&) = default;
    ~DecodedSink() = default;
};

class Decoder {
public:
    enum class Result {
        ok,      // every byte was taken
        stopped, // the sink said no
        failed,  // the body cannot be decoded: failure() says why
    };

    Decoder() noexcept;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    Decoder(Decoder&&) = delete;
    Decoder& operator=(Decoder&&) = delete;

    // Sets up the decoders for a Content-Encoding value, such as "gzip" or
    // "gzip, br" (applied in that order, so undone in the other); identity
    // is no coding. false, with failure(), for a coding this build does not
    // decode, or when memory is short.
    bool setup(std::string_view encodings) noexcept;
    // Whether any coding is to be undone.
    [[nodiscard]] bool active() const noexcept { return !stages_.empty(); }
    // Decodes the next encoded bytes into `out`.
    Result feed(std::string_view encoded, DecodedSink& out) noexcept;
    // The body has ended: false, with failure(), when a coding's stream
    // had not. A body of no bytes at all is no stream, and is fine.
    bool finish() noexcept;
    [[nodiscard]] const char* failure() const noexcept { return failure_; }

private:
    Result push(std::size_t stage, std::string_view bytes, DecodedSink& out) noexcept;

    std::vector<std::unique_ptr<Stage>> stages_; // in the order they are undone
    bool fed_ = false;
    const char* failure_ = "";
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_DECODING_HPP
