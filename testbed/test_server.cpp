// The server core: the accept loop, the request loop of a connection,
// routing, records, the hold gate and stop. The bytes of a connection live
// in server_transport, its TLS set-up in server_tls, reading requests in
// server_request and sending answers in server_reply.
#include "test_server.hpp"
#include "helpers.hpp"
#include "server_reply.hpp"
#include "server_request.hpp"
#include "server_tls.hpp"
#include "server_transport.hpp"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tarsek::testbed {
namespace {

// What the server may hold of a body beyond what it has taken: a read
// chunk along with the head, and a TLS record in OpenSSL's buffer.
constexpr std::size_t kReadAhead = std::size_t{128} << 10;

// The third figure of a net.ipv4.tcp_wmem-style file, or `fallback`.
std::size_t sysctl_max(const char* path, std::size_t fallback)
{
    std::ifstream in(path);
    std::size_t low = 0;
    std::size_t mid = 0;
    std::size_t high = 0;
    return in >> low >> mid >> high ? high : fallback;
}

std::string make_url(const char* scheme, std::uint16_t port, std::string_view path)
{
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
    if (path.empty() || path.front() != '/') {
        url += '/';
    }
    url += path;
    return url;
}

} // namespace

struct TestServer::Impl {
    explicit Impl(Options opts);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    void accept_loop();
    void accept_all(int listener, bool tls);
    void listen_on(LoopbackSocket& listener, std::uint16_t port) const;
    void serve(Fd fd, bool tls, std::size_t id);
    // Reads, records and answers one request; true when the connection
    // carries on to the next.
    bool serve_one(detail::Transport& transport, detail::RequestReader& reader, Request req);
    // The answer for `target`, numbered when the route asks for it.
    std::shared_ptr<const Reply> route_for(const std::string& target);
    // Records the request and, when a hold is filling and `place` is given,
    // its place there (counted in the same step, so that held_all() is
    // true as soon as request_count() shows the last one).
    void record(Request req, std::optional<std::size_t>* place);
    void reap();

    // Waits for everyone and then for this place's turn; false when the
    // gate timed out (or the server stops).
    bool wait_turn(std::size_t place);
    void pass_turn();

    Options options;
    SslCtxPtr ctx;
    LoopbackSocket https_listener;
    LoopbackSocket http_listener;
    // Written once at stop and never read: every poll in every thread watches
    // it, so one byte wakes them all for good.
    Fd wake_read;
    Fd wake_write;
    std::atomic<bool> stopping{false};

