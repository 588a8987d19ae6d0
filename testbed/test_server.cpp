// The server core: the accept loop, one request per connection, routing,
// records, the hold gate and stop. The bytes of a connection live in
// server_transport, its TLS set-up in server_tls.
#include "test_server.hpp"
#include "helpers.hpp"
#include "server_tls.hpp"
#include "server_transport.hpp"

#include <openssl/err.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tarsek::testbed {
namespace {

// A request head larger than this is answered as it stands, not buffered
// further.
constexpr std::size_t kMaxHead = std::size_t{1} << 20;
// Bodies up to this size go out in the same write as the head: one segment
// and one TLS record for small answers, which keeps latency benchmarks fair.
constexpr std::size_t kCoalesce = std::size_t{64} << 10;

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Fills the parsed fields from req.raw; raw stays what arrived.
void parse(Request& req)
{
    std::string_view rest(req.raw);
    const std::size_t head_end = rest.find("\r\n\r\n");
    rest = rest.substr(0, head_end == std::string_view::npos ? rest.size() : head_end + 2);
    auto next_line = [&rest] {
        const std::size_t end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        return line;
    };
    const std::string_view line = next_line();
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.substr(sp2 + 1, 5) != "HTTP/") {
        return;
    }
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = line.substr(sp2 + 1);
    while (!rest.empty()) {
        const std::string_view header = next_line();
        const std::size_t colon = header.find(':');
        req.headers.emplace_back(header.substr(0, colon),
                                 colon == std::string_view::npos ? std::string_view() : trim(header.substr(colon + 1)));
    }
}

std::string status_line(int status)
{
    // The reason phrase is optional and the client never reads it.
    return "HTTP/1.1 " + std::to_string(status) + " \r\n";
}

std::string head_of(const Reply& reply)
{
    std::string head = status_line(reply.status);
    for (const auto& [name, value] : reply.headers) {
        head.append(name).append(": ").append(value).append("\r\n");
    }
    switch (reply.framing) {
    case Reply::Framing::length: head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n"; break;
    case Reply::Framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
    case Reply::Framing::close: break;
    }
    head += "Connection: close\r\n\r\n";
    return head;
}

std::string chunk_of(std::string_view body)
{
    if (body.empty()) {
        return {};
    }
    char size[32];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return std::string(size, static_cast<std::size_t>(n)).append(body).append("\r\n");
}

// `body` as chunks of at most `size` bytes (0: one chunk), without the
// last, empty one.
std::string chunks_of(std::string_view body, std::size_t size)
{
    if (size == 0) {
        return chunk_of(body);
    }
    std::string framed;
    for (std::size_t from = 0; from < body.size(); from += size) {
        framed += chunk_of(body.substr(from, size));
    }
    return framed;
}

// Writes `unit` again and again until the peer stops taking it or `bound`
// bytes are out.
void write_endlessly(detail::Transport& transport, std::string_view unit, std::size_t bound)
{
    std::string block;
    while (block.size() < (std::size_t{16} << 10)) {
        block += unit;
    }
    for (std::size_t sent = 0; sent < bound; sent += block.size()) {
        if (!transport.write_all(block)) {
            return;
        }
    }
}

// Sends `reply` on a connection whose request has been read, then ends the
// connection; gives up quietly when the peer is gone or the server stops.
void answer(detail::Transport& transport, const Reply& reply)
{
    if (reply.delay.count() > 0 && !transport.pause(reply.delay)) {
        return;
    }
    switch (reply.fault) {
    case Reply::Fault::stall: transport.drop_until_closed(); return;
    case Reply::Fault::close_without_reply: transport.finish(); return;
    case Reply::Fault::raw:
        if (transport.write_all(reply.raw)) {
            transport.finish();
        }
        return;
    case Reply::Fault::raw_then_hold:
        if (transport.write_all(reply.raw)) {
            transport.drop_until_closed();
        }
        return;
    case Reply::Fault::endless_trailers:
        if (transport.write_all(head_of(reply) + chunk_of(reply.body) + "0\r\n")) {
            write_endlessly(transport, "X-Trailer: more\r\n", reply.bound);
        }
        transport.finish();
        return;
    case Reply::Fault::endless_interim:
        write_endlessly(transport, "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", reply.bound);
        transport.finish();
        return;
    case Reply::Fault::truncate:
    case Reply::Fault::none: break;
    }

    std::string head = head_of(reply);
    std::string_view body = reply.body;
    std::string framed;
    if (reply.fault == Reply::Fault::truncate) {
        body = body.substr(0, std::min(reply.bound, body.size()));
    } else if (reply.framing == Reply::Framing::chunked) {
        framed = chunks_of(body, reply.chunk) + "0\r\n";
        for (const std::string& line : reply.trailers) {
            framed += line + "\r\n";
        }
        framed += "\r\n";
        body = framed;
    }
    bool sent = false;
    if (body.size() <= kCoalesce) {
        head += body;
        sent = transport.write_all(head);
    } else {
        sent = transport.write_all(head) && transport.write_all(body);
    }
    if (sent) {
        transport.finish();
    }
}

