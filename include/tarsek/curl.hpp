// tarsek::Curl — a small HTTP(S) client over libcurl's easy interface.
//
// One object performs one request per call (get() by default), each with a
// fresh transfer handle unless keepalive() is on, and returns the response
// body as bytes. Settings are chainable and take effect at the next request.
// Failed transfers never throw: the body holds what arrived (usually
// nothing), `rescode` holds libcurl's result code and `errortext` says why in
// words.
#ifndef TARSEK_CURL_HPP
#define TARSEK_CURL_HPP

// The library's version. This is the one place it is written: CMake reads
// it from here for the package, the shared library and tarsek.pc.
#define TARSEK_VERSION_MAJOR 0
#define TARSEK_VERSION_MINOR 2
#define TARSEK_VERSION_PATCH 0
#define TARSEK_VERSION_STRING "0.2.0"

// The public field `rescode` has libcurl's type CURLcode, so callers need
// libcurl's declarations; nothing else from libcurl is exposed.
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek {

namespace detail {

struct HandleCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleCleanup>;

struct ListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Why a setting must not reach the wire: every request fails with `code`
// and `reason`, before connecting, until the setting is replaced.
struct Refusal {
    CURLcode code = CURLE_OK;
    const char* reason = nullptr;
};

// A text setting beside its refusal, if it has one.
struct Text {
    std::string value; // empty: not set
    Refusal refusal;
};

// The request-header lines in the order added, appended at the tail in
// constant time.
struct HeaderList {
    std::unique_ptr<curl_slist, ListCleanup> lines;
    curl_slist* tail = nullptr;
    Refusal refusal;
    bool framing = false; // holds a Content-Length or Transfer-Encoding line, which is never sent
};

// A file's device, inode, size and modification time: which file it is, and
// which version of it.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const FileStamp& other) const noexcept
    {
        return device == other.device && inode == other.inode && size == other.size && seconds == other.seconds &&
               nanoseconds == other.nanoseconds;
    }
    bool operator!=(const FileStamp& other) const noexcept { return !(*this == other); }
};

// Every setting, with its initial value. Moving it is member by member, and
// "back to the initial settings" is `Settings{}`. Each member is named as
// its setter, but for the four the client has always had: headerlist
// (header()), agent (useragent()), timeoutms (timeout()) and validatessl
// (sslvalidate()).
struct Settings {
    HeaderList headerlist;
    Text agent;                      // empty: no User-Agent
    std::int64_t timeoutms = 0;      // <= 0: no limit
    bool validatessl = true;         //
    Text cafile;                     // empty: libcurl's default store
    Text capath;                     // empty: libcurl's default store
    std::int64_t bodylimit = 0;      // <= 0: no limit
    long followredirects = 0;        // <= 0: not followed
    bool keepalive = false;          // keep one handle from request to request
    std::int64_t connecttimeout = 0; // <= 0: libcurl's 300 s
    std::int64_t stalltimeout = 0;   // <= 0: no limit
    bool compressed = false;         // ask for compressed bodies and decode them
};

struct Call;    // one request as an operation asks for it (src/)
class Transfer; // one request's state, hop by hop (src/)

} // namespace detail

class Batch;

class Curl {
public:
    // Initial settings: no custom headers, no user agent, no time limits,
    // certificate and host-name checks on against the system's CAs, no body
    // limit, redirects not followed, a fresh connection per request, no
    // compression. Touches neither libcurl nor the network.
    Curl() = default;

    // Frees the header list and any kept handle the object owns.
    ~Curl() = default;

    // An object owns its header list and kept handle, so it cannot be
    // copied. Moving hands every setting, result and the kept handle over
    // and leaves the source with the initial settings and empty results.
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    Curl(Curl&& other) noexcept;
    Curl& operator=(Curl&& other) noexcept;

