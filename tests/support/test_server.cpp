#include "test_server.hpp"
#include "openssl_helpers.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace tarsek::testbed {
namespace {

// Large writes keep syscalls and SSL_write calls few on big bodies; OpenSSL
// cuts them into 16 KiB records itself.
constexpr std::size_t kWriteChunk = std::size_t{1} << 20;
constexpr std::size_t kReadChunk = std::size_t{64} << 10;
// A request head larger than this is refused rather than buffered forever.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;
// TLS bodies larger than this are encrypted and sent on two threads at once.
constexpr std::size_t kPipelineMin = std::size_t{8} << 20;
// Bodies up to this size go out in the same write as the head: one segment
// and one TLS record for small answers, which keeps latency benchmarks fair.
constexpr std::size_t kCoalesce = std::size_t{64} << 10;

[[noreturn]] void fail_ssl(std::string_view what)
{
    throw_openssl_error(std::string("TestServer: ").append(what));
}

[[noreturn]] void fail_errno(std::string_view what)
{
    int err = errno;
    throw std::runtime_error("TestServer: " + std::string(what) + ": " + std::strerror(err));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Whether a comma-separated header value (like Connection's) holds `token`.
bool has_token(std::string_view list, std::string_view token)
{
    while (!list.empty()) {
        std::size_t comma = list.find(',');
        if (iequals(trim(list.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool is_tchar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c != '\0' && is_tchar(c); });
}

bool has_control(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Fills method, target, version and headers from req.raw; false when the
// head is not a well-formed HTTP/1.x request.
bool parse_head(Request& req)
{
    std::string_view rest(req.raw);
    rest.remove_suffix(2); // the blank line's CRLF; every line now ends in CRLF
    auto next_line = [&rest]() {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        return line;
    };

    std::string_view line = next_line();
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return false;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method) || target.empty() || has_control(target) || target.find('\t') != target.npos ||
        version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9')
        return false;
    req.method = method;
    req.target = target;
    req.version = version;

    while (!rest.empty()) {
        line = next_line();
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon)))
            return false;
        std::string_view value = trim(line.substr(colon + 1));
        if (has_control(value))
            return false;
        req.headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
}

// Parses Content-Length values; false for anything but one decimal number
// (repeats allowed when they agree).
bool content_length(const std::vector<std::string>& values, std::uint64_t& out)
{
    bool seen = false;
    for (const std::string& v : values) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size())
            return false;
        if (seen && n != out)
            return false;
        out = n;
        seen = true;
    }
    return true;
}

// Offers HTTP/1.1 over ALPN, the only protocol spoken here.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*)
{
    static const unsigned char ours[] = "\x08http/1.1";
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

SslCtxPtr make_ssl_ctx(const Credentials& credentials)
{
    if (credentials.cert_pem.empty() || credentials.key_pem.empty())
        throw std::runtime_error("TestServer: Options::credentials needs a certificate and a key");
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx)
        fail_ssl("SSL_CTX_new failed");
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1)
        fail_ssl("cannot require TLS 1.2");
    // No SSL_MODE_ENABLE_PARTIAL_WRITE: output goes to a sink that never
    // blocks, and without partial writes one SSL_write() encrypts the whole
    // 1 MiB chunk instead of returning after each 16 KiB record.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A client that drops the connection without close_notify is just gone,
    // not an error worth telling apart.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

    BioPtr certs(BIO_new_mem_buf(credentials.cert_pem.data(), static_cast<int>(credentials.cert_pem.size())));
    if (!certs)
        fail_ssl("BIO_new_mem_buf failed");
    CertPtr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
    if (!leaf)
        fail_ssl("cannot read the certificate");
    if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
        fail_ssl("cannot use the certificate");
    // Any further certificates in the PEM are intermediates, sent along.
    while (CertPtr extra{PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)}) {
        if (SSL_CTX_add1_chain_cert(ctx.get(), extra.get()) != 1)
            fail_ssl("cannot add a chain certificate");
    }
    ERR_clear_error(); // the read that found no more certificates

    BioPtr key_bio(BIO_new_mem_buf(credentials.key_pem.data(), static_cast<int>(credentials.key_pem.size())));
    if (!key_bio)
        fail_ssl("BIO_new_mem_buf failed");
    KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        fail_ssl("cannot read the private key");
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
        fail_ssl("the private key does not fit the certificate");
    return ctx;
}

