// tarsek::Curl — a small HTTP(S) client over libcurl's easy interface.
//
// One object performs one GET per get() call, each with a fresh transfer
// handle, and returns the response body as bytes. Settings are chainable and
// take effect at the next get(). Failed transfers never throw: the body holds
// what arrived (usually nothing), `rescode` holds libcurl's result code and
// `errortext` says why in words.
#ifndef TARSEK_CURL_HPP
#define TARSEK_CURL_HPP

// The public field `rescode` has libcurl's type CURLcode, so callers need
// libcurl's declarations; nothing else from libcurl is exposed.
#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarsek {

class Curl {
public:
    // Initial settings: no custom headers, no user agent, no time limit,
    // certificate and host-name checks on against the system's CAs, no body
    // limit, redirects not followed. Touches neither libcurl nor the network.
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

    // Performs one GET of `url` with a fresh libcurl handle and blocks until
    // it ends. `url` must start with "http://" or "https://" (either case),
    // then host, optional port and path. Returns the response body, byte for
    // byte (zero bytes included); the object keeps its own copy until the
    // next get(). Redirects are followed only as followredirects() allows;
    // otherwise a 3xx answer's own body is returned. An HTTP error status
    // (404, 500, ...) is a completed transfer: its body is returned,
    // `rescode` is CURLE_OK and `httpstatus` tells it apart.
    //
    // On failure nothing is thrown: the result holds the bytes received
    // before the failure (possibly none, possibly the first part of a body)
    // and `rescode` says why, e.g.
    //   CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST,
    //   CURLE_PEER_FAILED_VERIFICATION  the server's certificate or name
    //                                   failed the checks,
    //   CURLE_SSL_CACERT_BADFILE        cafile()/capath() could not be read,
    //   CURLE_OPERATION_TIMEDOUT        the timeout() limit ran out,
    //   CURLE_FILESIZE_EXCEEDED         the body passed bodylimit(),
    //   CURLE_TOO_MANY_REDIRECTS        more redirects than followredirects(),
    //   CURLE_RECV_ERROR                the response's header and trailer
    //                                   lines passed 300 KiB in all,
    //   CURLE_WRITE_ERROR               the body could not grow in memory,
    //   CURLE_UNSUPPORTED_PROTOCOL      a scheme other than http or https,
    //   CURLE_URL_MALFORMAT             bad address: no http:// or https://
    //                                   at its start, or a NUL in it,
    //   CURLE_BAD_FUNCTION_ARGUMENT     a setting holds text that must not
    //                                   be sent (see header(), useragent(),
    //                                   cafile()), or libcurl refused one,
    //   CURLE_OUT_OF_MEMORY             a setting could not be stored, or
    //                                   libcurl ran out of memory,
    //   CURLE_FAILED_INIT               no libcurl handle could be made.
    // When a setting is refused (BAD_FUNCTION_ARGUMENT, the settings' own
    // OUT_OF_MEMORY), the address is refused (URL_MALFORMAT) or no handle is
    // made, no connection is made at all. The other codes, WRITE_ERROR and
    // libcurl's own OUT_OF_MEMORY among them, can arrive after connecting or
    // part-way through the body.
    //
    // Time limits: with no timeout(), libcurl still gives connecting and the
    // TLS handshake 300 s; after that a server that never answers makes get()
    // wait indefinitely.
    //
    // The environment is libcurl's: it honours https_proxy, http_proxy,
    // ALL_PROXY and NO_PROXY, and when SSLKEYLOGFILE names a file it writes
    // the TLS session secrets there (anyone who can read that file can
    // decrypt the traffic).
    //
    // Separate objects may run get() at the same time on separate threads;
    // one object is used by one thread at a time.
    std::string get(const std::string& url);

    // Appends the request-header line key + ": " + value, sent by every later
    // get() in the order added (the same key may appear several times); a
    // line is appended in constant time. The text is not trimmed or escaped.
    // An empty value makes libcurl send no such line and drop its own header
    // of that name (e.g. "Accept"); libcurl also drops a line whose value is
    // only blanks, and a "Host" line takes the place of its own.
    // The key must be an HTTP token: one or more letters, digits or
    // !#$%&'*+-.^_`|~ (so no blank, colon or byte above 127). The value may
    // hold any byte but CR, LF and NUL. A line breaking either rule is never
    // sent: every get() then fails with CURLE_BAD_FUNCTION_ARGUMENT, and
    // header() adds nothing more, until clearheader().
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
    // until a valid useragent() or clearuseragent(); one that cannot be
    // stored (memory exhausted) likewise fails them with CURLE_OUT_OF_MEMORY.
    // libcurl refuses a text over 8,000,000 bytes: get() then fails with
    // CURLE_BAD_FUNCTION_ARGUMENT before connecting.
    Curl& useragent(const std::string& text);