    // ---- Requests ----------------------------------------------------------
    //
    // Performs one GET of `url` and blocks until it ends. `url` must start
    // with "http://" or "https://" (either case), then host, optional port
    // and path. Returns the response body, byte for byte (zero bytes
    // included); the object keeps its own copy until the next request.
    // Redirects are followed only as followredirects() allows; otherwise a
    // 3xx answer's own body is returned. An HTTP error status (404, 500, ...)
    // is a completed transfer: its body is returned, `rescode` is CURLE_OK
    // and `httpstatus` tells it apart. https may be spoken over HTTP/1.1 or,
    // when the server offers it, HTTP/2.
    //
    // On failure nothing is thrown: the result holds the bytes received
    // before the failure (possibly none, possibly the first part of a body),
    // `rescode` says why and `errortext` says it in words. The codes:
    //
    // Made before any connection (no byte leaves the machine):
    //   CURLE_URL_MALFORMAT          the address does not start with http://
    //                                or https://, holds a NUL byte, or
    //                                cannot be parsed as an address,
    //   CURLE_UNSUPPORTED_PROTOCOL   a scheme other than http or https,
    //   CURLE_BAD_FUNCTION_ARGUMENT  a setting or argument holds text that
    //                                must not be sent (see header(),
    //                                useragent(), cafile(), request()), the
    //                                request is too large (see below), or
    //                                libcurl refused an option,
    //   CURLE_OUT_OF_MEMORY          a setting could not be stored,
    //   CURLE_SSL_CACERT_BADFILE     capath() names a directory that cannot
    //                                be read (https with checks on),
    //   CURLE_READ_ERROR             upload() could not open its file,
    //   CURLE_WRITE_ERROR            download() could not create its
    //                                temporary file,
    //   CURLE_FAILED_INIT            no libcurl handle could be made.
    // Made after connecting, or while the answer arrives:
    //   CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_HOST,
    //   CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE, CURLE_SEND_ERROR
    //                                   the connection ended or broke before
    //                                   the answer was whole,
    //   CURLE_PEER_FAILED_VERIFICATION  the certificate or name failed the
    //                                   checks,
    //   CURLE_SSL_CACERT_BADFILE        cafile() could not be read,
    //   CURLE_OPERATION_TIMEDOUT        timeout(), connecttimeout() or
    //                                   stalltimeout() ran out (errortext
    //                                   names which),
    //   CURLE_FILESIZE_EXCEEDED         the body passed bodylimit(),
    //   CURLE_TOO_MANY_REDIRECTS        more redirects than followredirects(),
    //   CURLE_UNSUPPORTED_PROTOCOL      a redirect to another scheme, or from
    //                                   https to http (refused, not followed),
    //   CURLE_URL_MALFORMAT             a redirect's Location that cannot be
    //                                   read as an address,
    //   CURLE_RECV_ERROR                one response's header and trailer
    //                                   lines passed 300 KiB in all,
    //   CURLE_OUT_OF_MEMORY             a single response header line over
    //                                   100 KiB (libcurl's own limit), or
    //                                   libcurl ran out of memory,
    //   CURLE_BAD_FUNCTION_ARGUMENT     the server sent a malformed folded
    //                                   header line,
    //   CURLE_BAD_CONTENT_ENCODING      a compressed body could not be
    //                                   decoded (compressed() on),
    //   CURLE_WRITE_ERROR               the body could not grow in memory,
    //                                   stream()'s sink stopped or threw, or
    //                                   download() could not write its file,
    //   CURLE_HTTP_RETURNED_ERROR       download() got a final status outside
    //                                   2xx,
    //   CURLE_READ_ERROR                upload()'s file changed while sent,
    //                                   or before a 307 or 308 sent it again.
    //
    // Request size: libcurl builds a request in one buffer of 1 MiB, and an
    // HTTP/2 header block may hold 64 KiB. The caller's header lines, user
    // agent and address each count their bytes plus 32; together they may
    // come to at most 1,044,480 over http and 64,512 over https (which may
    // turn out to be HTTP/2). A larger request is refused before connecting
    // with CURLE_BAD_FUNCTION_ARGUMENT and "request too large: ...".
    //
    // The environment is libcurl's and OpenSSL's: libcurl honours
    // https_proxy, http_proxy, ALL_PROXY and NO_PROXY, and when SSLKEYLOGFILE
    // names a file it writes the TLS session secrets there (anyone who can
    // read that file can decrypt the traffic).
    //
    // Separate objects may run requests at the same time on separate threads;
    // one object is used by one thread at a time.
    std::string get(const std::string& url);

