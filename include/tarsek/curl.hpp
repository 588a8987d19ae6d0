// tarsek::Curl — a small, strict HTTP(S) client over libcurl.
//
// One object performs one request per call and blocks until it ends: get()
// returns the response body as bytes; stream(), download(), post(), put(),
// patch(), head(), request() and upload() are its siblings. Settings are
// chainable, are kept in the object and take effect at the next request.
// Every check is on by default. Nothing is thrown on a failed request: the
// result fields say what happened.
//
//   tarsek::Curl client;
//   client.useragent("my-tool/1.0").timeout(5000);
//   const std::string body = client.get("https://example.com");
//   if (client.rescode != CURLE_OK) {
//       std::cerr << client.errortext << '\n'; // why, in one printable line
//   } else {
//       std::cout << client.httpstatus << ": " << body.size() << " bytes\n";
//   }
//
// Each request makes a fresh libcurl handle (one for all its redirect
// hops), unless keepalive() keeps one. Many requests at once on one thread
// go through tarsek::Batch (tarsek/batch.hpp, included below).
//
// Result codes: rescode is libcurl's CURLcode. Each operation below names
// the codes particular to it; docs/errors.md lists every code any request
// can give, before connecting and after, and what each means here.
#ifndef TARSEK_CURL_HPP
#define TARSEK_CURL_HPP

// The library's version. This is the one place it is written: CMake reads
// it from here for the package, the shared library and tarsek.pc.
#define TARSEK_VERSION_MAJOR 0
#define TARSEK_VERSION_MINOR 3
#define TARSEK_VERSION_PATCH 0
#define TARSEK_VERSION_STRING "0.3.0"

// The public field `rescode` has libcurl's type CURLcode, so callers need
// libcurl's declarations; nothing else from libcurl is exposed.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarsek {

// What a progress function (see Curl::progress()) is told: the body bytes
// of the current try so far, and the totals announced, -1 when unknown.
struct Progress {
    std::int64_t received = 0;
    std::int64_t receivetotal = -1;
    std::int64_t sent = 0;
    std::int64_t sendtotal = -1;
};

// A multipart/form-data body (what an HTML form with a file input sends),
// built part by part and sent by Curl::post(url, form) or
// Curl::request(method, url, form). A value: copied and moved freely,
// touching neither libcurl nor the file system until it is sent. Parts keep
// the order in which they were added, and a name may appear more than once.
// Each adder returns the form; they throw std::bad_alloc when memory is
// short.
//
//   tarsek::Form form;
//   form.field("caption", "Our cat").file("photo", "/home/me/cat.jpg");
//   client.post("https://example.com/upload", form);
//
// libcurl writes the parts: the boundary, each part's headers, the escaping
// of names and filenames and the Content-Length. Names and filenames are
// escaped as browsers do, as the HTML standard says: `"` as %22, CR as %0D
// and LF as %0A; other bytes, UTF-8 among them, go as they are. A server
// that expects backslash escapes sees percent escapes.
class Form {
public:
    // A text part.
    Form& field(std::string name, std::string value);
    // A file part, read as it goes out and never held whole in memory.
    // `filename` defaults to the path's last component, `type` to libcurl's
    // guess from the filename's extension, else application/octet-stream.
    Form& file(std::string name, std::string path, std::string type = "", std::string filename = "");
    // A file part from memory (a generated CSV, an image already read),
    // under `filename`; the bytes are the form's own and may hold NUL.
    // `type` as for file().
    Form& data(std::string name, std::string bytes, std::string filename, std::string type = "");

    // One part as it was added.
    struct Part {
        enum class Kind { field, file, data };
        Kind kind = Kind::field;
        std::string name;
        std::string value; // the field's text, the file's path, or the data's bytes
        std::string type;  // empty: libcurl's guess
        std::string filename;
    };
    [[nodiscard]] const std::vector<Part>& parts() const noexcept { return parts_; }

private:
    std::vector<Part> parts_;
};

// `pairs` (names and values, in order, repeats kept) as
// application/x-www-form-urlencoded, as the HTML standard defines it: a
// space becomes '+', letters, digits and *-._ stay, every other byte becomes
// %XX in upper-case hex; name=value pairs joined by '&'. Send it as a login
// form would:
//   client.post(url, tarsek::urlencode({{"user", "me"}, {"password", secret}}),
//               "application/x-www-form-urlencoded");
std::string urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// `url` with `pairs` appended as its query, encoded as urlencode() does,
// after '?' (or '&' when the address has a query already), before any
// "#fragment". No pairs: `url` as it is.
std::string withquery(const std::string& url, const std::vector<std::pair<std::string, std::string>>& pairs);