Reply faulted(Reply reply, Reply::Fault fault, std::size_t bound = 0)
{
    reply.fault = fault;
    reply.bound = bound;
    return reply;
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
    void serve(Fd fd, bool tls, std::size_t id);
    bool read_head(detail::Transport& transport, std::string& raw);
    // Records the request, picks its answer and, when a hold is filling
    // and `place` is given, its place there (counted in the same step, so
    // that held_all() is true as soon as request_count() shows the last one).
    std::shared_ptr<const Reply> record(Request req, std::optional<std::size_t>* place);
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
    std::unordered_map<std::string, std::shared_ptr<const Reply>> routes;
    std::vector<Request> records;
    std::size_t accepted = 0;
    std::size_t request_total = 0;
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
    ctx = detail::make_server_ctx(options.credentials);
    https_listener = loopback_socket(options.https_port);
    if (options.plain_http) {
        http_listener = loopback_socket(options.http_port);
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

// On the connection's own thread.
void TestServer::Impl::serve(Fd fd, bool tls, std::size_t id)
{
    detail::Transport transport(std::move(fd), tls ? ctx.get() : nullptr, wake_read.get(), stopping);
    Request req;
    req.tls = tls;
    req.connection = id;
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
    }
    if (!read_head(transport, req.raw)) {
        return;
    }
    parse(req);
    const bool well_formed = !req.method.empty();
    std::optional<std::size_t> place;
    std::shared_ptr<const Reply> reply = record(std::move(req), &place);
    if (!well_formed) {
        reply = std::make_shared<const Reply>(Reply::status_with(400, "bad request\n"));
    }
    if (place && !wait_turn(*place)) {
        transport.finish();
        return;
    }
    answer(transport, *reply);
    if (place) {
        pass_turn();
    }
}

// Reads until the blank line that ends a head, the head limit, or the
// peer's end; false when nothing at all arrived.
bool TestServer::Impl::read_head(detail::Transport& transport, std::string& raw)
{
    std::size_t from = 0;
    while (raw.find("\r\n\r\n", from) == std::string::npos && raw.size() <= kMaxHead) {
        from = raw.size() < 3 ? 0 : raw.size() - 3;
        if (transport.read_into(raw) <= 0) {
            break;
        }
    }
    if (raw.empty()) {
        transport.finish();
        return false;
    }
    return true;
}

std::shared_ptr<const Reply> TestServer::Impl::record(Request req, std::optional<std::size_t>* place)
{
    std::shared_ptr<const Reply> reply = not_found;
    {
        const std::lock_guard lock(mutex);
        ++request_total;
        if (place != nullptr && gate.arrived < gate.count && !gate.failed) {
            *place = gate.arrived++;
            gate.met = gate.arrived == gate.count;
        }
        auto it = routes.find(req.target);
        if (it != routes.end()) {
            reply = it->second;
        }
        if (options.record_requests) {
            records.push_back(std::move(req));
        }
    }
    gate_changed.notify_all();
    return reply;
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

// ---- Reply ------------------------------------------------------------------

std::vector<std::string> Request::header_values(std::string_view name) const
{
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            values.push_back(value);
        }
    }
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
    return status_with(status, std::move(body)).with_header("Location", std::move(location));
}

Reply Reply::chunked(std::string body, std::vector<std::string> trailers)
{
    Reply reply = ok(std::move(body));
    reply.framing = Framing::chunked;
    reply.trailers = std::move(trailers);
    return reply;
}

Reply Reply::close_delimited(std::string body)
{
    Reply reply = ok(std::move(body));
    reply.framing = Framing::close;
    return reply;
}

Reply Reply::truncated(std::string body, std::size_t sent)
{
    return faulted(ok(std::move(body)), Fault::truncate, sent);
}

Reply Reply::stalled()
{
    return faulted({}, Fault::stall);
}

Reply Reply::empty()
{
    return faulted({}, Fault::close_without_reply);
}

Reply Reply::raw_bytes(std::string bytes)
{
    Reply reply = faulted({}, Fault::raw);
    reply.raw = std::move(bytes);
    return reply;
}

Reply Reply::raw_then_hold(std::string bytes)
{
    Reply reply = faulted({}, Fault::raw_then_hold);
    reply.raw = std::move(bytes);
    return reply;
}

Reply Reply::endless_trailers(std::string body, std::size_t bound)
{
    return faulted(chunked(std::move(body)), Fault::endless_trailers, bound);
}

Reply Reply::endless_interim(std::size_t bound)
{
    return faulted({}, Fault::endless_interim, bound);
}

Reply Reply::with_header(std::string name, std::string value) &&
{
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

Reply Reply::with_delay(std::chrono::milliseconds wait) &&
{
    delay = wait;
    return std::move(*this);
}

Reply Reply::with_chunks_of(std::size_t bytes) &&
{
    chunk = bytes;
    return std::move(*this);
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
    auto shared = std::make_shared<const Reply>(std::move(reply));
    const std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = std::move(shared);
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

void TestServer::clear_records()
{
    const std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
    impl_->accepted = 0;
    impl_->request_total = 0;
}

} // namespace tarsek::testbed