    // Performs the GET like get(), but hands each chunk of the body to
    // `sink` as it arrives and keeps none of it (the object's own copy stays
    // empty). Returns the number of body bytes handed to the sink. A sink
    // that returns false ends the transfer: CURLE_WRITE_ERROR, errortext
    // "stopped by the caller". bodylimit() counts the streamed bytes: the
    // sink never receives more than the limit. The result fields are filled
    // as for get().
    // An exception thrown by the sink ends the transfer; once libcurl has
    // returned and the fields are filled (CURLE_WRITE_ERROR), stream()
    // throws that same exception to its caller. It is the one case in which
    // an operation lets an exception through.
    std::int64_t stream(const std::string& url, const std::function<bool(std::string_view)>& sink);

    // Performs the GET like get() and writes the body into the file at
    // `path`, through a temporary file beside it that is flushed to disk and
    // renamed over `path` only when the transfer succeeded with a final 2xx
    // status. Any failure leaves `path` as it was (absent, or its old
    // contents) and removes the temporary file. Returns the number of bytes
    // written to `path`, 0 on failure.
    // A final status outside 2xx (a 3xx not followed, a 4xx, a 5xx) gives
    // CURLE_HTTP_RETURNED_ERROR with `httpstatus` set; a file that cannot be
    // created, written or renamed gives CURLE_WRITE_ERROR with errortext
    // naming the path and the system's reason; a path holding NUL gives
    // CURLE_BAD_FUNCTION_ARGUMENT before connecting. A new file gets mode
    // 0666 less the umask.
    std::int64_t download(const std::string& url, const std::string& path);

    // Sends `body` with the method POST, PUT or PATCH and returns the answer
    // as get() does. The body goes byte for byte (NUL bytes included; an
    // empty body is sent as Content-Length: 0), always with a Content-Length
    // and never chunked, and without an Expect line unless header() added
    // one. The framing is the client's: a header() line named Content-Length
    // or Transfer-Encoding is not sent with a body. A non-empty `type` is sent as Content-Type (it may not hold CR, LF
    // or NUL, as a header value) and replaces a Content-Type line of the
    // caller's; an empty `type` sends no Content-Type but the caller's own.
    std::string post(const std::string& url, std::string_view body, const std::string& type = "");
    std::string put(const std::string& url, std::string_view body, const std::string& type = "");
    std::string patch(const std::string& url, std::string_view body, const std::string& type = "");

    // Sends a HEAD request; returns an empty body, and the fields hold the
    // answer's status and header lines.
    std::string head(const std::string& url);

    // Sends any method: request("GET", url) is get(url), request("HEAD",
    // url) is head(url), request("POST", ...) is post(...), and so on for
    // PUT and PATCH. The method is sent as given (methods are
    // case-sensitive) and must be an HTTP token (see header()); an empty
    // method, CONNECT and TRACE (in any case), and a body with GET or HEAD
    // are refused before connecting with CURLE_BAD_FUNCTION_ARGUMENT. Other
    // methods (DELETE, OPTIONS, PROPFIND, ...) send their body as post()
    // does when it is non-empty, and no body at all when it is empty.
    std::string request(const std::string& method, const std::string& url, std::string_view body = "",
                        const std::string& type = "");