Fd listen_on(const std::string& address, std::uint16_t port, std::uint16_t& bound)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::runtime_error("TestServer: not an IPv4 or IPv6 address: " + address);
    }

    Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        fail_errno("socket");
    int one = 1;
    // A fixed port can be taken again right after a previous server let go.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (storage.ss_family == AF_INET6)
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0)
        fail_errno("bind to " + address + " port " + std::to_string(port));
    if (::listen(fd.get(), SOMAXCONN) != 0)
        fail_errno("listen");
    length = sizeof storage;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        fail_errno("getsockname");
    bound = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    return fd;
}

std::string make_url(const char* scheme, const std::string& address, std::uint16_t port, std::string_view path)
{
    std::string url(scheme);
    url += "://";
    url += address.find(':') == std::string::npos ? address : "[" + address + "]";
    url += ':';
    url += std::to_string(port);
    if (path.empty() || path.front() != '/')
        url += '/';
    url += path;
    return url;
}

// A write-only BIO that appends OpenSSL's output to the std::string set as
// its data; the connection sends that string itself.
int sink_write(BIO* bio, const char* data, int size)
{
    try {
        static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(size));
        return size;
    } catch (...) {
        return -1; // out of memory; nothing may be thrown through OpenSSL
    }
}

long sink_ctrl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int sink_create(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

// Made once and never freed: a server still running during static
// destruction (one held in a static, say) keeps using it.
const BIO_METHOD* sink_method()
{
    static BIO_METHOD* const method = [] {
        OpenSslPtr<BIO_METHOD, BIO_meth_free> m(
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarsek testbed sink"));
        if (!m || BIO_meth_set_write(m.get(), sink_write) != 1 || BIO_meth_set_ctrl(m.get(), sink_ctrl) != 1 ||
            BIO_meth_set_create(m.get(), sink_create) != 1)
            fail_ssl("cannot make the output BIO method");
        return m.release();
    }();
    return method;
}

} // namespace

// ---- Request / Reply --------------------------------------------------------

std::vector<std::string> Request::header_values(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
        if (iequals(key, name))
            values.push_back(value);
    return values;
}

Reply Reply::ok(std::string body)
{
    return status_with(200, std::move(body));
}

Reply Reply::status_with(int status, std::string body)
{
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(std::string location, std::string body, int status)
{
    Reply reply = status_with(status, std::move(body));
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
    }
}

// ---- Server state -----------------------------------------------------------

struct TestServer::Impl {
    class Connection;

    explicit Impl(Options opts);
    ~Impl();
    void accept_loop();
    void accept_all(int listener, bool tls);
    void reap();

    Options options;
    SslCtxPtr ctx;
    Fd https_listener;
    Fd http_listener;
    // Written once at stop and never read: every poll in every thread watches
    // it, so one byte wakes them all for good.
    Fd wake_read;
    Fd wake_write;
    std::uint16_t https_port = 0;
    std::uint16_t http_port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<bool> close_during_handshake{false};

    mutable std::mutex mutex; // guards routes, handler, records, accepted
    std::unordered_map<std::string, std::shared_ptr<const Reply>> routes;
    std::shared_ptr<const Handler> handler;
    std::vector<Request> records;
    std::size_t accepted = 0;
    const std::shared_ptr<const Reply> not_found =
        std::make_shared<const Reply>(Reply::status_with(404, "not found\n"));

    // Touched by the accept thread only, and by the destructor once that
    // thread is joined.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Worker> workers;
    std::size_t last_connection_id = 0;

    std::thread acceptor; // last: starts once everything above exists
};

// One accepted connection, on its own thread. The socket is non-blocking and
// every wait polls it together with the wake-up pipe, so a stop ends any
// wait at once.
//
// TLS reads come straight from the socket, but OpenSSL writes its records
// into a string (a sink BIO) that send_raw() then sends. That way large
// bodies go out in 1 MiB send() calls instead of one write(2) per 16 KiB
// record, and every write to the socket carries MSG_NOSIGNAL: a peer that
// goes away mid-body cannot raise SIGPIPE, and the process's SIGPIPE
// disposition is left alone for the code under test.
class TestServer::Impl::Connection {
public:
    Connection(Impl& server, int fd, bool tls, std::size_t id)
        : server_(server), fd_(fd), tls_(tls), id_(id), buffer_(kReadChunk)
    {
    }

    void run()
    {
        if (tls_) {
            if (server_.close_during_handshake.load())
                return cut_handshake();
            if (!handshake())
                return;
        }
        while (!server_.stopping.load(std::memory_order_relaxed) && serve_one()) {
        }
    }

private:
    bool stopping() const { return server_.stopping.load(std::memory_order_relaxed); }

    // True when the socket is ready for `events` (or has an error or EOF to
    // report); false when the server stops or `timeout_ms` (if not -1) runs
    // out.
    bool wait(short events, int timeout_ms = -1)
    {
        pollfd fds[2] = {{fd_.get(), events, 0}, {server_.wake_read.get(), POLLIN, 0}};
        for (;;) {
            int r = ::poll(fds, 2, timeout_ms);
            if (r < 0) {
                if (errno == EINTR)
                    continue; // a restarted timeout may run a little long
                return false;
            }
            if (r == 0 || fds[1].revents != 0)
                return false;
            if (fds[0].revents != 0)
                return true;
        }
    }

    // Sleeps for `duration`; false when the server stops first.
    bool pause(std::chrono::milliseconds duration)
    {
        const auto deadline = std::chrono::steady_clock::now() + duration;
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return true;
            pollfd fd = {server_.wake_read.get(), POLLIN, 0};
            int r = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
            if (r > 0 || (r < 0 && errno != EINTR))
                return false;
        }
    }

    bool send_raw(const char* data, std::size_t size)
    {
        while (size > 0) {
            if (stopping())
                return false;
            ssize_t r = ::send(fd_.get(), data, std::min(size, kWriteChunk), MSG_NOSIGNAL);
            if (r >= 0) {
                data += r;
                size -= static_cast<std::size_t>(r);
            } else if (errno != EINTR && ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT))) {
                return false;
            }
        }
        return true;
    }

    // Sends whatever OpenSSL has written so far.
    bool flush_tls()
    {
        if (tls_out_.empty())
            return true;
        if (!send_raw(tls_out_.data(), tls_out_.size())) {
            broken_ = true;
            return false;
        }
        tls_out_.clear();
        return true;
    }

    // Runs one OpenSSL call, sends what it wrote and waits as it asks.
    // Returns the call's positive result, 0 for close_notify from the peer,
    // or -1 to give up (error or stop).
    template <class Op>
    int ssl_call(Op op)
    {
        for (;;) {
            ERR_clear_error();
            int r = op();
            int error = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            if (!flush_tls())
                return -1;
            switch (error) {
            case SSL_ERROR_NONE: return r;
            case SSL_ERROR_ZERO_RETURN: return 0;
            case SSL_ERROR_WANT_READ:
                if (!wait(POLLIN))
                    return -1;
                break;
            default:
                // Also SSL_ERROR_WANT_WRITE, which the sink BIO never
                // causes: giving up beats spinning on it.
                broken_ = true; // no close_notify after a fatal error
                return -1;
            }
        }
    }

    bool handshake()
    {
        ssl_.reset(SSL_new(server_.ctx.get()));
        if (!ssl_)
            return false;
        BIO* rbio = BIO_new_socket(fd_.get(), BIO_NOCLOSE);
        BIO* wbio = BIO_new(sink_method());
        if (!rbio || !wbio) {
            BIO_free(rbio);
            BIO_free(wbio);
            return false;
        }
        BIO_set_data(wbio, &tls_out_);
        SSL_set_bio(ssl_.get(), rbio, wbio); // ssl_ owns both now
        wbio_ = wbio;
        SSL_set_accept_state(ssl_.get());
        return ssl_call([this] { return SSL_do_handshake(ssl_.get()); }) == 1;
    }

    void cut_handshake()
    {
        if (wait(POLLIN))
            (void)::recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
        drain();
    }

    // >0: bytes read; 0: orderly end; -1: error or stop.
    long read_some(char* data, std::size_t size)
    {
        if (stopping())
            return -1;
        if (tls_) {
            const int n = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
            return ssl_call([&] { return SSL_read(ssl_.get(), data, n); });
        }
        for (;;) {
            ssize_t r = ::recv(fd_.get(), data, size, 0);
            if (r >= 0)
                return static_cast<long>(r);
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN))
                return -1;
        }
    }

    bool write_all(const char* data, std::size_t size)
    {
        if (!tls_)
            return send_raw(data, size);
        if (size >= kPipelineMin) {
            if (std::optional<bool> sent = write_pipelined(data, size))
                return *sent;
        }
        while (size > 0) {
            if (stopping())
                return false;
            const int chunk = static_cast<int>(std::min(size, kWriteChunk));
            int r = ssl_call([&] { return SSL_write(ssl_.get(), data, chunk); });
            if (r <= 0)
                return false;
            data += r;
            size -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Encrypts on this thread while a helper thread sends the previous
    // chunk: on one thread, encryption and the loopback send() each take
    // about half the time of a large TLS body. Two buffers take turns; the
    // helper owns at most one of them at a time. Empty when no helper thread
    // could be started.
    std::optional<bool> write_pipelined(const char* data, std::size_t size)
    {
        if (!flush_tls())
            return false;
        std::mutex mutex;
        std::condition_variable changed;
        std::string buffers[2];
        std::string* ready = nullptr; // handed to the helper, not yet sent
        bool finished = false;        // nothing more will be handed over
        bool failed = false;

        std::thread sender;
        try {
            sender = std::thread([&] {
                std::unique_lock lock(mutex);
                for (;;) {
                    changed.wait(lock, [&] { return ready != nullptr || finished; });
                    if (!ready)
                        return;
                    std::string* chunk = ready;
                    lock.unlock();
                    bool ok = send_raw(chunk->data(), chunk->size());
                    chunk->clear();
                    lock.lock();
                    ready = nullptr;
                    failed = failed || !ok;
                    changed.notify_all();
                    if (failed)
                        return;
                }
            });
        } catch (const std::system_error&) {
            return std::nullopt;
        }

        bool ok = true;
        for (std::size_t turn = 0; ok && size > 0; ++turn) {
            std::string& buffer = buffers[turn % 2]; // free: its last turn was waited for below
            BIO_set_data(wbio_, &buffer);
            const int chunk = static_cast<int>(std::min(size, kWriteChunk));
            ERR_clear_error();
            int r = stopping() ? -1 : SSL_write(ssl_.get(), data, chunk);
            if (r <= 0) {
                // The sink never blocks, so a failed write is fatal.
                ok = false;
                broken_ = true;
                break;
            }
            data += r;
            size -= static_cast<std::size_t>(r);
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return ready == nullptr || failed; });
            if (failed) {
                ok = false;
                break;
            }
            ready = &buffer;
            changed.notify_all();
        }
        {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return ready == nullptr || failed; });
            ok = ok && !failed;
            finished = true;
            changed.notify_all();
        }
        sender.join();
        BIO_set_data(wbio_, &tls_out_);
        if (!ok)
            broken_ = true;
        return ok;
    }

    bool write_all(std::string_view s) { return write_all(s.data(), s.size()); }

    // Drops what the peer already sent, so that closing sends FIN rather than
    // a reset that could destroy an answer still in flight.
    void drain()
    {
        for (int i = 0; i < 16; ++i) {
            ssize_t r = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (r <= 0)
                break;
        }
    }

    // An orderly close: close_notify on TLS, FIN, then a lingering close.
    // Closing a socket with unread input makes the kernel send a reset, which
    // can wipe our last answer from the peer's buffer before it is read (a
    // client still sending a refused request, say). So read and drop input
    // until the peer closes too, for at most two seconds.
    void finish()
    {
        if (tls_ && ssl_ && !broken_) {
            // Sends our close_notify; the peer's is not awaited.
            ERR_clear_error();
            (void)SSL_shutdown(ssl_.get());
            (void)flush_tls();
        }
        if (::shutdown(fd_.get(), SHUT_WR) != 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait(POLLIN, static_cast<int>(left.count())))
                return;
            ssize_t r = ::recv(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                return;
        }
    }

    // Reads more request bytes into in_; the read_some() result.
    long fill()
    {
        long r = read_some(buffer_.data(), buffer_.size());
        if (r > 0)
            in_.append(buffer_.data(), static_cast<std::size_t>(r));
        return r;
    }

    bool discard(std::uint64_t size)
    {
        std::size_t buffered = static_cast<std::size_t>(std::min<std::uint64_t>(size, in_.size()));
        in_.erase(0, buffered);
        size -= buffered;
        while (size > 0) {
            long r = read_some(buffer_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size())));
            if (r <= 0)
                return false;
            size -= static_cast<std::uint64_t>(r);
        }
        return true;
    }

    void refuse(int status)
    {
        std::string text(reason_phrase(status));
        text += '\n';
        std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) +
                             "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" +
                             text;
        if (write_all(answer))
            finish();
    }

    // Reads, records and answers one request; false ends the connection.
    bool serve_one()
    {
        std::size_t end;
        std::size_t from = 0;
        for (;;) {
            // Blank lines before a request are tolerated, as HTTP asks.
            while (in_.compare(0, 2, "\r\n") == 0) {
                in_.erase(0, 2);
                from = 0;
            }
            if ((end = in_.find("\r\n\r\n", from)) != std::string::npos)
                break;
            if (in_.size() > kMaxHead) {
                refuse(431);
                return false;
            }
            from = in_.size() < 3 ? 0 : in_.size() - 3;
            long r = fill();
            if (r == 0 && in_.empty())
                finish();
            if (r <= 0)
                return false;
        }

        Request req;
        req.raw = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        req.tls = tls_;
        req.connection = id_;
        if (!parse_head(req)) {
            refuse(400);
            return false;
        }

        bool keep = req.version != "HTTP/1.0";
        for (const std::string& value : req.header_values("Connection")) {
            if (has_token(value, "close"))
                keep = false;
            if (has_token(value, "keep-alive") && req.version == "HTTP/1.0")
                keep = true;
        }
        std::uint64_t body_size = 0;
        if (!content_length(req.header_values("Content-Length"), body_size)) {
            refuse(400);
            return false;
        }
        bool chunked = !req.header_values("Transfer-Encoding").empty();
        if (chunked) {
            // Chunked bodies are not parsed: answer, then end the connection,
            // since the next request's start is unknown.
            keep = false;
        } else if (body_size > 0) {
            for (const std::string& value : req.header_values("Expect")) {
                if (iequals(value, "100-continue") && !write_all(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")))
                    return false;
            }
            if (!discard(body_size))
                return false;
        }

        std::shared_ptr<const Reply> reply;
        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(server_.mutex);
            if (server_.options.record_requests)
                server_.records.push_back(req);
            auto it = server_.routes.find(req.target);
            if (it != server_.routes.end())
                reply = it->second;
            else
                handler = server_.handler;
        }
        if (!reply) {
            if (handler) {
                try {
                    reply = std::make_shared<const Reply>((*handler)(req));
                } catch (const std::exception& e) {
                    reply = std::make_shared<const Reply>(Reply::status_with(500, e.what()));
                } catch (...) {
                    reply = std::make_shared<const Reply>(Reply::status_with(500, "handler threw\n"));
                }
            } else {
                reply = server_.not_found;
            }
        }
        return answer(*reply, req.method == "HEAD", keep);
    }

    bool answer(const Reply& reply, bool head_only, bool keep)
    {
        if (reply.delay.count() > 0 && !pause(reply.delay))
            return false;

        switch (reply.fault) {
        case Reply::Fault::stall:
            // Read and drop until the peer closes, or a stop.
            while (read_some(buffer_.data(), buffer_.size()) > 0) {
            }
            return false;
        case Reply::Fault::close_without_reply: finish(); return false;
        case Reply::Fault::raw:
            if (write_all(reply.raw))
                finish();
            return false;
        case Reply::Fault::truncate:
        case Reply::Fault::none: break;
        }

        bool user_connection_header = false;
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason_phrase(reply.status)) + "\r\n";
        for (const auto& [name, value] : reply.headers) {
            head += name;
            head += ": ";
            head += value;
            head += "\r\n";
            if (iequals(name, "Connection")) {
                user_connection_header = true;
                if (has_token(value, "close"))
                    keep = false;
            }
        }
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (!keep && !user_connection_header)
            head += "Connection: close\r\n";
        head += "\r\n";

        std::string_view body = head_only ? std::string_view() : std::string_view(reply.body);
        if (reply.fault == Reply::Fault::truncate) {
            body = body.substr(0, std::min(reply.truncate_after, body.size()));
            keep = false;
        }
        bool sent;
        if (body.size() <= kCoalesce) {
            head += body;
            sent = write_all(head);
        } else {
            sent = write_all(head) && write_all(body);
        }
        if (!sent)
            return false;
        if (!keep) {
            finish();
            return false;
        }
        return true;
    }

    Impl& server_;
    Fd fd_;
    bool tls_;
    std::size_t id_;
    SslPtr ssl_;          // declared after fd_: freed before the socket closes
    BIO* wbio_ = nullptr; // owned by ssl_; writes into tls_out_
    std::string tls_out_; // TLS output not yet sent
    bool broken_ = false;
    std::vector<char> buffer_;
    std::string in_; // received, not yet consumed
};

