// One hop's answer as libcurl hands it over: status and header lines,
// the body to the sink (decoded when asked), and the limits that stop it.
#include "exchange.hpp"
#include "hops.hpp"
#include "options.hpp"
#include "text.hpp"

#include <charconv>
#include <string_view>

namespace tarsek {
namespace {

// libcurl 7.88 caps the header block but keeps every trailer line it is
// sent, so a server could grow the process without end. Later releases
// limit a response's headers to 300 KiB; this is the same ceiling, counted
// over every header and trailer line of one hop, its 1xx answers included.
constexpr std::size_t header_ceiling = std::size_t{300} * 1024;

// How much of a followed redirect's body is read and dropped before the
// connection is closed instead: ordinary ones carry a few hundred bytes.
constexpr std::size_t redirect_body_most = std::size_t{16} * 1024;

std::string_view trim(std::string_view text)
{
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return {};
    }
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Receives each chunk of the response body. Returning less than it was
// given ends the transfer with CURLE_WRITE_ERROR; that is how every refusal
// is reported, since no exception may unwind through libcurl's C frames.
std::size_t WriteCallback(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    return static_cast<detail::Exchange*>(target)->on_body(data, size * count);
}

std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* target) noexcept
{
    return static_cast<detail::Exchange*>(target)->on_header(data, size * count);
}

int ProgressCallback(void* target, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                     curl_off_t ulnow) noexcept
{
    return static_cast<detail::Exchange*>(target)->on_progress(dlnow, ulnow);
}

} // namespace

namespace detail {

Exchange::Exchange(Sink& sink, const AnswerRules& rules) noexcept
    : sink_(sink), rules_(rules), last_move_(std::chrono::steady_clock::now())
{
}

void Exchange::attach(Options& options) noexcept
{
    handle_ = options.handle();
    const curl_write_callback body = WriteCallback;
    const curl_write_callback header = HeaderCallback;
    options.set(CURLOPT_WRITEFUNCTION, body)
        .set(CURLOPT_WRITEDATA, this)
        .set(CURLOPT_HEADERFUNCTION, header)
        .set(CURLOPT_HEADERDATA, this);
    if (rules_.stallms > 0 || rules_.progress != nullptr) {
        // libcurl calls this as bytes move and at least about once a second
        // while none do.
        const curl_xferinfo_callback progress = ProgressCallback;
        options.set(CURLOPT_XFERINFOFUNCTION, progress).set(CURLOPT_XFERINFODATA, this).set(CURLOPT_NOPROGRESS, 0L);
    }
}

void Exchange::touch() noexcept
{
    if (rules_.stallms > 0) {
        last_move_ = std::chrono::steady_clock::now();
    }
}

std::size_t Exchange::on_header(const char* data, std::size_t length) noexcept
{
    header_bytes_ += length;
    if (header_bytes_ > header_ceiling) {
        stop_ = Stop::header_ceiling;
        return 0;
    }
    touch();
    const std::string_view line(data, length);
    if (line.substr(0, 5) == "HTTP/") {
        // Each status line starts a response afresh: a 1xx answer, or the
        // final one.
        const std::size_t blank = line.find(' ');
        long status = 0;
        if (blank != std::string_view::npos) {
            const std::string_view code = line.substr(blank + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        status_ = status;
        headers_.clear();
        in_head_ = true;
        redirects_ = false;
        decoder_.reset();
        return length;
    }
    if (!in_head_) {
        return length; // trailers: counted, not kept
    }
    const std::string_view text = trim(line);
    if (text.empty()) {
        in_head_ = false;
        end_of_head();
        return stop_ == Stop::none ? length : 0;
    }
    try {
        if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
            // An obsolete folded line continues the value before it.
            headers_.back().second.append(" ").append(text);
        } else {
            const std::size_t colon = text.find(':');
            headers_.emplace_back(trim(text.substr(0, colon)),
                                  colon == std::string_view::npos ? std::string_view() : trim(text.substr(colon + 1)));
        }
    } catch (...) {
        lost_ = true;
    }
    return length;
}

void Exchange::end_of_head() noexcept
{
    if (status_ < 200) {
        return; // an interim answer; the final one follows
    }
    const auto value_of = [this](std::string_view name) -> const std::string* {
        for (const auto& [key, value] : headers_) {
            if (iequals(key, name)) {
                return &value;
            }
        }
        return nullptr;
    };
    if (rules_.redirects != nullptr && rules_.redirects->follows(status_, value_of("Location"))) {
        redirects_ = true;
        return;
    }
    const bool bodiless = rules_.head || status_ == 204 || status_ == 304;
    const std::string* coded = rules_.decoding && !bodiless ? value_of("Content-Encoding") : nullptr;
    if (coded != nullptr) {
        // Several lines list their codings in turn. A coding that cannot be
        // undone fails the body at its first byte, if any comes.
        std::string codings;
        try {
            for (const auto& [key, value] : headers_) {
                if (iequals(key, "Content-Encoding")) {
                    codings.append(codings.empty() ? "" : ",").append(value);
                }
            }
            decoder_.emplace();
            broken_coding_ = !decoder_->setup(codings);
        } catch (...) {
            broken_coding_ = true;
        }
    }
    // An announced longer body is refused before any of it arrives. A
    // compressed one announces its encoded length, which says nothing of
    // what it decodes to; the sink's count decides for it.
    const std::string* length = value_of("Content-Length");
    if (rules_.bodylimit == 0 || bodiless || length == nullptr || coded != nullptr) {
        return;
    }
    std::uint64_t announced = 0;
    const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), announced);
    if (error == std::errc() && end == length->data() + length->size() && announced > rules_.bodylimit) {
        stop_ = Stop::body_limit;
    }
}