    mutable std::mutex mutex; // guards everything below up to the workers
    // Signalled when a request is counted and when the gate moves.
    mutable std::condition_variable gate_changed;
    Handshake handshake = Handshake::complete;
    std::string plain_answer;
    // The answers of a route in turn, the last one again once past the end.
    struct Route {
        std::vector<std::shared_ptr<const Reply>> replies;
        std::size_t arrivals = 0;
        bool cycle = false;
    };
    std::unordered_map<std::string, Route> routes;
    std::vector<Request> records;
    std::size_t accepted = 0;
    std::size_t request_total = 0;
    // Requests read and not yet answered, connections open, and the most of
    // each at once.
    std::size_t answering = 0;
    std::size_t most_answering = 0;
    std::size_t open = 0;
    std::size_t most_open = 0;
    struct Gate {
        std::size_t count = 0; // places in all
        std::size_t arrived = 0;
        std::chrono::steady_clock::time_point deadline;
        std::vector<std::size_t> order;
        std::size_t turn = 0; // index into order
        bool met = false;
        bool failed = false;
    } gate;
    const std::shared_ptr<const Reply> not_found =
        std::make_shared<const Reply>(Reply::status_with(404, "not found\n"));
    const std::shared_ptr<const Reply> bad_request =
        std::make_shared<const Reply>(Reply::status_with(400, "bad request\n").with_close());
    const std::shared_ptr<const Reply> length_required =
        std::make_shared<const Reply>(Reply::status_with(411, "length required\n").with_close());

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

TestServer::Impl::Impl(Options opts) : options(std::move(opts))
{
    if (options.credentials.cert_pem.empty()) {
        options.credentials = test_ca().issue({"localhost"}, {"127.0.0.1"});
    }
    ctx = detail::make_server_ctx(options.credentials, options.client_ca_pem, options.require_client_cert);
    listen_on(https_listener, options.https_port);
    if (options.plain_http) {
        listen_on(http_listener, options.http_port);
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("TestServer: pipe2: " + errno_text(errno));
    }
    wake_read.reset(fds[0]);
    wake_write.reset(fds[1]);
    acceptor = std::thread([this] { accept_loop(); });
}

TestServer::Impl::~Impl()
{
    {
        const std::lock_guard lock(mutex);
        stopping.store(true);
    }
    gate_changed.notify_all();
    const char byte = 1;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    acceptor.join();
    for (Worker& worker : workers) {
        worker.thread.join();
    }
}

// Bound first and listening only once the receive buffer is set: the
// window scale offered in the handshake follows the buffer at listen time.
void TestServer::Impl::listen_on(LoopbackSocket& listener, std::uint16_t port) const
{
    listener = loopback_socket(port, false);
    const int size = options.receive_buffer;
    if ((size > 0 && ::setsockopt(listener.fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) ||
        ::listen(listener.fd.get(), SOMAXCONN) != 0) {
        throw std::runtime_error("TestServer: port " + std::to_string(listener.port) + ": " + errno_text(errno));
    }
}

void TestServer::Impl::accept_loop()
{
    pollfd fds[3] = {
        {wake_read.get(), POLLIN, 0}, {https_listener.fd.get(), POLLIN, 0}, {http_listener.fd.get(), POLLIN, 0}};
    const nfds_t count = http_listener.fd.ok() ? 3 : 2;
    for (;;) {
        const int r = ::poll(fds, count, -1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0 || fds[0].revents != 0) {
            return;
        }
        if (fds[1].revents != 0) {
            accept_all(fds[1].fd, true);
        }
        if (count == 3 && fds[2].revents != 0) {
            accept_all(fds[2].fd, false);
        }
        reap();
    }
}

void TestServer::Impl::accept_all(int listener, bool tls)
{
    for (;;) {
        Fd fd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.ok()) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning on a
                // listener that stays readable.
                pollfd wake = {wake_read.get(), POLLIN, 0};
                ::poll(&wake, 1, 10);
            }
            return;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            const std::lock_guard lock(mutex);
            ++accepted;
        }
        const std::size_t id = ++last_connection_id;
        Worker& worker = workers.emplace_back();
        try {
            // Without a thread the lambda, and the connection with it, goes:
            // a refusal by closing.
            worker.thread = std::thread([this, &worker, fd = std::move(fd), tls, id]() mutable {
                try {
                    serve(std::move(fd), tls, id);
                } catch (...) {
                    // Out of memory and the like: the end of this connection.
                }
                ERR_clear_error();
                worker.done.store(true, std::memory_order_release);
            });
        } catch (...) {
            workers.pop_back();
        }
    }
}

namespace {

// The address a connection came from, "127.0.0.1"; empty when unknown.
std::string peer_address(int fd)
{
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET ||
        ::inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) == nullptr) {
        return {};
    }
    return text.data();
}

// Counts one of a kind (answers, connections) while it lasts, and the most
// at once, under the server's mutex.
class Counted {
public:
    Counted(std::mutex& mutex, std::size_t& now, std::size_t& most) : mutex_(mutex), now_(now)
    {
        const std::lock_guard lock(mutex_);
        most = std::max(most, ++now_);
    }
    ~Counted() { end(); }
    // No longer counted, before the object goes.
    void end()
    {
        if (counted_) {
            const std::lock_guard lock(mutex_);
            --now_;
            counted_ = false;
        }
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    Counted(Counted&&) = delete;
    Counted& operator=(Counted&&) = delete;

private:
    std::mutex& mutex_;
    std::size_t& now_;
    bool counted_ = true;
};

} // namespace