    // Limits each later transfer, as a whole, to `ms` milliseconds; when it
    // runs out get() ends with CURLE_OPERATION_TIMEDOUT. Zero or a negative
    // value means no limit (the initial setting).
    Curl& timeout(std::int64_t ms);

    // Turns the checks of the server's certificate and host name on (true,
    // the initial setting) or off (false) for later https transfers. Turning
    // them off lets anyone on the path read and change the traffic; to reach
    // a server with a private CA, keep them on and use cafile() or capath().
    Curl& sslvalidate(bool flag);

    // Verifies servers against the CA certificates in the PEM file at `path`
    // instead of the system's CA store. An empty path returns to libcurl's
    // default store. A file that cannot be read fails the get() with
    // CURLE_SSL_CACERT_BADFILE; checks are never dropped. A path holding NUL
    // fails every get() with CURLE_BAD_FUNCTION_ARGUMENT until a valid
    // cafile() (memory exhausted: CURLE_OUT_OF_MEMORY).
    Curl& cafile(const std::string& path);

    // Verifies servers against an OpenSSL hashed certificate directory
    // (files named by subject hash, as `openssl rehash` makes) instead of the
    // system's CA store; with cafile() also set, against both. An empty text
    // returns to libcurl's default; a NUL in it fails closed as in cafile().
    // A directory that cannot be read fails an https get() with
    // CURLE_SSL_CACERT_BADFILE before connecting.
    // It is also the fast way to the system's own CAs: with a fresh handle
    // per get(), libcurl 7.88 with OpenSSL 3 parses the whole CA bundle again
    // for every verified get (a 1 KiB get took 28 ms on Debian 12), while
    // capath("/etc/ssl/certs") loads only the issuer a chain needs (2.6 to
    // 3.6 ms). Both trust the same CAs as long as the directory is kept in
    // step with the bundle, as Debian's update-ca-certificates does.
    Curl& capath(const std::string& dir);

    // Lets a body hold at most `bytes` bytes; a longer answer ends the get()
    // with CURLE_FILESIZE_EXCEEDED. When the server announces a longer
    // Content-Length, nothing of the body is received; a chunked or
    // close-delimited body is cut, and get() returns exactly its first
    // `bytes` bytes. Zero or less means no limit (the initial setting).
    Curl& bodylimit(std::int64_t bytes);

    // Follows up to `max` redirects, to http and https addresses only; one
    // more ends the get() with CURLE_TOO_MANY_REDIRECTS. The body, status and
    // headers are then the final response's. libcurl does not send the
    // caller's Authorization or Cookie lines to a host other than the first.
    // Zero or less (the initial setting): redirects are not followed.
    Curl& followredirects(long max);

    // Drops every request-header line added so far; a later header() starts
    // a new list.
    Curl& clearheader();

    // Drops the User-Agent text: later gets send no User-Agent.
    Curl& clearuseragent();

private:
    CURL* handle = nullptr; // the running transfer, only inside get()

public:
    // What the last get() found; each starts empty or 0 at every get().
    //
    // libcurl's result code of the last get() (CURLE_OK before the first).
    CURLcode rescode = CURLE_OK;
    // The status of the last response received (200, 404, ...); 0 when none
    // arrived (no connection, TLS failure, a refused setting or address).
    long httpstatus = 0;
    // The last response's header lines, in arrival order, names as sent,
    // values without surrounding blanks; repeated names are kept. After
    // followed redirects, only the final response's lines.
    std::vector<std::pair<std::string, std::string>> responseheaders;
    // Why the last get() failed, in one line: libcurl's detailed message
    // (e.g. "SSL certificate problem: self-signed certificate") or the
    // client's own reason for a refused setting. Empty on success.
    std::string errortext;

private:
    // A setting that must not reach the wire: every get() fails with `code`
    // and `reason` until the setting is replaced.
    struct Refusal {
        CURLcode code = CURLE_OK;
        const char* reason = nullptr;
    };

    void swap(Curl& other) noexcept;
    void fail(CURLcode code, const char* reason) noexcept;

    std::string body;                 // body of the latest get()
    curl_slist* headerlist = nullptr; // owned; freed by clearheader() and ~Curl()
    curl_slist* headertail = nullptr; // last node of headerlist, for appending
    std::string agent;                // empty: no User-Agent
    std::int64_t timeoutms = 0;       // <= 0: no limit
    bool validatessl = true;
    std::string cafilename;          // empty: libcurl's default store
    std::string capathname;          // empty: libcurl's default store
    std::int64_t bodylimitbytes = 0; // <= 0: no limit
    long redirectmax = 0;            // <= 0: not followed
    Refusal headerrefusal;
    Refusal agentrefusal;
    Refusal cafilerefusal;
    Refusal capathrefusal;
};

} // namespace tarsek

#endif // TARSEK_CURL_HPP