    // Sends the file at `path` as the body of `method`, read as it goes out
    // and never held in memory, with Content-Length the file's size when it
    // was opened. The file is opened before connecting: a missing,
    // unreadable or non-regular file (a directory, a FIFO) fails with
    // CURLE_READ_ERROR, errortext naming the path and the reason, and no
    // connection; a path holding NUL fails with CURLE_BAD_FUNCTION_ARGUMENT.
    // A file that shrinks while it is sent fails with CURLE_READ_ERROR; bytes
    // past the size announced are not sent. `method` and `type` as in
    // request().
    std::string upload(const std::string& url, const std::string& path, const std::string& method = "PUT",
                       const std::string& type = "");

    // ---- Settings ----------------------------------------------------------
    //
    // Each returns the object and takes effect at the next request.

    // Appends the request-header line key + ": " + value, sent by every later
    // request in the order added (the same key may appear several times); a
    // line is appended in constant time. The text is not trimmed or escaped.
    // An empty value sends no such line and drops libcurl's own header of
    // that name (header("Accept", "") drops its "Accept: */*", and
    // header("Host", "") its Host line); any other value replaces libcurl's
    // own header of that name. libcurl also drops a line whose value is only
    // blanks.
    // The key must be an HTTP token: one or more letters, digits or
    // !#$%&'*+-.^_`|~ (so no blank, colon or byte above 127). The value may
    // hold any byte but CR, LF and NUL. A line breaking either rule is never
    // sent: every request then fails with CURLE_BAD_FUNCTION_ARGUMENT, and
    // header() adds nothing more, until clearheader().
    // If the line cannot be stored (memory exhausted) the list is kept as it
    // was and every request fails with CURLE_OUT_OF_MEMORY until
    // clearheader(), so a request never goes out without a header the caller
    // asked for.
    Curl& header(const std::string& key, const std::string& value);

    // Calls header(key, value) for each entry, in the map's ascending key
    // order, after the lines already added. An empty map changes nothing.
    Curl& header(const std::map<std::string, std::string>& headers);

    // Sets the User-Agent text sent by every later request. An empty text
    // sends no User-Agent at all, like clearuseragent(). A text holding CR,
    // LF or NUL is never sent: every request fails with
    // CURLE_BAD_FUNCTION_ARGUMENT until a valid useragent() or
    // clearuseragent(); one that cannot be stored (memory exhausted)
    // likewise fails them with CURLE_OUT_OF_MEMORY. Its length counts
    // toward the request size limit (see get()).
    Curl& useragent(const std::string& text);

    // Limits each later request, as a whole and with all its redirect hops,
    // to `ms` milliseconds; when it runs out the request ends with
    // CURLE_OPERATION_TIMEDOUT and errortext "time limit of <ms> ms ran
    // out: ...". Zero or a negative value means no limit (the initial
    // setting).
    Curl& timeout(std::int64_t ms);

    // Limits connecting and the TLS handshake of each connection to `ms`
    // milliseconds; when it runs out the request ends with
    // CURLE_OPERATION_TIMEDOUT and errortext "connect limit of <ms> ms ran
    // out: ...". Zero or less (the initial setting) leaves libcurl's 300 s.
    Curl& connecttimeout(std::int64_t ms);

    // Ends a request when no byte (header, body, or of a request body sent)
    // has moved for `ms` milliseconds: CURLE_OPERATION_TIMEDOUT, errortext
    // "no data moved for <ms> ms". It is independent of timeout(), so a long
    // download may run for hours as long as bytes keep coming, and it counts
    // afresh at each redirect hop. The clock starts once the connection is
    // ready for the request: connecting and the TLS handshake are what
    // connecttimeout() bounds. libcurl looks in at least about once a second
    // while a transfer is idle, so a stall is noticed up to about a second
    // late. Zero or less (the initial setting): no such limit.
    Curl& stalltimeout(std::int64_t ms);

    // Turns the checks of the server's certificate and host name on (true,
    // the initial setting) or off (false) for later https requests. Turning
    // them off lets anyone on the path read and change the traffic; to reach
    // a server with a private CA, keep them on and use cafile() or capath().
    Curl& sslvalidate(bool flag);