// On the connection's own thread.
void TestServer::Impl::serve(Fd fd, bool tls, std::size_t id)
{
    const Counted connection(mutex, open, most_open);
    Request req;
    req.tls = tls;
    req.connection = id;
    req.peer = peer_address(fd.get());
    detail::Transport transport(std::move(fd), tls ? ctx.get() : nullptr, wake_read.get(), stopping);
    if (tls) {
        Handshake how = Handshake::complete;
        std::string plain;
        {
            const std::lock_guard lock(mutex);
            how = handshake;
            plain = plain_answer;
        }
        if (how != Handshake::complete) {
            if (transport.read_plain(req.raw) && how == Handshake::answer_plain) {
                record(std::move(req), nullptr);
                if (!transport.write_all(plain)) {
                    return;
                }
            }
            transport.finish();
            return;
        }
        if (!transport.handshake()) {
            return;
        }
        req.alpn = transport.offered_alpn();
        req.clientcert = transport.client_common_name();
    }
    detail::RequestReader reader(transport);
    while (serve_one(transport, reader, req)) {
    }
}

bool TestServer::Impl::serve_one(detail::Transport& transport, detail::RequestReader& reader, Request req)
{
    const detail::RequestReader::Head head = reader.read_head(req.raw);
    if (head == detail::RequestReader::Head::none) {
        transport.finish();
        return false;
    }
    detail::parse(req);
    bool keep = options.keep_alive && head == detail::RequestReader::Head::whole && detail::allows_keep_alive(req);
    std::shared_ptr<const Reply> reply = req.method.empty() ? bad_request : route_for(req.target);
    const detail::BodyFraming framing = detail::body_framing(req);
    if (framing.kind == detail::BodyFraming::Kind::unsupported) {
        reply = length_required;
    } else if (framing.kind == detail::BodyFraming::Kind::bad) {
        reply = bad_request;
    } else if (framing.kind == detail::BodyFraming::Kind::length && reply != bad_request) {
        // The client waits for this before it sends a body it asked about.
        const std::vector<std::string> expect = req.header_values("Expect");
        if (framing.length > 0 && !expect.empty() && iequals(expect.front(), "100-continue") &&
            !transport.write_all("HTTP/1.1 100 Continue\r\n\r\n")) {
            return false;
        }
        const bool keep_bytes = options.record_requests && options.record_bodies;
        switch (reader.read_body(req, framing.length, *reply, keep_bytes)) {
        case detail::RequestReader::Body::whole: break;
        case detail::RequestReader::Body::cut: record(std::move(req), nullptr); return false;
        case detail::RequestReader::Body::stopped:
            record(std::move(req), nullptr);
            transport.ignore_until_closed();
            return false;
        }
    }
    // In hand from its record until its answer starts: the client cannot
    // have counted it done before then.
    Counted in_hand(mutex, answering, most_answering);
    std::optional<std::size_t> place;
    record(std::move(req), &place);
    if (place && !wait_turn(*place)) {
        transport.finish();
        return false;
    }
    keep = detail::answer(transport, *reply, keep, [&in_hand] { in_hand.end(); });
    if (place) {
        pass_turn();
    }
    return keep;
}

std::shared_ptr<const Reply> TestServer::Impl::route_for(const std::string& target)
{
    const std::lock_guard lock(mutex);
    auto it = routes.find(target);
    if (it == routes.end()) {
        return not_found;
    }
    Route& route = it->second;
    const std::size_t turn =
        route.cycle ? route.arrivals % route.replies.size() : std::min(route.arrivals, route.replies.size() - 1);
    const std::shared_ptr<const Reply>& reply = route.replies[turn];
    ++route.arrivals;
    if (!reply->numbered_body) {
        return reply;
    }
    auto numbered = std::make_shared<Reply>(*reply);
    numbered->body += std::to_string(route.arrivals);
    return numbered;
}

void TestServer::Impl::record(Request req, std::optional<std::size_t>* place)
{
    {
        const std::lock_guard lock(mutex);
        ++request_total;
        if (place != nullptr && gate.arrived < gate.count && !gate.failed) {
            *place = gate.arrived++;
            gate.met = gate.arrived == gate.count;
        }
        if (options.record_requests) {
            records.push_back(std::move(req));
        }
    }
    gate_changed.notify_all();
}

bool TestServer::Impl::wait_turn(std::size_t place)
{
    std::unique_lock lock(mutex);
    const bool all_in = gate_changed.wait_until(lock, gate.deadline, [&] { return gate.met || stopping.load(); });
    if (!all_in || stopping.load()) {
        gate.failed = true;
        return false;
    }
    gate_changed.wait(lock, [&] { return stopping.load() || gate.order.at(gate.turn) == place; });
    return !stopping.load();
}

