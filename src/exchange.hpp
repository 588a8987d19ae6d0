// One hop's answer as libcurl hands it over: the status and header lines
// collected as they arrive (linear in what the server sends, whatever it
// sends), the body routed to its sink or, for a redirect that is followed,
// dropped, and the limits that watch both.
#ifndef TARSEK_SRC_EXCHANGE_HPP
#define TARSEK_SRC_EXCHANGE_HPP

#include "decoding.hpp"
#include "options.hpp"
#include "sinks.hpp"
#include "tarsek/curl.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::detail {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

// Decides, at the end of a final answer's head, whether the request
// follows it to another hop. Only an answer that is followed has its body
// dropped unread; any other keeps it, as the request's own.
class Redirects {
public:
    virtual bool follows(long status, const std::string* location) noexcept = 0;

protected:
    Redirects() = default;
    Redirects(const Redirects&) = default;
    Redirects& operator=(const Redirects&) = default;
    Redirects(Redirects&&) = default;
    Redirects& operator=(Redirects&&) = default;
    ~Redirects() = default;
};

// Told of a hop's progress as libcurl reports it; false ends the hop.
class ProgressReport {
public:
    virtual bool report(const Progress& progress) noexcept = 0;

protected:
    ProgressReport() = default;
    ProgressReport(const ProgressReport&) = default;
    ProgressReport& operator=(const ProgressReport&) = default;
    ProgressReport(ProgressReport&&) = default;
    ProgressReport& operator=(ProgressReport&&) = default;
    ~ProgressReport() = default;
};

// How one hop reads its answer.
struct AnswerRules {
    std::uint64_t bodylimit = 0;        // 0: none
    Redirects* redirects = nullptr;     // null: no answer is followed
    bool head = false;                  // a HEAD request: no body follows
    bool decoding = false;              // the client undoes the body's content codings
    std::int64_t stallms = 0;           // 0: none
    ProgressReport* progress = nullptr; // null: no progress is reported
    bool sends = false;                 // the request sends a body
};

class Exchange final : private DecodedSink {
public:
    // Why the hop's transfer was ended from this side.
    enum class Stop {
        none,
        header_ceiling,   // header and trailer lines passed 300 KiB
        body_limit,       // the body passed bodylimit()
        stalled,          // nothing moved for the stall limit
        sink,             // the sink refused a chunk (sink.failure())
        redirect_dropped, // a followed redirect's body ran long: dropped unread
        decoding,         // the body's codings cannot be undone (decoding_failure())
        progress,         // the progress report said no
    };

    Exchange(Sink& sink, const AnswerRules& rules) noexcept;

    // Hooks the callbacks up to the handle `options` sets.
    void attach(Options& options) noexcept;

    [[nodiscard]] long status() const noexcept { return status_; }
    [[nodiscard]] HeaderLines& headers() noexcept { return headers_; }
    // Header lines were lost for lack of memory.
    [[nodiscard]] bool headers_lost() const noexcept { return lost_; }
    // The answer is a redirect the rules follow (its body is dropped).
    [[nodiscard]] bool redirects() const noexcept { return redirects_; }
    [[nodiscard]] Stop stop() const noexcept { return stop_; }
    // Whether any byte of the answer arrived.
    [[nodiscard]] bool answered() const noexcept { return header_bytes_ > 0; }
    // The body ended: false, with decoding_failure(), when a coding's
    // stream had not.
    [[nodiscard]] bool decoded_whole() noexcept { return !decoder_ || decoder_->finish(); }
    [[nodiscard]] const char* decoding_failure() const noexcept
    {
        return decoder_ && *decoder_->failure() != '\0' ? decoder_->failure() : "the body's decoder could not be made";
    }

    // The hop's progress now: the answer's body bytes (none of a redirect
    // that is followed) and the request body's.
    [[nodiscard]] Progress progress() const noexcept;

    std::size_t on_header(const char* data, std::size_t length) noexcept;
    std::size_t on_body(const char* data, std::size_t length) noexcept;
    int on_progress(curl_off_t received, curl_off_t sent) noexcept;

private:
    void end_of_head() noexcept;
    void touch() noexcept;
    // A chunk of the body as the caller sees it (decoded, when it was
    // coded), held to the body limit and handed to the sink.
    bool decoded(std::string_view bytes) noexcept override;

    Sink& sink_;
    AnswerRules rules_;
    long status_ = 0;
    HeaderLines headers_;
    bool lost_ = false;
    bool in_head_ = false;
    bool redirects_ = false;
    Stop stop_ = Stop::none;
    std::size_t header_bytes_ = 0;
    std::uint64_t delivered_ = 0;
    std::optional<Decoder> decoder_; // the final answer's codings, when the client undoes them
    bool broken_coding_ = false;     // they cannot be undone
    std::size_t dropped_ = 0;
    curl_off_t moved_ = 0;
    std::chrono::steady_clock::time_point last_move_;
    CURL* handle_ = nullptr; // to ask whether the connection is ready
    bool connected_ = false;
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_EXCHANGE_HPP