    // Verifies servers against the CA certificates in the PEM file at `path`
    // instead of the system's CA store. An empty path returns to libcurl's
    // default store. A file that cannot be read fails an https request with
    // checks on with CURLE_SSL_CACERT_BADFILE; checks are never dropped. A
    // plain http request, or one with checks off, never reads it. A path
    // holding NUL fails every request with CURLE_BAD_FUNCTION_ARGUMENT until
    // a valid cafile() (memory exhausted: CURLE_OUT_OF_MEMORY).
    Curl& cafile(const std::string& path);

    // Verifies servers against an OpenSSL hashed certificate directory
    // (files named by subject hash, as `openssl rehash` makes) instead of the
    // system's CA store; with cafile() also set, against both. An empty text
    // returns to libcurl's default; a NUL in it fails closed as in cafile().
    // A directory that cannot be read fails an https request with checks on
    // with CURLE_SSL_CACERT_BADFILE before connecting; plain http, or checks
    // off, never reads it.
    // It is also the fast way to the system's own CAs: with a fresh handle
    // per request, libcurl 7.88 with OpenSSL 3 parses the whole CA bundle
    // again for every verified request (a 1 KiB get took 28 ms on Debian
    // 12), while capath("/etc/ssl/certs") loads only the issuer a chain needs
    // (2.6 to 3.6 ms). Both trust the same CAs as long as the directory is
    // kept in step with the bundle, as Debian's update-ca-certificates does.
    Curl& capath(const std::string& dir);

    // Lets each response body hold at most `bytes` bytes; a longer one ends
    // the request with CURLE_FILESIZE_EXCEEDED. When the server announces a
    // longer Content-Length, nothing of the body is received; otherwise
    // exactly the first `bytes` bytes are kept (or streamed, or written).
    // With compressed() on it counts decoded bytes: the caller never holds
    // more than the limit, whatever the ratio. The body of a redirect that is
    // followed is never counted. Zero or less means no limit (the initial
    // setting).
    Curl& bodylimit(std::int64_t bytes);

    // Follows up to `max` redirects, one request per hop, under these rules:
    // - only 301, 302, 303, 307 and 308 answers with a Location are
    //   followed; any other status is final. A followed redirect's own body
    //   is read no further than a few KiB and never kept.
    // - only http and https: a Location with another scheme fails with
    //   CURLE_UNSUPPORTED_PROTOCOL, and once a hop is https a redirect to
    //   http fails with CURLE_UNSUPPORTED_PROTOCOL and errortext "redirect
    //   from https to http refused"; neither is requested.
    // - origin: the caller's header() lines go to every hop up to the first
    //   whose origin (scheme, host without case, port) differs from that of
    //   the address given; from that hop on none is sent, even back at the
    //   first origin. The user agent goes to every hop.
    // - methods, as browsers do: after a 301 or 302 a POST becomes a GET
    //   without its body; after a 303 every method but HEAD becomes a GET
    //   without a body; 307 and 308 keep the method and send the body again
    //   from its first byte (an uploaded file is read again; if it can no
    //   longer be read, or its size changed, CURLE_READ_ERROR). A body and
    //   its `type` go with the request they belong to, across origins too.
    // - every hop checks its address and trust as the first does, and gets
    //   bodylimit(), stalltimeout() and the 300 KiB header ceiling afresh;
    //   timeout() bounds the whole request.
    // One hop more than `max` ends the request with CURLE_TOO_MANY_REDIRECTS.
    // Zero or less (the initial setting): a 3xx answer is returned as it is.
    Curl& followredirects(long max);

    // Keeps one libcurl handle from one request to the next (true), and with
    // it libcurl's connection pool, TLS session cache and DNS cache: later
    // requests to the same host, port and TLS settings reuse the connection
    // with no new handshake (nor a new load of the CA store). Before each
    // request the handle is reset and every setting applied afresh, so
    // nothing but connections and those caches carries over. A server that
    // has closed an idle connection costs one reconnect, which libcurl makes
    // by itself. Redirect hops use the kept handle too. false (the initial
    // setting) drops the kept handle: a fresh one per request.
    Curl& keepalive(bool flag);