std::size_t Exchange::on_body(const char* data, std::size_t length) noexcept
{
    touch();
    if (redirects_) {
        dropped_ += length;
        if (dropped_ > redirect_body_most) {
            stop_ = Stop::redirect_dropped;
            return 0;
        }
        return length;
    }
    if (broken_coding_) {
        stop_ = Stop::decoding;
        return 0;
    }
    if (decoder_ && decoder_->active()) {
        switch (decoder_->feed({data, length}, *this)) {
        case Decoder::Result::ok: return length;
        case Decoder::Result::stopped: return 0; // decoded() said why
        case Decoder::Result::failed: stop_ = Stop::decoding; return 0;
        }
    }
    return decoded({data, length}) ? length : 0;
}

bool Exchange::decoded(std::string_view bytes) noexcept
{
    std::size_t taken = bytes.size();
    bool over = false;
    if (rules_.bodylimit != 0 && bytes.size() > rules_.bodylimit - delivered_) {
        taken = static_cast<std::size_t>(rules_.bodylimit - delivered_);
        over = true;
    }
    if (taken > 0 && !sink_.take(bytes.substr(0, taken))) {
        stop_ = Stop::sink;
        return false;
    }
    delivered_ += taken;
    if (over) {
        stop_ = Stop::body_limit;
        return false;
    }
    return true;
}

Progress Exchange::progress() const noexcept
{
    Progress now;
    curl_off_t received = 0;
    curl_off_t total = -1;
    curl_off_t sent = 0;
    if (handle_ != nullptr) {
        curl_easy_getinfo(handle_, CURLINFO_SIZE_DOWNLOAD_T, &received);
        curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        curl_easy_getinfo(handle_, CURLINFO_SIZE_UPLOAD_T, &sent);
    }
    if (!redirects_ && !rules_.head) {
        now.received = received;
        now.receivetotal = total;
    }
    now.sent = sent;
    now.sendtotal = 0;
    if (rules_.sends && handle_ != nullptr) {
        curl_off_t announced = -1;
        curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_UPLOAD_T, &announced);
        now.sendtotal = announced;
    }
    return now;
}

int Exchange::on_progress(curl_off_t received, curl_off_t sent) noexcept
{
    if (rules_.progress != nullptr && !rules_.progress->report(progress())) {
        stop_ = Stop::progress;
        return 1;
    }
    if (rules_.stallms <= 0) {
        return 0;
    }
    const curl_off_t moved = received + sent;
    const auto now = std::chrono::steady_clock::now();
    if (!connected_) {
        // Connecting and the TLS handshake are the connect limit's to bound;
        // the stall clock starts once the request can go out.
        curl_off_t ready = 0;
        curl_easy_getinfo(handle_, CURLINFO_PRETRANSFER_TIME_T, &ready);
        if (ready == 0 && header_bytes_ == 0) {
            return 0;
        }
        connected_ = true;
        moved_ = moved;
        last_move_ = now;
        return 0;
    }
    if (moved != moved_) {
        moved_ = moved;
        last_move_ = now;
        return 0;
    }
    if (now - last_move_ >= std::chrono::milliseconds(rules_.stallms)) {
        stop_ = Stop::stalled;
        return 1;
    }
    return 0;
}

} // namespace detail
} // namespace tarsek
