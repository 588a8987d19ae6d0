// tarsek::Curl — a small HTTP(S) client over libcurl's easy interface.
//
// One object performs one GET per get() call, each with a fresh transfer
// handle, and returns the response body as bytes. Settings are chainable and
// take effect at the next get(). Failed transfers never throw: the body holds
// what arrived (usually nothing) and `rescode` holds libcurl's result code.
#ifndef TARSEK_CURL_HPP
#define TARSEK_CURL_HPP

// The public field `rescode` has libcurl's type CURLcode, so callers need
// libcurl's declarations; nothing else from libcurl is exposed.
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>

namespace tarsek {

class Curl {
public:
    // Initial settings: no custom headers, no user agent, no time limit,
    // certificate and host-name checks on. Touches neither libcurl nor the
    // network.
    Curl() = default;

    // Frees the header list the object owns.
    ~Curl();

    // An object owns its header list, so it cannot be copied; moving hands
    // the list (and every other field) over and leaves the source with the
    // initial settings.
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    Curl(Curl&& other) noexcept;
    Curl& operator=(Curl&& other) noexcept;

    // Performs one GET of `url` (scheme, host, optional port and path) with a
    // fresh libcurl handle and blocks until it ends. Returns the response
    // body, byte for byte (zero bytes included); the object keeps its own
    // copy until the next get(). Redirects are not followed: a 3xx answer's
    // own body is returned. An HTTP error status (404, 500, ...) is a
    // completed transfer: its body is returned and `rescode` is CURLE_OK.
    //
    // On failure nothing is thrown: the result holds the bytes received
    // before the failure (usually none) and `rescode` says why, e.g.
    //   CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST,
    //   CURLE_PEER_FAILED_VERIFICATION  the server's certificate or name
    //                                   failed the checks,
    //   CURLE_OPERATION_TIMEDOUT        the timeout() limit ran out,
    //   CURLE_UNSUPPORTED_PROTOCOL      the scheme is not http or https,
    //   CURLE_URL_MALFORMAT             bad address, or one holding a NUL,
    //   CURLE_BAD_FUNCTION_ARGUMENT     a header or user-agent text holds
    //                                   CR, LF or NUL (nothing is sent),
    //   CURLE_OUT_OF_MEMORY             a header could not be stored,
    //   CURLE_WRITE_ERROR               the body could not grow in memory,
    //   CURLE_FAILED_INIT               no libcurl handle could be made.
    // In the last five cases no connection is made.
    //
    // Only http:// and https:// addresses are fetched. Separate objects may
    // run get() at the same time on separate threads; one object is used by
    // one thread at a time.
    std::string get(const std::string& url);

    // Appends the request-header line key + ": " + value, sent by every later
    // get() in the order added (the same key may appear several times). The
    // text is not trimmed or escaped. An empty value makes libcurl send no
    // such line and drop its own header of that name (e.g. "Accept");
    // libcurl also drops a line whose key is empty or whose value is only
    // blanks, and a "Host" line takes the place of its own.
    // A key or value holding CR, LF or NUL is never sent: every get() then
    // fails with CURLE_BAD_FUNCTION_ARGUMENT until clearheader().
    // If the line cannot be stored (memory exhausted) the list is kept as it
    // was and every get() fails with CURLE_OUT_OF_MEMORY until clearheader(),
    // so a request never goes out without a header the caller asked for.
    Curl& header(const std::string& key, const std::string& value);

    // Calls header(key, value) for each entry, in the map's ascending key
    // order, after the lines already added. An empty map changes nothing.
    Curl& header(const std::map<std::string, std::string>& headers);

    // Sets the User-Agent text sent by every later get(). An empty text sends
    // no User-Agent at all, like clearuseragent(). A text holding CR, LF or
    // NUL is never sent: every get() fails with CURLE_BAD_FUNCTION_ARGUMENT
    // until a valid useragent() or clearuseragent().
    Curl& useragent(const std::string& text);

    // Limits each later transfer, as a whole, to `ms` milliseconds; when it
    // runs out get() ends with CURLE_OPERATION_TIMEDOUT. Zero or a negative
    // value means no limit (the initial setting).
    Curl& timeout(std::int64_t ms);

    // Turns the checks of the server's certificate and host name on (true,
    // the initial setting) or off (false) for later https transfers. Turning
    // them off lets anyone on the path read and change the traffic; keep it
    // for test servers.
    Curl& sslvalidate(bool flag);

    // Drops every request-header line added so far; a later header() starts
    // a new list.
    Curl& clearheader();

    // Drops the User-Agent text: later gets send no User-Agent.
    Curl& clearuseragent();

private:
    friend struct CurlInternals; // read-only view for the project's own tests

    CURL* handle = nullptr; // the running transfer, only inside get()

public:
    // libcurl's result code of the last get() (CURLE_OK before the first).
    CURLcode rescode = CURLE_OK;

private:
    std::string body;                 // body of the latest get()
    curl_slist* headerlist = nullptr; // owned; freed by clearheader() and ~Curl()
    std::string agent;                // empty: no User-Agent
    std::int64_t timeoutms = 0;       // <= 0: no limit
    bool validatessl = true;
    bool headerrefused = false; // a header held CR, LF or NUL
    bool headerlost = false;    // a header could not be stored
};

} // namespace tarsek

#endif // TARSEK_CURL_HPP
