// One request, from its checks to its last hop, as a state object that a
// driver steps: the blocking operations with curl_easy_perform, a batch with
// its multi handle. The driver owns the easy handle; the transfer sets it up
// for each hop and reads what came back, and writes the client's result
// fields once, at the end.
#ifndef TARSEK_SRC_TRANSFER_HPP
#define TARSEK_SRC_TRANSFER_HPP

#include "call.hpp"
#include "client_cert.hpp"
#include "exchange.hpp"
#include "file_stamp.hpp"
#include "header_list.hpp"
#include "hops.hpp"
#include "tarsek/curl.hpp"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarsek::detail {

// libcurl's process-wide set-up, made safe for threads that create their
// first handles at once; before any handle is made.
void ensure_global_init() noexcept;

class Transfer final : private Redirects, private ProgressReport {
public:
    Transfer(Curl& client, const Call& call) noexcept;
    ~Transfer() = default;
    // The hop's callbacks hold its address.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    Transfer(Transfer&&) = delete;
    Transfer& operator=(Transfer&&) = delete;

    // The checks that need no connection, the body and sink made ready, and
    // the client marked as running. false when the request ends here.
    bool begin() noexcept;
    // Sets every option of the next hop on `handle`, a new handle or one
    // reset since its last hop (null: none could be made). false when the
    // request ends before the hop runs.
    bool start_hop(CURL* handle) noexcept;
    // Reads the hop that ran on the handle and ended with `code`: true when
    // another hop follows (start_hop again, once the handle is reset).
    bool finish_hop(CURLcode code) noexcept;
    // The hops run on a multi handle whose connections, and CA store cache,
    // outlive the request (a kept handle's, a batch's): each new TLS
    // connection checks the CA file against `stamps`.
    void watch_ca(CaStamps& stamps) noexcept { ca_check_.stamps = &stamps; }
    // Whether the hop start_hop() set up is https.
    [[nodiscard]] bool over_https() const noexcept { return scheme_of(hop_.url) == Scheme::https; }
    // Ends the request from outside, the running hop included: `code` and
    // `reason` stand, with what arrived so far, and it is not tried again.
    void stop(CURLcode code, std::string_view reason) noexcept;
    // Once a try has ended (finish_hop() said no more hops): the wait before
    // it is tried again, when the retry rules say so; nothing when the
    // request ends here.
    [[nodiscard]] std::optional<std::chrono::milliseconds> retry_wait() noexcept;
    // Starts the next try at the first hop: false when it cannot (the body
    // can no longer be sent, the sink cannot start afresh).
    bool restart() noexcept;
    // The caller's progress function's exception, if it threw.
    [[nodiscard]] std::exception_ptr thrown() const noexcept { return thrown_; }
    // Whether a progress function is told of the request's progress.
    [[nodiscard]] bool reports_progress() const noexcept { return static_cast<bool>(progress_); }
    // Where cancel() finds the request.
    [[nodiscard]] CancelPoint& cancel_point() noexcept { return client_.cancelpoint; }
    // Writes the result fields and lets the client run again. Called once,
    // last, whatever came before.
    void end() noexcept;

private:
    // One hop as it goes out.
    struct Hop {
        std::string url;
        std::string_view method; // a literal or the caller's text, ending in NUL as libcurl needs
        BodySource* body = nullptr;
        std::string_view type;
        bool origin_bound =
            true; // what goes to the first origin alone goes along: header() lines, the client certificate
    };

    struct Failure {
        CURLcode code = CURLE_OK;
        std::string reason;
    };

    bool follows(long status, const std::string* location) noexcept override;
    bool report(const Progress& progress) noexcept override;
    // The end of a try: the progress function is told once more.
    void report_end() noexcept;
    bool allowed(const Hop& hop, bool first, bool was_https, Failure& why) const noexcept;
    bool configure(CURL* handle) noexcept;
    void collect(CURLcode code) noexcept;
    void release_hop() noexcept;
    void fail(CURLcode code, std::string_view reason) noexcept;

    Curl& client_;
    const Settings& settings_;
    const Call& call_;
    bool began_ = false;   // the client was marked as running
    bool reentry_ = false; // refused: another request of the client runs
    // The request.
    std::function<bool(const Progress&)> progress_; // the setting's own copy, for while it runs
    std::exception_ptr thrown_;
    long attempts_ = 0;
    // The try.
    bool connected_ = false; // a hop of the try connected: a byte of it may have gone out
    bool own_stop_ = false;  // the client ended it itself, which no retry undoes
    Hop hop_;
    long followed_ = 0;
    bool was_https_ = false;
    std::chrono::steady_clock::time_point start_;
    std::optional<NextHop> next_;        // decided at the end of a followed status's head
    std::optional<Origin> first_origin_; // of the address given, once a redirect needs it
    ParsedUrl parsed_;                   // this hop's address parsed, once a redirect needs it
    // The hop running now.
    CURL* handle_ = nullptr;
    std::int64_t left_ = 0; // of timeout(), when it is set
    std::optional<Exchange> answer_;
    std::array<char, CURL_ERROR_SIZE> errors_{};
    HeaderList lines_; // the hop's own lines, when it sends a body
    LoadedCert cert_;  // what the client certificate's files held at the start
    CaCheck ca_check_; // for a multi handle that outlives the request
    // The result, written to the client by end().
    CURLcode code_ = CURLE_OK;
    std::string reason_;
    long status_ = 0;
    HeaderLines headers_;
    std::string lasturl_;
};

} // namespace tarsek::detail

#endif // TARSEK_SRC_TRANSFER_HPP