void TestServer::Impl::pass_turn()
{
    {
        const std::lock_guard lock(mutex);
        ++gate.turn;
    }
    gate_changed.notify_all();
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

std::ostream& operator<<(std::ostream& out, Scheme scheme)
{
    return out << (scheme == Scheme::http ? "http" : "https");
}

// ---- TestServer -------------------------------------------------------------

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

TestServer::~TestServer() = default;

std::uint16_t TestServer::https_port() const
{
    return impl_->https_listener.port;
}

std::uint16_t TestServer::http_port() const
{
    return impl_->http_listener.port;
}

std::string TestServer::https_url(std::string_view path) const
{
    return make_url("https", https_port(), path);
}

std::string TestServer::http_url(std::string_view path) const
{
    return make_url("http", http_port(), path);
}

std::string TestServer::url(Scheme scheme, std::string_view path) const
{
    return scheme == Scheme::http ? http_url(path) : https_url(path);
}

void TestServer::route(std::string path, Reply reply)
{
    std::vector<Reply> one;
    one.push_back(std::move(reply));
    script(std::move(path), std::move(one));
}

void TestServer::script(std::string path, std::vector<Reply> replies, bool cycle)
{
    if (replies.empty()) {
        throw std::invalid_argument("TestServer::script: no reply for " + path);
    }
    std::vector<std::shared_ptr<const Reply>> shared;
    shared.reserve(replies.size());
    for (Reply& reply : replies) {
        shared.push_back(std::make_shared<const Reply>(std::move(reply)));
    }
    const std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = Impl::Route{std::move(shared), 0, cycle};
}

void TestServer::set_handshake(Handshake how, std::string plain)
{
    const std::lock_guard lock(impl_->mutex);
    impl_->handshake = how;
    impl_->plain_answer = std::move(plain);
}

void TestServer::hold(std::size_t count, std::chrono::milliseconds timeout, std::vector<std::size_t> order)
{
    if (order.empty()) {
        for (std::size_t i = 0; i < count; ++i) {
            order.push_back(i);
        }
    }
    std::vector<std::size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] != i || sorted.size() != count) {
            throw std::invalid_argument("TestServer::hold: the order must name each of the places 0 to count-1 once");
        }
    }
    const std::lock_guard lock(impl_->mutex);
    Impl::Gate& gate = impl_->gate;
    if (gate.arrived < gate.count && !gate.failed) {
        throw std::logic_error("TestServer::hold: the last hold is still filling");
    }
    gate = Impl::Gate{};
    gate.count = count;
    gate.met = count == 0;
    gate.deadline = std::chrono::steady_clock::now() + timeout;
    gate.order = std::move(order);
}

bool TestServer::held_all() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->gate.met;
}

std::size_t TestServer::in_flight_bound() const
{
    std::size_t receive = sysctl_max("/proc/sys/net/ipv4/tcp_rmem", std::size_t{32} << 20);
    if (impl_->options.receive_buffer > 0) {
        int size = 0;
        socklen_t length = sizeof size;
        if (::getsockopt(impl_->https_listener.fd.get(), SOL_SOCKET, SO_RCVBUF, &size, &length) == 0) {
            receive = static_cast<std::size_t>(size); // the kernel's figure, double what was asked
        }
    }
    return receive + sysctl_max("/proc/sys/net/ipv4/tcp_wmem", std::size_t{4} << 20) + kReadAhead;
}

std::size_t TestServer::connections() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

std::vector<Request> TestServer::requests() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::size_t TestServer::request_count() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->request_total;
}

bool TestServer::await_requests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->gate_changed.wait_for(lock, timeout, [&] { return impl_->request_total >= count; });
}

std::size_t TestServer::most_at_once() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->most_answering;
}

std::size_t TestServer::most_connections_at_once() const
{
    const std::lock_guard lock(impl_->mutex);
    return impl_->most_open;
}

void TestServer::clear_records()
{
    const std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
    impl_->accepted = 0;
    impl_->request_total = 0;
    impl_->most_answering = impl_->answering;
    impl_->most_open = impl_->open;
}

} // namespace tarsek::testbed
