// The test server and CA checked on the wire, with a small raw-socket/OpenSSL
// client and with the curl program, all on 127.0.0.1.
#include "openssl_helpers.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarsek::testbed::BioPtr;
using tarsek::testbed::CertPtr;
using tarsek::testbed::Credentials;
using tarsek::testbed::KeyPtr;
using tarsek::testbed::OpenSslPtr;
using tarsek::testbed::Reply;
using tarsek::testbed::Request;
using tarsek::testbed::SslCtxPtr;
using tarsek::testbed::SslPtr;
using tarsek::testbed::TestCa;
using tarsek::testbed::TestServer;
using tarsek::testbed::Validity;
using Clock = std::chrono::steady_clock;

using StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;

// One CA for the whole binary; its certificates are cheap to issue.
const TestCa& test_ca()
{
    // Built on the first call, and only once even if several threads call together, as the client
    // threads do through connect().
    static const TestCa ca;
    return ca;
}

// Shared by every test that just needs a working server. The static is built from test_ca(), which
// is therefore complete first and destroyed later.
const Credentials& localhost_credentials()
{
    static const Credentials credentials = test_ca().issue({"localhost"});
    return credentials;
}

// Parses the first certificate in the text. The result is null if there is none, so callers with a
// doubtful input check it.
CertPtr read_cert(const std::string& pem)
{
    // The BIO only points into pem and does not copy it, so pem must stay alive until the parse
    // below is done.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Every byte value, NUL included, in an order that shows misplaced chunks.
std::string binary_body(std::size_t size)
{
    // Index 0 gives 0, index 1 gives 7, and index 256 gives (1792 + 1) & 0xff = 1 rather than 0
    // again. The i / 251 term shifts the pattern against powers of two: a block moved by 16384
    // bytes would show 65 where 0 belongs.
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return body;
}

// Waits, bounded, until the server has recorded `count` requests.
bool await_requests(const TestServer& server, std::size_t count)
{
    // A steady clock, so a change of the system time cannot stretch or cut the 10 s. On running
    // out the function returns false and leaves the failure to the caller's ASSERT.
    const auto deadline = Clock::now() + 10s;
    while (server.requests().size() < count) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The client's own writes may hit a connection the server has closed; keep
// the resulting SIGPIPE (directed at this thread) from killing the test, and
// swallow it. The server is never started with SIGPIPE blocked, so a
// SIGPIPE from its threads would still end the process.
class SigpipeGuard {
public:
    // Blocks SIGPIPE for the calling thread only and remembers its earlier mask. The other threads
    // keep theirs, so the guard must live on the thread that writes.
    SigpipeGuard()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~SigpipeGuard()
    {
        sigset_t pending;
        sigpending(&pending);
        // A pending signal has to be taken before the mask is restored, since unblocking would
        // deliver it at once. The zero timeout makes sigtimedwait return immediately instead of
        // waiting.
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{};
            sigtimedwait(&set_, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    // A copy would restore the mask a second time, possibly while the first guard is still needed.
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t set_;
    sigset_t old_;
};

// How the latest fill() went: data means that bytes were added to the buffer, eof that the peer
// ended the connection, timeout that nothing came in time, and error everything else.
enum class End { data, eof, timeout, error };

// What read_response() made of one answer. Status 0 with complete false means that no head
// arrived; a status with complete false means that the body was cut short.
struct Response {
    int status = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool complete = false; // the head and all Content-Length bytes arrived

    // Returns the first value whose name matches without regard to case, or an empty string. An
    // absent header and an empty one therefore look the same to callers.
    std::string header(std::string_view name) const
    {
        // The sizes are compared first because strncasecmp looks only at the given number of
        // characters and would accept a longer key that merely starts with the name.
        for (const auto& [key, value] : headers)
            if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0)
                return value;
        return {};
    }
};

// A blocking HTTP/1.1 client over a raw socket, optionally TLS with the
// server checked against a trusted CA and a host name. Reads give up after
// the receive timeout (10 s unless set).
class Client {
public:
    // Plain HTTP: ssl_ stays null, and that is what send() and fill() test to choose between the
    // socket and TLS.
    explicit Client(std::uint16_t port) { connect_to(port); }

    // Connects to loopback in any case; host only decides what the certificate must be valid for.
    // Failure is not thrown but shows in connected(), with the reason for a refused certificate in
    // verify_result().
    Client(std::uint16_t port, const std::string& trusted_ca_pem, const std::string& host = "localhost")
    {
        if (!connect_to(port))
            return;
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        // A connection closed without a TLS close_notify then reads as eof instead of error, which
        // the tests of cut connections rely on. It must be set before SSL_new, which copies the
        // options from the context.
        SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        CertPtr ca = read_cert(trusted_ca_pem);
        // The store takes its own reference, so ca may be freed at the end of the constructor.
        // This is the only trust anchor; the system's certificates are not loaded.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca.get());
        ssl_.reset(SSL_new(ctx_.get()));
        // Makes the handshake itself fail on a bad certificate. Without it a client would connect
        // anyway and only the verify result would tell.
        SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
        in6_addr address; // big enough for either family
        // The parsed address is thrown away; the call only tells a literal address from a name.
        // Addresses are matched against the certificate's IP entries, and a mismatch has its own
        // error code.
        if (inet_pton(AF_INET, host.c_str(), &address) == 1 || inet_pton(AF_INET6, host.c_str(), &address) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            // Server name indication is meant for DNS names only, so it is sent in this branch and
            // not for addresses. set1_host is what makes the name count in verification.
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        SSL_set_fd(ssl_.get(), fd_);
        // The handshake writes to the socket too, and the server may already have closed it, as in
        // CloseDuringHandshakeCutsOnlyTls.
        SigpipeGuard guard;
        // Replaces the value from connect_to(): from here on connected() means that the TLS
        // handshake succeeded, not just the TCP connection.
        connected_ = SSL_connect(ssl_.get()) == 1;
        // Also X509_V_OK when the handshake broke before any certificate came, so it says
        // something only together with connected().
        verify_result_ = SSL_get_verify_result(ssl_.get());
        ERR_clear_error();
    }

    ~Client()
    {
        // The TLS object goes first because it still refers to the descriptor. SSL_set_fd does not
        // hand over ownership, so the socket is closed here and not by OpenSSL.
        ssl_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    long verify_result() const { return verify_result_; }
    End last_end() const { return last_end_; }

    // Applies to each single receive, not to a whole response. 300 ms becomes 0 s and 300000 us,
    // 1500 ms becomes 1 s and 500000 us; zero would mean waiting without limit.
    void set_timeout(std::chrono::milliseconds timeout)
    {
        timeval tv{static_cast<time_t>(timeout.count() / 1000),
                   static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Returns true only once every byte has been handed over. After false, part of the data may
    // already be on its way.
    bool send(std::string_view data)
    {
        // OpenSSL writes to the socket without MSG_NOSIGNAL, so the TLS branch needs the guard;
        // the plain branch suppresses the signal by its flag.
        SigpipeGuard guard;
        while (!data.empty()) {
            long n = ssl_ ? SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()))
                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            // A write may take only part of the data; the view then moves on to the rest and the
            // loop tries again.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Ignores the result of send() on purpose: if the write failed, the read that follows returns
    // an incomplete response, and the tests check that.
    Response get(std::string_view target)
    {
        send("GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        return read_response();
    }

    // One response; interim 1xx answers are skipped. Without Content-Length
    // the body runs to the end of the connection.
    Response read_response(bool head_only = false)
    {
        Response response;
        for (;;) {
            // The buffer is searched before anything is read, so a second pipelined answer that is
            // already in in_ is found without touching the connection. If the connection ends or
            // times out before any head, the caller gets status 0.
            std::size_t end;
            while ((end = in_.find("\r\n\r\n")) == std::string::npos)
                if (fill() != End::data)
                    return response;
            std::istringstream head(in_.substr(0, end));
            // Removes the head and its 4 closing bytes, so that in_ begins with the body or, after
            // an interim answer, with the next head.
            in_.erase(0, end + 4);
            std::string line;
            std::getline(head, line);
            response.status_line = line.substr(0, line.size() - 1);
            // Skips the 9 characters of "HTTP/1.1 " and takes the three digits: "HTTP/1.1 302
            // Found" gives 302.
            response.status = std::stoi(response.status_line.substr(9, 3));
            // The loop may run again after a 1xx answer, whose headers must not mix with those of
            // the final one.
            response.headers.clear();
            while (std::getline(head, line)) {
                // The head was cut in front of its last line end, so the last header line has no
                // '\r' while the ones before it do.
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::size_t colon = line.find(':');
                // Only leading spaces are dropped. "Location: /target" has its colon at 8 and its
                // value from 10 on; if nothing but spaces follows the colon, the value is empty.
                std::size_t start = line.find_first_not_of(' ', colon + 1);
                response.headers.emplace_back(line.substr(0, colon),
                                              start == std::string::npos ? "" : line.substr(start));
            }
            if (response.status >= 200)
                break;
        }
        // The answer to HEAD states a Content-Length but sends no body. Waiting for one would
        // swallow the start of the next answer or run into the timeout.
        if (head_only) {
            response.complete = true;
            return response;
        }
        std::string length = response.header("Content-Length");
        if (length.empty()) {
            // Reads until the connection ends. Only a regular end counts as complete, because a
            // timeout or an error cannot show that the body is whole.
            while (fill() == End::data) {
            }
            response.body = std::move(in_);
            in_.clear();
            response.complete = last_end_ == End::eof;
            return response;
        }
        const std::size_t size = std::stoull(length);
        // One fill() can bring in more than the rest of this body, so the exact size is cut out
        // afterwards.
        while (in_.size() < size && fill() == End::data) {
        }
        // substr stops at the end of the buffer, so a truncated answer still delivers what
        // arrived: 1000 of the 102400 bytes in the truncate test.
        response.body = in_.substr(0, size);
        // Removes just this body. Bytes of a following answer stay in in_ for the next call.
        in_.erase(0, response.body.size());
        response.complete = response.body.size() == size;
        return response;
    }

    // Everything until the connection ends or a read times out.
    std::string read_to_end()
    {
        // Bytes left over from earlier reads are part of the result. The reason for stopping is
        // then in last_end(), which callers check separately.
        while (fill() == End::data) {
        }
        return std::exchange(in_, {});
    }

    // Reads at least `size` bytes (fewer if the connection ends).
    std::string read_at_least(std::size_t size)
    {
        while (in_.size() < size && fill() == End::data) {
        }
        // Returns a copy and leaves the bytes in the buffer, so a later read would see them again.
        return in_;
    }

    // Closes with a reset, as a client that crashes would.
    void abort()
    {
        // Lingering switched on with 0 seconds makes close() drop unsent data and send a reset
        // instead of an orderly end.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ssl_.reset();
        ::close(fd_);
        // Keeps the destructor from closing the number a second time, when another thread may
        // already have got it for a new socket.
        fd_ = -1;
    }

private:
    // Sets up only the TCP connection; the TLS constructor builds on it. After a failed connect
    // the descriptor stays in fd_ and is closed by the destructor.
    bool connect_to(std::uint16_t port)
    {
        // Close-on-exec keeps the socket out of processes started with popen, which would
        // otherwise hold the connection open after this client has closed it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Set before any handshake, so a server that never answers cannot hang the test there
        // either.
        set_timeout(10s);
        return connected_;
    }

    // The one place that reads from the connection. It makes a single read, appends what came to
    // in_ and records the outcome in last_end_, on which the reading loops and last_end() depend.
    End fill()
    {
        char buffer[64 * 1024];
        if (ssl_) {
            int n = SSL_read(ssl_.get(), buffer, sizeof buffer);
            if (n > 0) {
                in_.append(buffer, static_cast<std::size_t>(n));
                return last_end_ = End::data;
            }
            int error = SSL_get_error(ssl_.get(), n);
            // OpenSSL keeps its errors in a queue per thread, and SSL_get_error looks at it.
            // Entries left behind would distort the result of a later call, even one for another
            // client.
            ERR_clear_error();
            if (error == SSL_ERROR_ZERO_RETURN)
                return last_end_ = End::eof;
            // The socket is blocking, so OpenSSL asks for a retry only when the receive timeout
            // has run out.
            if (error == SSL_ERROR_WANT_READ)
                return last_end_ = End::timeout;
            return last_end_ = End::error;
        }
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            in_.append(buffer, static_cast<std::size_t>(n));
            return last_end_ = End::data;
        }
        if (n == 0)
            return last_end_ = End::eof;
        // On a blocking socket these two codes mean that the receive timeout has passed. Anything
        // else, such as a reset, counts as an error.
        return last_end_ = (errno == EAGAIN || errno == EWOULDBLOCK) ? End::timeout : End::error;
    }

    // Owned by the client; -1 means that there is nothing to close, either from the start or after
    // abort().
    int fd_ = -1;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    bool connected_ = false;
    long verify_result_ = X509_V_OK;
    End last_end_ = End::data;
    // Received bytes that nobody has consumed yet. It outlives single responses, which is what
    // makes keep-alive and pipelined answers work.
    std::string in_;
};

// Never returns null; whether the connection came about shows in connected().
std::unique_ptr<Client> connect(const TestServer& server, bool tls)
{
    return tls ? std::make_unique<Client>(server.https_port(), test_ca().cert_pem())
               : std::make_unique<Client>(server.http_port());
}

// ---- Serving -------------------------------------------------------------------

TEST(TestServer, RouteBodiesArriveByteForByteOverBothPorts)
{
    struct Case {
        const char* path;
        std::string body;
    };
    // std::string needs the length 7 for /nul, or it would stop at the first NUL. The empty body
    // in the middle shows that the next answer on the same connection still starts at the right
    // byte.
    const Case cases[] = {
        {"/text", "hello\n"},
        {"/nul", std::string("a\0b\0\0c\0", 7)},
        {"/empty", ""},
        {"/3MiB", binary_body(3 << 20)},   // head and body written separately
        {"/20MiB", binary_body(20 << 20)}, // TLS: encrypted and sent on two threads
    };
    TestServer server({localhost_credentials()});
    for (const Case& c : cases)
        server.route(c.path, Reply::ok(c.body));

    for (bool tls : {true, false}) {
        auto client = connect(server, tls);
        ASSERT_TRUE(client->connected());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.path) + (tls ? " over https" : " over http"));
            Response response = client->get(c.path);
            // Stops the test at the first partial body, because the paths share one connection and
            // later answers would be read from the wrong position.
            ASSERT_TRUE(response.complete);
            EXPECT_EQ(response.status_line, "HTTP/1.1 200 OK");
            EXPECT_EQ(response.header("Content-Length"), std::to_string(c.body.size()));
            EXPECT_TRUE(response.body == c.body) << "body differs, " << response.body.size() << " bytes";
        }
    }
    EXPECT_EQ(server.connections(), 2u); // one keep-alive connection per port
}

TEST(TestServer, RecordsRequestsExactlyWithTheirConnections)
{
    TestServer server({localhost_credentials()});
    server.route("/a", Reply::ok("A"));
    server.route("/b?q=1", Reply::ok("B"));

    // Repeats a header in two spellings, once with extra spaces around the value, to separate what
    // is recorded raw from what is parsed.
    const std::string first = "GET /a HTTP/1.1\r\nHost: localhost\r\nX-Multi: one\r\nx-multi:  two \r\n\r\n";
    const std::string second = "HEAD /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const std::string third = "GET /b?q=1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    {
        Client tls(server.https_port(), test_ca().cert_pem());
        ASSERT_TRUE(tls.connected());
        ASSERT_TRUE(tls.send(first));
        EXPECT_EQ(tls.read_response().body, "A");
        ASSERT_TRUE(tls.send(second));
        // Reading this answer without head_only would wait for the 1 byte it announces and take it
        // from the third answer.
        Response head = tls.read_response(/*head_only=*/true);
        EXPECT_EQ(head.header("Content-Length"), "1");
        ASSERT_TRUE(tls.send(third));
        Response last = tls.read_response();
        EXPECT_EQ(last.body, "B");
        EXPECT_EQ(last.header("Connection"), "close");
        EXPECT_EQ(tls.read_to_end(), ""); // nothing after the HEAD answer's head, then the end
        EXPECT_EQ(tls.last_end(), End::eof);
    }
    {
        // Two pipelined requests in one write get two answers, in order.
        Client plain(server.http_port());
        ASSERT_TRUE(plain.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
        // The first call may already pull both answers into the client's buffer; the second then
        // parses what is left there.
        EXPECT_EQ(plain.read_response().body, "A");
        EXPECT_EQ(plain.read_response().status, 404);
    }

    std::vector<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].raw, first);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a");
    EXPECT_EQ(requests[0].version, "HTTP/1.1");
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Host", "localhost"}, {"X-Multi", "one"}, {"x-multi", "two"}};
    EXPECT_EQ(requests[0].headers, headers);
    EXPECT_EQ(requests[0].header_values("X-MULTI"), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(requests[0].header_values("Absent").empty());
    EXPECT_EQ(requests[1].raw, second);
    EXPECT_EQ(requests[1].method, "HEAD");
    EXPECT_EQ(requests[2].raw, third);
    EXPECT_EQ(requests[2].target, "/b?q=1");

    // The first three requests share the TLS connection, number 1. The two pipelined ones below
    // came over the plain connection, number 2.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(requests[i].tls);
        EXPECT_EQ(requests[i].connection, 1u);
    }
    EXPECT_FALSE(requests[3].tls);
    EXPECT_EQ(requests[3].connection, 2u);
    EXPECT_EQ(requests[4].connection, 2u);
    EXPECT_EQ(requests[4].target, "/nothing");
    EXPECT_EQ(server.connections(), 2u);

    server.clear_records();
    EXPECT_TRUE(server.requests().empty());
    // The count starts again while the ids go on, so the client below is connection 3 and yet the
    // only one counted.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(Client(server.http_port()).get("/a").body, "A");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].connection, 3u); // ids stay unique across a clear
    EXPECT_EQ(server.connections(), 1u);

    TestServer unrecorded({.credentials = localhost_credentials(), .record_requests = false});
    unrecorded.route("/a", Reply::ok("A"));
    EXPECT_EQ(Client(unrecorded.http_port()).get("/a").body, "A");
    EXPECT_TRUE(unrecorded.requests().empty());
    EXPECT_EQ(unrecorded.connections(), 1u);
}

TEST(TestServer, StatusesRedirectsAndHandler)
{
    TestServer server({localhost_credentials()});
    server.route("/moved", Reply::redirect("/target", "moved\n", 301));
    server.route("/found", Reply::redirect("https://localhost/elsewhere", ""));
    server.route("/teapot", Reply::status_with(418, "short and stout"));

    struct Case {
        const char* target;
        const char* status_line;
        const char* location;
        const char* body;
    };
    const Case defaults[] = {
        {"/moved", "HTTP/1.1 301 Moved Permanently", "/target", "moved\n"},
        {"/found", "HTTP/1.1 302 Found", "https://localhost/elsewhere", ""},
        {"/teapot", "HTTP/1.1 418 Unknown", "", "short and stout"},
        {"/missing", "HTTP/1.1 404 Not Found", "", "not found\n"},
    };
    auto client = connect(server, true);
    for (const Case& c : defaults) {
        SCOPED_TRACE(c.target);
        Response response = client->get(c.target);
        ASSERT_TRUE(response.complete);
        EXPECT_EQ(response.status_line, c.status_line);
        EXPECT_EQ(response.header("Location"), c.location);
        EXPECT_EQ(response.body, c.body);
    }

    // The handler answers what no route does; routes still win.
    server.set_handler([](const Request& request) {
        // Both failure paths end in a 500: this exception puts its message in the body, and the
        // reply below asks for the status itself.
        if (request.target == "/throw")
            throw std::runtime_error("handler failed");
        Reply reply = Reply::status_with(500, "for " + request.target);
        reply.headers.emplace_back("X-Handled", request.tls ? "tls" : "plain");
        return reply;
    });
    const Case handled[] = {
        {"/moved", "HTTP/1.1 301 Moved Permanently", "/target", "moved\n"},
        {"/missing", "HTTP/1.1 500 Internal Server Error", "", "for /missing"},
        {"/throw", "HTTP/1.1 500 Internal Server Error", "", "handler failed"},
    };
    // The same TLS client is used throughout, so each answer also shows that the connection
    // survived the one before, including the handler's exception.
    for (const Case& c : handled) {
        SCOPED_TRACE(c.target);
        Response response = client->get(c.target);
        EXPECT_EQ(response.status_line, c.status_line);
        EXPECT_EQ(response.body, c.body);
    }
    EXPECT_EQ(client->get("/x").header("X-Handled"), "tls");

    server.set_handler(nullptr);
    EXPECT_EQ(client->get("/missing").body, "not found\n");
}

TEST(TestServer, FaultsEndTheConnectionAsScripted)
{
    TestServer server({localhost_credentials()});
    const std::string body = binary_body(100 * 1024);
    Reply truncated = Reply::ok(body);
    truncated.fault = Reply::Fault::truncate;
    truncated.truncate_after = 1000;
    server.route("/truncate", truncated);
    Reply empty;
    empty.fault = Reply::Fault::close_without_reply;
    server.route("/empty", empty);
    Reply raw;
    raw.fault = Reply::Fault::raw;
    // 39 bytes of head and 7 of body, including the NUL, make 46. The announced 99 bytes are wrong
    // on purpose, and the server has to pass them on unchanged.
    raw.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nnot\0all", 46);
    server.route("/raw", raw);

    for (bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "https" : "http");
        {
            auto client = connect(server, tls);
            Response response = client->get("/truncate");
            EXPECT_FALSE(response.complete);
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(response.header("Content-Length"), std::to_string(body.size()));
            // Compared with the first 1000 bytes of the pattern, so wrong bytes are noticed as
            // well as a wrong count.
            EXPECT_EQ(response.body, body.substr(0, 1000));
            EXPECT_EQ(client->last_end(), End::eof);
        }
        {
            auto client = connect(server, tls);
            ASSERT_TRUE(client->send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(client->read_to_end(), "");
            EXPECT_EQ(client->last_end(), End::eof);
        }
        {
            auto client = connect(server, tls);
            ASSERT_TRUE(client->send("GET /raw HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(client->read_to_end(), raw.raw);
            EXPECT_EQ(client->last_end(), End::eof);
        }
    }
    EXPECT_EQ(server.requests().size(), 6u);
}

TEST(TestServer, DelayHoldsTheAnswerBack)
{
    TestServer server({localhost_credentials()});
    Reply slow = Reply::ok("late");
    slow.delay = 300ms;
    server.route("/slow", slow);
    for (bool tls : {true, false}) {
        auto client = connect(server, tls);
        // Starts once the connection stands, so only the request and its answer are timed.
        const auto start = Clock::now();
        Response response = client->get("/slow");
        EXPECT_GE(Clock::now() - start, 300ms);
        EXPECT_EQ(response.body, "late");
    }
}

TEST(TestServer, StallOutlastsTheClientAndStopStillIsPrompt)
{
    auto server = std::make_unique<TestServer>(TestServer::Options{localhost_credentials()});
    Reply stall;
    stall.fault = Reply::Fault::stall;
    server->route("/stall", stall);
    Reply slow = Reply::ok("never");
    slow.delay = 60s;
    server->route("/slow", slow);

    {
        // A client with its own short timeout gives up; nothing arrived.
        auto client = connect(*server, true);
        client->set_timeout(300ms);
        Response response = client->get("/stall");
        EXPECT_FALSE(response.complete);
        EXPECT_EQ(client->last_end(), End::timeout);
    }

    // Stop while connections sit in a stall and in a delay, on both ports.
    std::vector<std::unique_ptr<Client>> waiting;
    for (const char* target : {"/stall", "/slow"}) {
        for (bool tls : {true, false}) {
            waiting.push_back(connect(*server, tls));
            ASSERT_TRUE(waiting.back()->send("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        }
    }
    // Five requests: one from the client that timed out and four from the list. They must have
    // reached the server before it is stopped, or nothing would be waiting in a stall or a delay.
    ASSERT_TRUE(await_requests(*server, 5));
    const auto start = Clock::now();
    // Destroys the server while four clients are still connected. It has to break off the 60 s
    // delay and the endless stall on its own.
    server.reset();
    EXPECT_LT(Clock::now() - start, 5s);
    for (auto& client : waiting) {
        EXPECT_EQ(client->read_to_end(), "");
        EXPECT_NE(client->last_end(), End::timeout); // the server closed it
    }
}

TEST(TestServer, CloseDuringHandshakeCutsOnlyTls)
{
    TestServer server({localhost_credentials()});
    server.route("/", Reply::ok("up"));
    server.set_close_during_handshake(true);

    Client cut(server.https_port(), test_ca().cert_pem());
    EXPECT_FALSE(cut.connected());
    EXPECT_EQ(Client(server.http_port()).get("/").body, "up");
    EXPECT_EQ(server.connections(), 2u);
    // Two connections but one request: the handshake was cut before the TLS client could send
    // anything.
    EXPECT_EQ(server.requests().size(), 1u);

    server.set_close_during_handshake(false);
    Client whole(server.https_port(), test_ca().cert_pem());
    ASSERT_TRUE(whole.connected());
    EXPECT_EQ(whole.get("/").body, "up");
}

TEST(TestServer, BadOrAbandonedRequestsEndOnlyTheirConnection)
{
    TestServer server({localhost_credentials()});
    server.route("/", Reply::ok("fine"));
    struct Case {
        const char* name;
        std::string sent;
        int status; // 0: the server just waits for the rest or closes
    };
    // Status 0 marks the case with no answer to read. In "expect 100" the body is sent without
    // waiting, and read_response() skips an interim answer, so the final 200 is what gets
    // compared.
    const Case cases[] = {
        {"garbage", "\x16\x03\x01 not http\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"bad header", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400},
        {"bad length", "GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"huge head", "GET / HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a'), 431},
        {"cut short", "GET / HTTP/1.1\r\nHost:", 0},
        {"body then next", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET / HTTP/1.1\r\n\r\n", 200},
        {"expect 100", "GET / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 200},
    };
    for (bool tls : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tls ? " over https" : " over http"));
            auto client = connect(server, tls);
            ASSERT_TRUE(client->connected());
            // May fail for the huge head when the server answers and closes early, so only the
            // answer counts.
            client->send(c.sent);
            if (c.status == 0)
                continue; // the client leaves mid-request
            Response response = client->read_response();
            EXPECT_EQ(response.status, c.status);
            if (c.status == 200) {
                EXPECT_EQ(response.body, "fine");
            }
        }
    }
    // Still serving, on both ports.
    EXPECT_EQ(connect(server, true)->get("/").body, "fine");
    EXPECT_EQ(connect(server, false)->get("/").body, "fine");
}

TEST(TestServer, ClientVanishingMidBodyCannotRaiseSigpipe)
{
    // Default disposition, so a SIGPIPE from any server thread ends the test
    // binary; restored afterwards.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    TestServer server({localhost_credentials()});
    server.route("/big", Reply::ok(binary_body(32 << 20)));
    server.route("/small", Reply::ok("ok"));
    for (bool tls : {true, false}) {
        for (bool reset : {true, false}) {
            SCOPED_TRACE(std::string(tls ? "https" : "http") + (reset ? ", reset" : ", close"));
            auto client = connect(server, tls);
            ASSERT_TRUE(client->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
            // Proves that the answer is under way and leaves nearly all of the 32 MiB unsent when
            // the client disappears.
            EXPECT_GE(client->read_at_least(256 * 1024).size(), 256u * 1024);
            // abort() resets the connection and sets the descriptor to -1, so the destructor that
            // runs next has no socket left to close.
            if (reset)
                client->abort();
            client.reset();
        }
    }
    // The server threads write into the dead connections meanwhile.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connect(server, true)->get("/small").body, "ok");
    EXPECT_EQ(connect(server, false)->get("/small").body, "ok");
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(TestServer, ConcurrentClientsAndLiveRouteChanges)
{
    TestServer server({localhost_credentials()});
    server.route("/", Reply::ok("v0"));
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            auto client = connect(server, t % 2 == 0);
            for (int i = 0; i < 20; ++i) {
                Response response = client->get("/");
                // Accepts any version from "v0" to "v9", because the routes change while the
                // threads read; only a cut or garbled answer is left out of the count.
                if (response.complete && response.body.size() == 2 && response.body[0] == 'v')
                    ++good;
            }
        });
    }
    for (int i = 1; i <= 20; ++i)
        server.route("/", Reply::ok("v" + std::to_string(i % 10)));
    // The threads use server and good by reference, so they must end before the checks and before
    // those objects go away.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), 6 * 20);
    EXPECT_EQ(server.requests().size(), 6u * 20);
    EXPECT_EQ(server.connections(), 6u);
}

TEST(TestServer, RejectsUnusableOptions)
{
    EXPECT_THROW(TestServer({}), std::runtime_error); // no credentials
    // A copy, so the shared credentials stay intact for the other tests.
    Credentials mismatched = localhost_credentials();
    mismatched.key_pem = test_ca().issue({"other"}).key_pem;
    EXPECT_THROW(TestServer({mismatched}), std::runtime_error);
    EXPECT_THROW(TestServer({localhost_credentials(), "localhost"}), std::runtime_error); // not a literal

    TestServer first({localhost_credentials()});
    // The port is still in use by first, so listening on it must fail with an exception rather
    // than leave a half-working server.
    EXPECT_THROW(TestServer({localhost_credentials(), "127.0.0.1", first.https_port()}), std::runtime_error);
    TestServer tls_only({localhost_credentials(), "127.0.0.1", 0, 0, false});
    EXPECT_EQ(tls_only.http_port(), 0);
    EXPECT_EQ(tls_only.https_url("/x"), "https://127.0.0.1:" + std::to_string(tls_only.https_port()) + "/x");
    EXPECT_EQ(first.http_url("y"), "http://127.0.0.1:" + std::to_string(first.http_port()) + "/y");
}

// ---- Certificates ----------------------------------------------------------------

// X509_V_OK or why `cert_pem` does not verify against `ca_pem` for `host`.
long verify(const std::string& cert_pem, const std::string& ca_pem, const std::string& host)
{
    // The locals are destroyed in reverse order, so the context goes before the store and the
    // certificate that it only refers to.
    StorePtr store(X509_STORE_new());
    CertPtr ca = read_cert(ca_pem);
    X509_STORE_add_cert(store.get(), ca.get());
    CertPtr cert = read_cert(cert_pem);
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
    // Belongs to the context and must not be freed here. The purpose and the host set on it take
    // part in the verification below.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    // The return value only says yes or no; the reason is kept in the context and read in the last
    // line.
    X509_verify_cert(ctx.get());
    ERR_clear_error();
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TestCa, LeafHoldsItsNamesAndVerifiesOnlyForThem)
{
    const Credentials leaf = test_ca().issue({"localhost", "api.test"}, {"127.0.0.1", "::1"});
    CertPtr cert = read_cert(leaf.cert_pem);
    ASSERT_TRUE(cert);
    CertPtr ca = read_cert(test_ca().cert_pem());

    EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
    // Names are compared without regard to case, so "API.test" matches the issued "api.test".
    EXPECT_EQ(X509_check_host(cert.get(), "API.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(cert.get(), "other.test", 0, 0, nullptr), 0);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.2", 0), 0);

    // 0 means that the leaf may not sign others, 1 that the CA may; a leaf accepted as a CA could
    // extend the chain.
    EXPECT_EQ(X509_check_ca(cert.get()), 0);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_check_purpose(cert.get(), X509_PURPOSE_SSL_SERVER, 0), 1);
    // The issuer comes first and the certificate it issued second.
    EXPECT_EQ(X509_check_issued(ca.get(), cert.get()), X509_V_OK);
    // The lambda parses the key and frees its BIO. The temporary KeyPtr lives until the end of the
    // whole statement, so the raw pointer stays valid during the check.
    EXPECT_EQ(X509_check_private_key(cert.get(), KeyPtr([&] {
                                                     BioPtr bio(BIO_new_mem_buf(leaf.key_pem.data(),
                                                                                static_cast<int>(leaf.key_pem.size())));
                                                     return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                                                                    nullptr);
                                                 }())
                                                     .get()),
              1);

    EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "localhost"), X509_V_OK);
    EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "other.test"), X509_V_ERR_HOSTNAME_MISMATCH);
    // The other CA is not the leaf's issuer, so the search for one comes up empty: the error is a
    // missing issuer, not a bad signature.
    EXPECT_EQ(verify(leaf.cert_pem, TestCa("another CA").cert_pem(), "localhost"),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

    // A certificate needs at least one name or address, and an address has to parse as one.
    EXPECT_THROW(test_ca().issue({}, {}), std::invalid_argument);
    EXPECT_THROW(test_ca().issue({"x"}, {"not an address"}), std::invalid_argument);
    // The refused address can leave entries in OpenSSL's queue for this thread, where later tests
    // would find them.
    ERR_clear_error();
}

TEST(TestCa, ValidityIsWhatWasAskedFor)
{
    struct Case {
        Validity validity;
        int not_before; // X509_cmp_current_time: -1 in the past, 1 in the future
        int not_after;
        long verified;
    };
    // A certificate is good only between its two dates: an expired one has both in the past, one
    // not yet valid has both in the future.
    const Case cases[] = {
        {Validity::current, -1, 1, X509_V_OK},
        {Validity::expired, -1, -1, X509_V_ERR_CERT_HAS_EXPIRED},
        {Validity::not_yet_valid, 1, 1, X509_V_ERR_CERT_NOT_YET_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.validity));
        const Credentials leaf = test_ca().issue({"localhost"}, {"127.0.0.1"}, c.validity);
        CertPtr cert = read_cert(leaf.cert_pem);
        ASSERT_TRUE(cert);
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(cert.get())), c.not_before);
        EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(cert.get())), c.not_after);
        EXPECT_EQ(verify(leaf.cert_pem, test_ca().cert_pem(), "localhost"), c.verified);
    }
}