namespace detail {

struct HandleCleanup {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleCleanup>;

struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiCleanup>;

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

// The CA files that the connections of one multi handle (a kept handle's,
// a batch's) were verified under, each with its stamp when libcurl first
// read it: libcurl caches the parsed store by the file's name alone.
using CaStamps = std::map<std::string, FileStamp>;

// Where requests go: through the proxy libcurl finds in the environment
// until proxy() or noproxy() says otherwise.
struct ProxySetting {
    bool chosen = false;  // proxy() was called: `url` replaces the environment's proxy
    std::string url;      // scheme://host[:port], without credentials; empty: none
    std::string user;     // percent-decoded from the address, sent to the proxy alone
    std::string password; //
    Refusal refusal;      // of the proxy's address
    bool listed = false;  // noproxy() was called: `direct` replaces NO_PROXY
    Text direct;          // the hosts that go direct
};

// The certificate a request presents to its first origin: files read at
// each request, or PEM held here.
struct ClientCert {
    enum class Source { none, files, memory };
    Source source = Source::none;
    std::string cert;     // the certificate's path, or its PEM
    std::string key;      // the key's path, or its PEM; empty: the key is in `cert`
    std::string password; // of the key (or PKCS#12 file); empty: none
    bool pkcs12 = false;  // `cert` is one PKCS#12 file holding both
    Refusal refusal;
};

// Every setting, with its initial value. Moving it is member by member, and
// "back to the initial settings" is `Settings{}`. Each member is named as
// its setter, but for the four the client has always had: headerlist
// (header()), agent (useragent()), timeoutms (timeout()) and validatessl
// (sslvalidate()).
struct Settings {
    HeaderList headerlist;
    Text agent;                                    // empty: no User-Agent
    std::int64_t timeoutms = 0;                    // <= 0: no limit
    bool validatessl = true;                       //
    Text cafile;                                   // empty: libcurl's default store
    Text capath;                                   // empty: libcurl's default store
    std::int64_t bodylimit = 0;                    // <= 0: no limit
    long followredirects = 0;                      // <= 0: not followed
    bool keepalive = false;                        // keep one handle from request to request
    std::int64_t connecttimeout = 0;               // <= 0: libcurl's 300 s
    std::int64_t stalltimeout = 0;                 // <= 0: no limit
    bool compressed = false;                       // ask for compressed bodies and decode them
    long retries = 0;                              // <= 0: none
    std::int64_t retrydelay = 250;                 // the backoff's base
    std::function<bool(const Progress&)> progress; // empty: none
    ProxySetting proxy;                            // proxy(), noproxy()
    ClientCert clientcert;                         // clientcert(), clientcertdata()
    bool cookies = false;                          // keep a cookie store
    Text cookiefile;                               // empty: the store lives in memory alone
};

struct ShareCleanup {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};

// The client's cookies: libcurl's cookie engine in a share handle that each
// request's handle joins, and what the cookie file last held.
struct CookieStore {
    std::unique_ptr<CURLSH, ShareCleanup> share; // made by the first request with cookies on
    bool load = false;                           // the cookie file is read at the next request
    bool clear = false;                          // emptied once the running request ends
    bool saved = false;                          // `written` is what the file holds
    std::string written;                         // the store as last read from or written to the file
};

// Where cancel() reaches a running request from another thread: the multi
// handle its hops run on, to wake, and the request to end.
class CancelPoint {
public:
    // The request running now waits on `multi`; a cancel from now on is
    // its, and sets `notice` too, when given.
    void arm(CURLM* multi, std::atomic<bool>* notice = nullptr) noexcept;
    // No request runs any more: a later cancel does nothing.
    void disarm() noexcept;
    // Ends the running request, if one is armed.
    void cancel() noexcept;
    [[nodiscard]] bool requested() const noexcept { return requested_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    CURLM* multi_ = nullptr;              // guarded by mutex_
    std::atomic<bool>* notice_ = nullptr; // guarded by mutex_
    std::atomic<bool> requested_{false};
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
    // compression, no retries, the environment's proxy, no client
    // certificate, no cookies. Touches neither libcurl nor the network.
    Curl() = default;

    // Frees the header list and any kept handle the object owns.
    ~Curl() = default;

    // An object owns its header list, kept handle and cookie store, so it
    // cannot be copied. Moving hands every setting, result, the kept handle
    // and the cookie store over
    // and leaves the source with the initial settings and empty results. A
    // move from or to an object whose request is running (from that
    // request's own sink, say) does nothing: both stay as they are.
    Curl(const Curl&) = delete;
    Curl& operator=(const Curl&) = delete;
    Curl(Curl&& other) noexcept;
    Curl& operator=(Curl&& other) noexcept;

    // ---- Requests ----------------------------------------------------------
    //
    // Each resets the result fields and fills them afresh, and blocks until
    // the request ends. An address must start with "http://" or "https://"
    // (either case); https may be spoken over HTTP/1.1 or, when the server
    // offers it, HTTP/2. Redirects are followed only as followredirects()
    // allows. An HTTP error status (404, 500, ...) is a completed request:
    // its body comes back, `rescode` is CURLE_OK and `httpstatus` tells it
    // apart (download() alone calls it a failure).
    //
    // A failed request throws nothing: it returns what arrived of the body
    // (usually nothing), with `rescode` and `errortext` saying why. Bad input
    // (a refused setting or argument, an address without http:// or
    // https://, a request too large) is refused before connecting, so that
    // nothing refused ever reaches the wire.
    //
    // Request size: the caller's header lines (each with its line end), the
    // user agent's line and the address may come to 1,044,480 bytes over
    // http and 64,512 over https; a larger request is refused with
    // CURLE_BAD_FUNCTION_ARGUMENT and "request too large: N bytes ...". A
    // request over https too large for one HTTP/2 header block goes over
    // HTTP/1.1.
    //
    // Re-entry: while a request of this object runs, every request made on
    // it (from its stream sink, say, or a batch's done() for another
    // request) fails at once with CURLE_BAD_FUNCTION_ARGUMENT and errortext
    // "a request is already running on this client", and touches nothing of
    // the running one.
    //
    // The environment is libcurl's and OpenSSL's: libcurl reads a proxy
    // from it unless proxy() says otherwise (see Proxies below), and when
    // SSLKEYLOGFILE names a file it writes the TLS session secrets there
    // (anyone who can read that file can decrypt the traffic).
    //
    // Separate objects may run requests at the same time on separate threads;
    // one object is used by one thread at a time.

    // Performs one GET of `url`. Returns the response body, byte for byte
    // (zero bytes included); `body` keeps its own copy.
    std::string get(const std::string& url);

    // Performs the GET like get(), but hands each chunk of the body to
    // `sink` as it arrives and keeps none of it. Returns the number of body
    // bytes handed to the sink (also in `bodybytes`). A sink that returns
    // false ends the request: CURLE_WRITE_ERROR, errortext "stopped by the
    // caller". bodylimit() counts the streamed bytes. An empty function is
    // refused before connecting (CURLE_BAD_FUNCTION_ARGUMENT).
    // An exception thrown by the sink ends the request; once the fields are
    // filled (CURLE_WRITE_ERROR), stream() throws that same exception. It is
    // the one operation that lets an exception through.
    std::int64_t stream(const std::string& url, const std::function<bool(std::string_view)>& sink);

    // Performs the GET like get() and writes the body into the file at
    // `path` through a temporary file beside it, flushed to disk and renamed
    // over `path` only when the request succeeded with a final 2xx status.
    // Any failure leaves `path` as it was and removes the temporary file.
    // Returns the bytes written to `path` (also in `bodybytes`), 0 on
    // failure. A file replaced keeps its permission bits; a new file gets
    // 0666 less the umask.
    // Codes: CURLE_HTTP_RETURNED_ERROR for a final status outside 2xx;
    // CURLE_WRITE_ERROR when the file cannot be created, written or renamed,
    // or when `path` exists and is not a regular file or a symbolic link (a
    // device, a FIFO, a socket, a directory: refused before connecting),
    // errortext naming the path and the reason; CURLE_BAD_FUNCTION_ARGUMENT
    // for an empty path or one holding NUL, before connecting.
    std::int64_t download(const std::string& url, const std::string& path);

    // Sends `body` with the method POST, PUT or PATCH and returns the answer
    // as get() does. The body goes byte for byte (NUL bytes included; an
    // empty body as Content-Length: 0), always with a Content-Length, never
    // chunked, and without an Expect line unless header() added one. A
    // non-empty `type` is sent as Content-Type and replaces the caller's
    // Content-Type line; it follows the rules of a header value (see
    // header()). An empty `type` sends no Content-Type but the caller's.
    std::string post(const std::string& url, std::string_view body, const std::string& type = "");
    std::string put(const std::string& url, std::string_view body, const std::string& type = "");
    std::string patch(const std::string& url, std::string_view body, const std::string& type = "");

    // Sends `form` as a multipart/form-data body with POST (or `method`, any
    // that request() takes but GET and HEAD) and returns the answer as
    // post() does. The Content-Type is multipart/form-data with the form's
    // boundary, and replaces a Content-Type line of the caller's; the body
    // goes with a Content-Length (every part's size is known), never
    // chunked, and without an Expect line unless header() added one. An
    // empty form sends an empty multipart body. Redirects treat the form as
    // any body: after a 301, 302 or 303 a POST becomes a GET without it, and
    // a 307 or 308 sends it again whole, its files read anew.
    // Checked before connecting, each naming the part, the form left as it
    // was: a name or filename holding NUL, or a type holding NUL, CR or LF,
    // gives CURLE_BAD_FUNCTION_ARGUMENT; a file part whose path is missing,
    // unreadable or not a regular file gives CURLE_READ_ERROR, errortext
    // naming the path and the reason. A file that changes while it is sent,
    // or before a 307 or 308 sends it again, gives CURLE_READ_ERROR.
    std::string post(const std::string& url, const Form& form);
    std::string request(const std::string& method, const std::string& url, const Form& form);

    // Sends a HEAD request; returns an empty body, and the fields hold the
    // answer's status and header lines.
    std::string head(const std::string& url);

    // Sends any method: request("GET", url) is get(url), request("POST",
    // url, body) is post(url, body), and so on. The method is sent as given
    // (methods are case-sensitive) and must be an HTTP token (see header()).
    // An empty method, CONNECT and TRACE (in any case), and a body with GET
    // or HEAD are refused before connecting with CURLE_BAD_FUNCTION_ARGUMENT.
    // Other methods (DELETE, OPTIONS, ...) send their body as post() does
    // when it is non-empty, and no body at all when it is empty.
    std::string request(const std::string& method, const std::string& url, std::string_view body = "",
                        const std::string& type = "");

    // Sends the file at `path` as the body of `method`, read as it goes out
    // and never held in memory, with Content-Length its size when opened.
    // `method` and `type` as in request().
    // Codes: CURLE_READ_ERROR, before connecting, for a missing, unreadable
    // or non-regular file (a directory, a FIFO), errortext naming the path
    // and the reason; CURLE_READ_ERROR too for a file that shrinks, changes
    // (its size or modification time) while it is sent, or changed before a
    // 307 or 308 sends it again; CURLE_BAD_FUNCTION_ARGUMENT for a path
    // holding NUL.
    std::string upload(const std::string& url, const std::string& path, const std::string& method = "PUT",
                       const std::string& type = "");

    // ---- Settings ----------------------------------------------------------
    //
    // Each returns the object and takes effect at the next request. A
    // setting refused is never used: every request fails before connecting,
    // with the code and reason the setting names, until it is replaced.

    // Appends the request-header line key + ": " + value, sent by every later
    // request in the order added (the same key may appear several times). An
    // empty value, or one of blanks and tabs alone, sends no such line and
    // drops libcurl's own header of that name (header("Accept", "") drops
    // "Accept: */*", header("Host", "") the Host line); any other value
    // replaces libcurl's own header of that name. A Content-Length or
    // Transfer-Encoding line is never sent: the framing is the client's.
    // The key must be an HTTP token: one or more letters, digits or
    // !#$%&'*+-.^_`|~. The value may hold any byte but control bytes (tab
    // is allowed; CR, LF, NUL and the others are not). A line breaking
    // either rule makes every request fail with CURLE_BAD_FUNCTION_ARGUMENT,
    // errortext naming what is wrong, and header() adds nothing more, until
    // clearheader(). A line that cannot be stored (memory exhausted) fails
    // every request with CURLE_OUT_OF_MEMORY the same way.
    Curl& header(const std::string& key, const std::string& value);

    // Calls header(key, value) for each entry, in the map's ascending key
    // order, after the lines already added.
    Curl& header(const std::map<std::string, std::string>& headers);

    // Sets the User-Agent text of every later request; an empty text sends
    // none, like clearuseragent(). It follows the rules of a header value: a
    // text holding a control byte (but tab) fails every request with
    // CURLE_BAD_FUNCTION_ARGUMENT until a valid useragent() or
    // clearuseragent(). Its line counts toward the request size.
    Curl& useragent(const std::string& text);

    // Limits each later request as a whole, every redirect hop included, to
    // `ms` milliseconds: CURLE_OPERATION_TIMEDOUT, errortext "time limit of
    // <ms> ms ran out: ...". Zero or less: no limit (the initial setting).
    Curl& timeout(std::int64_t ms);

    // Limits connecting and the TLS handshake of each connection to `ms`
    // milliseconds: CURLE_OPERATION_TIMEDOUT, errortext "connect limit of
    // <ms> ms ran out: ...". Zero or less: libcurl's 300 s.
    Curl& connecttimeout(std::int64_t ms);

    // Ends a request when no byte (of the answer, or of a body sent) has
    // moved for `ms` milliseconds: CURLE_OPERATION_TIMEDOUT, errortext "no
    // data moved for <ms> ms". It counts afresh at each redirect hop and
    // starts once the connection is ready for the request. It is noticed up
    // to about a second late. Zero or less: no such limit.
    Curl& stalltimeout(std::int64_t ms);

    // Turns the checks of the server's certificate and host name on (true,
    // the initial setting) or off. Off, anyone on the path can read and
    // change the traffic; for a private CA keep them on and use cafile() or
    // capath().
    Curl& sslvalidate(bool flag);

    // Verifies servers against the CAs in the PEM file at `path` instead of
    // the system's store; "" returns to the system's. A file that cannot be
    // read fails an https request with checks on with
    // CURLE_SSL_CACERT_BADFILE; the checks are never dropped. A file
    // rewritten is read afresh by the next new connection. A path holding
    // NUL is refused (CURLE_BAD_FUNCTION_ARGUMENT).
    Curl& cafile(const std::string& path);

    // Verifies servers against an OpenSSL hashed certificate directory
    // (files named by subject hash, as `openssl rehash` makes) instead of
    // the system's store; with cafile() too, against both. "" returns to the
    // system's. A directory that cannot be read fails an https request with
    // checks on with CURLE_SSL_CACERT_BADFILE, before connecting.
    // capath("/etc/ssl/certs") is the fast way to the system's own CAs: a
    // fresh handle then loads only the issuer a chain needs, not the whole
    // bundle (docs/performance.md).
    Curl& capath(const std::string& dir);

    // Lets each response body hold at most `bytes` bytes: a longer one ends
    // the request with CURLE_FILESIZE_EXCEEDED. An announced longer
    // Content-Length is refused before any of the body arrives; otherwise
    // exactly the first `bytes` bytes are kept (or streamed, or written).
    // With compressed() it counts decoded bytes. A followed redirect's body
    // never counts. Zero or less: no limit.
    Curl& bodylimit(std::int64_t bytes);

    // Follows up to `max` redirects, one request per hop, under these rules:
    // - only 301, 302, 303, 307 and 308 answers with a Location are
    //   followed; any other status is final. A followed redirect's body is
    //   dropped unread (after 16 KiB of it, the connection is closed); an
    //   answer that is not followed keeps its body, as the last answer.
    // - only http and https: a Location with another scheme, or from https
    //   to http, fails with CURLE_UNSUPPORTED_PROTOCOL and is not requested.
    // - origin: the caller's header() lines go to every hop up to the first
    //   whose origin (scheme, host without case, port) differs from that of
    //   the address given, and to none from there on. The user agent goes to
    //   every hop.
    // - methods, as browsers do: after a 301 or 302 a POST becomes a GET
    //   without its body; after a 303 every method but HEAD becomes a GET
    //   without a body; 307 and 308 keep the method and send the body again
    //   from its first byte.
    // - every hop passes the checks the first does, and gets bodylimit(),
    //   stalltimeout() and the header ceiling afresh; timeout() bounds the
    //   whole request. Hops to the same origin share a connection.
    // One redirect more than `max` ends the request with
    // CURLE_TOO_MANY_REDIRECTS, errortext "more than <max> redirect(s)".
    // Zero or less (the initial setting): a 3xx answer is returned as it is.
    Curl& followredirects(long max);

    // Keeps one libcurl handle from one request to the next (true), and with
    // it libcurl's connection pool, TLS session cache and DNS cache: later
    // requests to the same host, port and TLS settings reuse the connection.
    // Each request still starts from a reset handle with every setting
    // applied afresh. false (the initial setting) drops the kept handle. It
    // does not apply inside a batch, whose connections are its own.
    Curl& keepalive(bool flag);

    // Asks for compressed bodies (true) and undoes every coding this build
    // decodes (deflate, gzip, br and zstd where their libraries were found),
    // in the client: get(), stream() and download() receive decoded bytes,
    // while `responseheaders` still shows Content-Encoding as sent. A body
    // that cannot be decoded, whose coded stream ends before its own end
    // (the server's framing whole or not), or that holds bytes after it
    // (further gzip members are decoded in turn) fails with
    // CURLE_BAD_CONTENT_ENCODING. false (the initial setting) sends no
    // Accept-Encoding and returns bytes as they came.
    Curl& compressed(bool flag);

    // Drops every request-header line added so far; a later header() starts
    // a new list.
    Curl& clearheader();

    // Drops the User-Agent text: later requests send no User-Agent.
    Curl& clearuseragent();

    // Tries a failed request again, up to `n` more times (initial 0: never).
    // What is tried again, the whole request from its first hop under the
    // same settings:
    // - a failure before connecting (the name not resolved, the connection
    //   refused, the connect limit run out), for every method;
    // - for GET, HEAD, PUT, DELETE and OPTIONS (as the request's own
    //   method) also a connection that broke or sent nothing after the
    //   request went out (CURLE_GOT_NOTHING, CURLE_SEND_ERROR,
    //   CURLE_RECV_ERROR, CURLE_PARTIAL_FILE) and a final answer of 429,
    //   502, 503 or 504. POST, PATCH and other methods keep any answer: the
    //   server may have acted on them.
    // Nothing else: never a failed TLS check, another status, a limit of
    // the client's (bodylimit(), the header ceiling, timeout()), a stop by
    // the caller (a sink, the progress function, cancel()), or a stream()
    // whose sink has taken bytes. A body is sent again from its first byte
    // (a file read anew), a download starts a new temporary file, and the
    // result fields describe the last try; `attempts` counts the tries.
    Curl& retries(long n);

    // The base of the wait before each retry (initial 250 ms): before retry
    // k, a random time up to min(30 s, ms × 2^(k-1)). A Retry-After on a 429
    // or 503 answer (seconds or an HTTP date) is waited instead, at most 60
    // s. With timeout() set the whole request, waits included, stays within
    // it: a retry whose wait would end past it is not made.
    Curl& retrydelay(std::int64_t ms);

    // Calls `report` with the progress of each request (an empty function,
    // the initial value: none): at least about once a second while it runs,
    // after each chunk of body, and once at the end of each try, on the
    // thread that runs it. The figures are the body bytes of the current
    // try (a followed redirect's body is not counted; a body sent again
    // after a 307 or 308 counts afresh) and the totals announced, -1 when
    // unknown. Returning false stops the request: CURLE_ABORTED_BY_CALLBACK,
    // errortext "stopped by the progress function", not tried again. An
    // exception ends the request and, once the fields are filled, is thrown
    // to the caller, as a stream() sink's is.
    Curl& progress(std::function<bool(const Progress&)> report);

    // ---- Proxies -----------------------------------------------------------
    //
    // Initially libcurl reads the proxy from the environment, for each hop
    // by the scheme of its address: http_proxy (lower case only: a CGI
    // program's HTTP_PROXY can be set by a request's Proxy: header) for
    // http, https_proxy or HTTPS_PROXY for https, else all_proxy or
    // ALL_PROXY; hosts in no_proxy or NO_PROXY go direct. proxy() and
    // noproxy() replace those; clearproxy() returns to them. Refused values
    // fail every request with CURLE_BAD_FUNCTION_ARGUMENT before
    // connecting, until replaced.
    //
    // A failure on the way through a proxy names the proxy (its scheme,
    // host and port, never its password) in errortext: a proxy that cannot
    // be resolved (CURLE_COULDNT_RESOLVE_PROXY), refuses the connection
    // (CURLE_COULDNT_CONNECT), refuses a SOCKS request or its login
    // (CURLE_PROXY), refuses a CONNECT tunnel (CURLE_RECV_ERROR; a 407
    // there says that the proxy wants a login), or whose own certificate
    // fails the checks. A refusal of the proxy's (a tunnel, a SOCKS request,
    // its certificate) is never tried again; a proxy that cannot be
    // reached is, under retries(), as a server that cannot be. Over plain
    // http a proxy's 407 is its answer, returned as any other status.

    // Sends every later request through the proxy at `url`: "http://",
    // "https://" (the proxy spoken to over TLS), "socks5://" (host names
    // resolved here) or "socks5h://" (resolved by the proxy), then the host
    // and optionally ":port" (libcurl's default: 443 for https, else 1080).
    // A user and password in it, "http://user:pass@host:port" with
    // %-escapes decoded, go to the proxy alone, as Proxy-Authorization or
    // SOCKS login, never to a server, on any hop. An https address goes
    // through an http or https proxy as a CONNECT tunnel: the proxy sees
    // the host and port, not the request, whose header() lines go to the
    // server alone, and the server's certificate is checked end to end. An
    // https proxy's own certificate is checked under the same settings as
    // a server's (sslvalidate(), cafile(), capath()). Each redirect hop is
    // routed afresh, by noproxy() too. The environment is then ignored,
    // NO_PROXY included: only noproxy() lets a host go direct. "" sends
    // every request direct, whatever the environment says. Another scheme,
    // or an address that cannot be read, is refused.
    Curl& proxy(const std::string& url);

    // Hosts that go direct, past any proxy, in place of NO_PROXY: a list
    // separated by commas (blanks around entries are dropped), as libcurl
    // reads it. "*" alone matches every host. A name matches itself and
    // every name under it, without case and with or without a leading dot:
    // "example.com" and ".example.com" both match example.com and
    // www.example.com, not notexample.com. An IPv4 or IPv6 address matches
    // itself, and with "/bits" a range: "10.0.0.0/8", "fd00::/8" (an IPv6
    // host in the address is matched without its brackets). Only the host
    // of an address is matched, never its port: an entry with a port,
    // "example.com:8080", matches nothing. A name is never resolved to match
    // an address entry. "" sends every host through the proxy, whatever
    // NO_PROXY says. A list holding NUL is refused.
    Curl& noproxy(const std::string& hosts);

    // Back to the initial proxy settings: libcurl's reading of the
    // environment, for the proxy and the hosts that go direct alike.
    Curl& clearproxy();

    // ---- Client certificates -----------------------------------------------
    //
    // The certificate a server asks for in mutual TLS. It is presented to
    // the first origin of a request alone (the scheme, host and port of the
    // address given): a redirect to another origin goes without it, as the
    // header() lines do. A connection made under one certificate, or none,
    // is never used for a request under another (keepalive() or a batch).
    // A key that does not fit its certificate, a wrong password or a file
    // that is neither fails the request with libcurl's code
    // (CURLE_SSL_CERTPROBLEM, usually) and errortext naming the client
    // certificate. The password is never shown.

    // Presents the certificate in the PEM file at `certpath` with the key
    // in the PEM file at `keypath` (an empty `keypath`: the key follows the
    // certificate in the same file), or, when `keypath` is empty and the
    // path ends in ".p12" or ".pfx", the one PKCS#12 file holding both.
    // `password` unlocks the key or the PKCS#12 file; empty: none. The files
    // are read at each request, before connecting: one that is missing,
    // unreadable or not a regular file fails it with CURLE_SSL_CERTPROBLEM,
    // errortext naming the path and the reason. An empty certificate path,
    // or a path or password holding NUL, is refused
    // (CURLE_BAD_FUNCTION_ARGUMENT, every request, until replaced).
    Curl& clientcert(const std::string& certpath, const std::string& keypath, const std::string& password = "");

    // The same from memory: the certificate and the key as PEM text, kept
    // by value (an empty `keypem`: the key follows the certificate in
    // `certpem`). An empty certificate, or a password holding NUL, is
    // refused.
    Curl& clientcertdata(std::string certpem, std::string keypem, std::string password = "");

    // Presents no certificate (the initial setting).
    Curl& clearclientcert();

    // ---- Cookies -----------------------------------------------------------
    //
    // With cookies on, the object keeps a cookie store of its own across
    // its requests, and libcurl's cookie engine decides what is kept and
    // what goes where, hop by hop: a cookie goes to the hosts and paths its
    // Domain and Path allow, a Secure one over https alone (libcurl counts
    // localhost and loopback addresses as secure too), none once expired,
    // and no site may set one for a public suffix (co.uk, github.io). A redirect hop gets the cookies of its own
    // address, never those of the first. The store goes with the object when it is moved; each client in a batch has
    // its own.

    // Keeps a cookie store (true) or none (false, the initial setting:
    // nothing is sent or kept). false empties the store and forgets the
    // cookie file.
    Curl& cookies(bool flag);

    // Turns cookies on and keeps the store in the file at `path` too, in the
    // Netscape format that curl -b and -c read and write. The file is read
    // at the next request, its cookies added to the store (a missing file
    // is an empty store), and written back after each request that changed
    // the store: a temporary file beside it, renamed over it, a file
    // replaced keeping its permission bits and a new one made 0600, since
    // cookies log their owner in. A file that cannot be read fails the
    // request before connecting with CURLE_READ_ERROR, and is never
    // written over; a directory that does not take a new file, with
    // CURLE_WRITE_ERROR, before connecting too. A write that fails once the
    // request has ended turns its result into CURLE_WRITE_ERROR, the other
    // fields as they came. errortext names the path and the reason. ""
    // keeps the store in memory alone. A path holding NUL is
    // refused (CURLE_BAD_FUNCTION_ARGUMENT, every request, until replaced).
    Curl& cookiefile(const std::string& path);

    // Empties the store; a cookie file is not read again, and is written
    // (empty) after the next request.
    Curl& clearcookies();

    // ---- Cancelling --------------------------------------------------------

    // Ends the request running on this object, from any thread: within
    // about 100 ms it ends with CURLE_ABORTED_BY_CALLBACK and errortext "the
    // request was cancelled", and is not tried again; a wait between
    // retries ends at once. While no request runs it does nothing, and the
    // next request is not touched. Inside a batch it ends this object's
    // request alone. The only member that may be called from another thread.
    void cancel() noexcept;

    // ---- Results -----------------------------------------------------------
    //
    // What the last request found: every field describes the last request
    // it made, redirect hop or not. After a failure at a later hop (refused
    // port, failed TLS check) `httpstatus` is 0, `responseheaders` is empty
    // and `lasturl` names that hop.

    // libcurl's result code of the last request (CURLE_OK before the first).
    CURLcode rescode = CURLE_OK;
    // The status of the last response received (200, 404, ...); 0 when none
    // arrived.
    long httpstatus = 0;
    // The last response's header lines (its header section; interim 1xx
    // answers and trailers are not kept), in arrival order, values without
    // surrounding blanks, repeated names kept. Names are as sent: over HTTP/2
    // they arrive in lower case.
    std::vector<std::pair<std::string, std::string>> responseheaders;
    // Why the last request failed, in one printable line of at most 1,024
    // bytes: libcurl's detailed message or the client's own reason. Every
    // byte outside printable ASCII is shown as \xNN. Empty on success.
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
    // How many tries the last request made: 1 with no retry, 0 when it was
    // refused before connecting.
    long attempts = 0;

private:
    friend class detail::Transfer;
    friend class Batch;

    // Runs one request on this thread, hop by hop and try by try
    // (src/curl.cpp): the exception the caller's progress function threw,
    // if it did, to be thrown once the fields are filled.
    std::exception_ptr perform(const detail::Call& call) noexcept;
    void run(detail::Transfer& transfer, CURL* easy, CURLM* multi) noexcept;
    // What a setting changed while a request ran left for its end.
    void after_request() noexcept;

    CURL* handle = nullptr; // the running hop's handle, only while it runs
    detail::Settings settings;
    // Before the kept handle, which uses it and so must go first.
    detail::CookieStore cookiestore;
    detail::Handle kept;        // the handle keepalive() keeps between requests
    detail::Multi keptmulti;    // and the multi handle it runs on, with its connections
    detail::CaStamps keptca;    // the CA files the kept connections were verified under
    bool running = false;       // a request of this object is running
    detail::HeaderList retired; // lines clearheader() dropped while a request that may send them ran
    detail::CancelPoint cancelpoint;
};

} // namespace tarsek

// Many requests at once on one thread: tarsek::Batch.
#include "batch.hpp"

#endif // TARSEK_CURL_HPP