    // Asks for compressed bodies (true) and decodes every encoding this
    // libcurl supports (Debian 12's: deflate, gzip, br, zstd); get(),
    // stream() and download() then receive decoded bytes, while
    // `responseheaders` still shows Content-Encoding as sent. A body that
    // cannot be decoded ends with CURLE_BAD_CONTENT_ENCODING. A coded stream
    // that merely stops short, its body ended by the server's framing before
    // the coding's own end (a gzip without its trailer, say), is not noticed
    // by libcurl 7.88's decoders: it comes back with CURLE_OK, decoded as far
    // as it went. false (the initial setting) sends no Accept-Encoding and
    // returns bytes as they came.
    Curl& compressed(bool flag);

    // Drops every request-header line added so far; a later header() starts
    // a new list.
    Curl& clearheader();

    // Drops the User-Agent text: later requests send no User-Agent.
    Curl& clearuseragent();

    // ---- Results -----------------------------------------------------------
    //
    // What the last request found. Every field describes the last request
    // it made, hop or not: its status, its header lines, its body (what
    // arrived of it) and its address. After CURLE_TOO_MANY_REDIRECTS they
    // show the last 3xx answer received (its body is not kept); after a
    // failure at a later hop (refused port, failed TLS check) `httpstatus` is
    // 0, `responseheaders` is empty and `lasturl` names that hop. Each is
    // reset at every request.

    // libcurl's result code of the last request (CURLE_OK before the first).
    CURLcode rescode = CURLE_OK;
    // The status of the last response received (200, 404, ...); 0 when none
    // arrived (no connection, TLS failure, a refused setting or address).
    long httpstatus = 0;
    // The last response's header lines (its header section; interim 1xx
    // answers and trailers are not kept), in arrival order, values without
    // surrounding blanks, repeated names kept. Names are as sent: over HTTP/2
    // they arrive in lower case.
    std::vector<std::pair<std::string, std::string>> responseheaders;
    // Why the last request failed, in one printable line of at most 1,024
    // bytes: libcurl's detailed message (e.g. "SSL certificate problem:
    // self-signed certificate") or the client's own reason. Every byte
    // outside printable ASCII is shown as \xNN, so text a server put there
    // cannot drive a terminal. Empty on success.
    std::string errortext;
    // The address of the last request made: the one given, or the last
    // redirect hop's. Empty when no request was made (a refused setting or
    // address).
    std::string lasturl;
    // The body of the last request, as get() returned it: what arrived of
    // it after a failure; empty after stream(), download() and head().
    std::string body;
    // The body bytes of the last request: kept in `body` (get() and the
    // requests that send), handed to the sink (stream()) or written to the
    // file (download(), 0 when it failed). What stream() and download()
    // return.
    std::int64_t bodybytes = 0;

private:
    friend class detail::Transfer;
    friend class Batch;

    // Runs one request on this thread, hop by hop (src/curl.cpp).
    void perform(const detail::Call& call) noexcept;
    // What a setting changed while a request ran left for its end.
    void after_request() noexcept;
    // Drops the kept handle if the CA file it read has changed since.
    void keep_ca_current() noexcept;

    CURL* handle = nullptr; // the running hop's handle, only while it runs
    detail::Settings settings;
    detail::Handle kept;    // the handle keepalive() keeps between requests
    std::string keptcafile; // the CA file the kept handle has read, and its stamp then
    detail::FileStamp keptcastamp;
    bool running = false;       // a request of this object is running
    detail::HeaderList retired; // lines clearheader() dropped while a request that may send them ran
};

} // namespace tarsek

// Many requests at once on one thread: tarsek::Batch.
#include "tarsek/batch.hpp"

#endif // TARSEK_CURL_HPP