TestServer::Impl::Impl(Options opts) : options(std::move(opts))
{
    ctx = make_ssl_ctx(options.credentials);
    https_listener = listen_on(options.address, options.https_port, https_port);
    if (options.plain_http)
        http_listener = listen_on(options.address, options.http_port, http_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail_errno("pipe2");
    wake_read = Fd(fds[0]);
    wake_write = Fd(fds[1]);
    acceptor = std::thread([this] { accept_loop(); });
}

TestServer::Impl::~Impl()
{
    stopping.store(true);
    char byte = 1;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor.join();
    for (Worker& worker : workers)
        worker.thread.join();
}

void TestServer::Impl::accept_loop()
{
    pollfd fds[3] = {{wake_read.get(), POLLIN, 0}, {https_listener.get(), POLLIN, 0}, {http_listener.get(), POLLIN, 0}};
    const nfds_t count = http_listener.get() >= 0 ? 3 : 2;
    for (;;) {
        int r = ::poll(fds, count, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents != 0)
            accept_all(fds[1].fd, true);
        if (count == 3 && fds[2].revents != 0)
            accept_all(fds[2].fd, false);
        reap();
    }
}

void TestServer::Impl::accept_all(int listener, bool tls)
{
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning on a
                // listener that stays readable.
                pollfd wake = {wake_read.get(), POLLIN, 0};
                ::poll(&wake, 1, 10);
            }
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex);
            ++accepted;
        }
        const std::size_t id = ++last_connection_id;
        Worker& worker = workers.emplace_back();
        try {
            worker.thread = std::thread([this, &worker, fd, tls, id] {
                try {
                    Connection(*this, fd, tls, id).run();
                } catch (...) {
                    // Out of memory and the like: the end of this connection.
                }
                ERR_clear_error();
                worker.done.store(true, std::memory_order_release);
            });
        } catch (...) {
            ::close(fd); // no thread for it: refuse by closing
            workers.pop_back();
        }
    }
}

void TestServer::Impl::reap()
{
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done.load(std::memory_order_acquire)) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- TestServer ---------------------------------------------------------------

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestServer::~TestServer() = default;

std::uint16_t TestServer::https_port() const
{
    return impl_->https_port;
}
std::uint16_t TestServer::http_port() const
{
    return impl_->http_port;
}

std::string TestServer::https_url(std::string_view path) const
{
    return make_url("https", impl_->options.address, impl_->https_port, path);
}

std::string TestServer::http_url(std::string_view path) const
{
    return make_url("http", impl_->options.address, impl_->http_port, path);
}

void TestServer::route(std::string path, Reply reply)
{
    auto shared = std::make_shared<const Reply>(std::move(reply));
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(shared);
}

void TestServer::set_handler(Handler handler)
{
    std::shared_ptr<const Handler> shared;
    if (handler)
        shared = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(shared);
}

void TestServer::set_close_during_handshake(bool on)
{
    impl_->close_during_handshake.store(on);
}

std::size_t TestServer::connections() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::vector<Request> TestServer::requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

void TestServer::clear_records()
{
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
    impl_->accepted = 0;
}

} // namespace tarsek::testbed