TEST(TestCa, TlsClientsSeeTheCertificateProblems)
{
    struct Case {
        const char* name;
        Validity validity;
        const char* host;
        long verified;
    };
    // Each case reaches the same kind of server on loopback; host changes only what is checked. An
    // address that does not fit gives the IP error rather than the host name error, which shows
    // that the client took the branch for addresses.
    const Case cases[] = {
        {"good by name", Validity::current, "localhost", X509_V_OK},
        {"good by address", Validity::current, "127.0.0.1", X509_V_OK},
        {"wrong name", Validity::current, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
        {"wrong address", Validity::current, "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", Validity::expired, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", Validity::not_yet_valid, "localhost", X509_V_ERR_CERT_NOT_YET_VALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs its own server per case, because the certificate is fixed when the server is
        // built. The CA stays the same, so the issuer is never the cause of a failure.
        TestServer server({test_ca().issue({"localhost"}, {"127.0.0.1"}, c.validity)});
        server.route("/", Reply::ok("secret"));
        Client client(server.https_port(), test_ca().cert_pem(), c.host);
        EXPECT_EQ(client.verify_result(), c.verified);
        // A refused certificate must also prevent the connection, not just be reported.
        EXPECT_EQ(client.connected(), c.verified == X509_V_OK);
        if (client.connected()) {
            EXPECT_EQ(client.get("/").body, "secret");
        }
    }
}

// ---- With the curl program ------------------------------------------------------

struct CurlRun {
    int exit_code = -1;
    std::string output; // what -w printed
};

// Errors from curl go to /dev/null, so output holds only what curl writes to standard output.
// Options in arguments come after the fixed ones and can override them, as --max-time does.
CurlRun run_curl(const std::string& arguments)
{
    // -q: no ~/.curlrc; --noproxy: never hand loopback traffic to a proxy.
    const std::string command = "curl -q -sS --noproxy '*' --max-time 20 " + arguments + " 2>/dev/null";
    CurlRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    // Everything is read before pclose() collects the exit status; closing first could end curl
    // with a broken pipe.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TestServer, CurlProgramAgrees)
{
    // Covers a missing program too: the shell then exits with 127, and a failed popen leaves -1.
    if (run_curl("--version -o /dev/null").exit_code != 0)
        GTEST_SKIP() << "no curl program";
    const std::string dir = ::testing::TempDir();
    // The process id in both names keeps test binaries that run at the same time from overwriting
    // each other's files.
    const std::string ca_file = dir + "testbed_ca_" + std::to_string(::getpid()) + ".pem";
    const std::string out_file = dir + "testbed_out_" + std::to_string(::getpid());
    std::ofstream(ca_file) << test_ca().cert_pem();

    TestServer server({localhost_credentials()});
    const std::string body = binary_body(5 << 20);
    server.route("/body", Reply::ok(body));
    server.route("/moved", Reply::redirect("/body", "see /body"));
    Reply cut = Reply::ok(body);
    cut.fault = Reply::Fault::truncate;
    cut.truncate_after = 4096;
    server.route("/cut", cut);
    Reply empty;
    empty.fault = Reply::Fault::close_without_reply;
    server.route("/empty", empty);
    Reply stall;
    stall.fault = Reply::Fault::stall;
    server.route("/stall", stall);

    // Two URLs in one run share a keep-alive connection.
    CurlRun twice = run_curl("--cacert " + ca_file + " -o /dev/null -o " + out_file + " -w '%{http_code} ' " +
                             server.https_url("/moved") + " " + server.https_url("/body"));
    EXPECT_EQ(twice.exit_code, 0);
    // One code and one space per URL, in the order given. The 302 is reported as it is, since -L
    // is missing.
    EXPECT_EQ(twice.output, "302 200 ");
    EXPECT_TRUE(read_file(out_file) == body);
    EXPECT_EQ(server.connections(), 1u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].header_values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.https_port())});

    struct Case {
        std::string url;
        std::string options;
        int exit_code; // curl's documented exit codes
    };
    const Case cases[] = {
        {server.https_url("/moved"), "-L", 0},
        {server.http_url("/body"), "", 0},
        {server.https_url("/missing"), "", 0},
        {server.https_url("/missing"), "-f", 22},
        {server.https_url("/cut"), "", 18}, // partial file
        {server.http_url("/cut"), "", 18},
        {server.https_url("/empty"), "", 52}, // empty reply
        {server.http_url("/empty"), "", 52},
        {server.https_url("/stall"), "--max-time 1", 28}, // timed out
        {"https://localhost:" + std::to_string(server.https_port()) + "/body",
         "--resolve localhost:" + std::to_string(server.https_port()) + ":127.0.0.1", 0},
        {"https://wrong.test:" + std::to_string(server.https_port()) + "/body",
         "--resolve wrong.test:" + std::to_string(server.https_port()) + ":127.0.0.1", 60}, // bad peer certificate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.options);
        EXPECT_EQ(run_curl("--cacert " + ca_file + " -o /dev/null " + c.options + " " + c.url).exit_code, c.exit_code);
    }
    // Comes last, since it breaks every https request that follows.
    server.set_close_during_handshake(true);
    EXPECT_EQ(run_curl("--cacert " + ca_file + " -o /dev/null " + server.https_url("/body")).exit_code, 35);

    std::remove(ca_file.c_str());
    std::remove(out_file.c_str());
}

} // namespace
