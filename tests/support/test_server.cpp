// The server core: listening, the accept loop, routing, records and stop.
// Parsing lives in http_wire, the bytes of a connection in server_transport
// and its request loop in server_connection.
#include "test_server.hpp"
#include "server_connection.hpp"
#include "server_tls.hpp"
#include "server_transport.hpp"
#include "unique_fd.hpp"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tarsek::testbed {
namespace {

// Runs the server on one accepting thread plus one thread per connection. The constructor opens
// the listeners and the wake pipe, then starts accept_loop, which hands new sockets through
// accept_all to serve on their own threads; each request there comes back to answer_for for its
// reply. Routes, handler and records are shared under one mutex, while the worker list belongs to
// the accept thread alone. Destruction sets the stop flag, writes to the wake pipe, then joins the
// accept thread and after it the workers.
[[noreturn]] void fail_errno(std::string_view what)
{
    // Saved first, since building the message can change errno.
    int err = errno;
    throw std::runtime_error("TestServer: " + std::string(what) + ": " + std::strerror(err));
}

// Opens `listener` on address:port; returns the port bound.
std::uint16_t listen_on(Fd& listener, const std::string& address, std::uint16_t port)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    // Both pointers view the same storage; the family that inet_pton accepts decides which one is
    // filled in, and ss_family then tells which.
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

    // Non-blocking, because accept_all calls accept until it fails; on a blocking listener it
    // would hang once the queue was empty.
    listener.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = listener.get();
    if (fd < 0)
        fail_errno("socket");
    int one = 1;
    // A fixed port can be taken again right after a previous server let go.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Limits an IPv6 listener to IPv6, so that binding "::" does not also claim the port for IPv4.
    if (storage.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0)
        fail_errno("bind to " + address + " port " + std::to_string(port));
    if (::listen(fd, SOMAXCONN) != 0)
        fail_errno("listen");
    // Reads the address back because port 0 lets the kernel choose; `length` now holds the
    // buffer's capacity, no longer the address size.
    length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        fail_errno("getsockname");
    return ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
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

} // namespace

struct TestServer::Impl {
    explicit Impl(Options opts);
    ~Impl();
    void accept_loop();
    void accept_all(int listener, bool tls);
    void serve(int fd, bool tls, std::size_t id);
    std::shared_ptr<const Reply> answer_for(const Request& req);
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
    // Replies are shared and immutable, so a connection can go on sending one after route() has
    // replaced it, without holding the mutex.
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
        // Set by the worker's thread as its last use of this object; reap() may join and erase it
        // from then on.
        std::atomic<bool> done{false};
    };
    // A list, because each thread keeps a reference to its Worker, which must not move when others
    // are added or erased.
    std::list<Worker> workers;
    std::size_t last_connection_id = 0;

    std::thread acceptor; // last: starts once everything above exists
};

TestServer::Impl::Impl(Options opts) : options(std::move(opts))
{
    ctx = detail::make_server_ctx(options.credentials);
    https_port = listen_on(https_listener, options.address, options.https_port);
    if (options.plain_http)
        http_port = listen_on(http_listener, options.address, options.http_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        fail_errno("pipe2");
    wake_read.reset(fds[0]);
    wake_write.reset(fds[1]);
    // Must stay the last step: if something threw after this, the destructor body would not run,
    // and destroying a joinable std::thread ends the process.
    acceptor = std::thread([this] { accept_loop(); });
}

TestServer::Impl::~Impl()
{
    // The flag is set before the byte is written, so a thread woken by the pipe already finds it
    // true.
    stopping.store(true);
    char byte = 1;
    while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // Joined first, because only this thread adds or reaps workers; afterwards the list can be
    // walked without a lock.
    acceptor.join();
    for (Worker& worker : workers)
        worker.thread.join();
}

void TestServer::Impl::accept_loop()
{
    pollfd fds[3] = {{wake_read.get(), POLLIN, 0}, {https_listener.get(), POLLIN, 0}, {http_listener.get(), POLLIN, 0}};
    const nfds_t count = http_listener.ok() ? 3 : 2;
    for (;;) {
        int r = ::poll(fds, count, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the listeners, so connections still queued at stop are not accepted.
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents != 0)
            accept_all(fds[1].fd, true);
        if (count == 3 && fds[2].revents != 0)
            accept_all(fds[2].fd, false);
        // Runs only after a listener woke the loop, so a finished worker stays in the list until
        // later connection activity.
        reap();
    }
}

void TestServer::Impl::accept_all(int listener, bool tls)
{
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // The usual way out is EAGAIN, when the queue is empty. An interrupted call or a
        // connection aborted while queued says nothing about the next one, so the loop goes on.
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // The wait watches the wake pipe, so stopping is not held up, and returning afterwards
            // lets accept_loop reap finished workers before it tries again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: back off instead of spinning on a
                // listener that stays readable.
                pollfd wake = {wake_read.get(), POLLIN, 0};
                ::poll(&wake, 1, 10);
            }
            return;
        }
        // Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to
        // be acknowledged.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mutex);
            ++accepted;
        }
        // Kept apart from `accepted`, which clear_records() sets back to 0. No lock is needed, as
        // only this thread touches it.
        const std::size_t id = ++last_connection_id;
        Worker& worker = workers.emplace_back();
        try {
            worker.thread = std::thread([this, &worker, fd, tls, id] {
                // An exception leaving a thread's function would terminate the whole process.
                try {
                    serve(fd, tls, id);
                } catch (...) {
                    // Out of memory and the like: the end of this connection.
                }
                ERR_clear_error();
                // Pairs with the acquire load in reap(). Nothing may use `worker` after this.
                worker.done.store(true, std::memory_order_release);
            });
        } catch (...) {
            ::close(fd); // no thread for it: refuse by closing
            // Removes the entry just added; its thread never started, so there is nothing to join.
            workers.pop_back();
        }
    }
}

// On the connection's own thread.
void TestServer::Impl::serve(int fd, bool tls, std::size_t id)
{
    detail::Transport transport(fd, tls ? ctx.get() : nullptr, wake_read.get(), stopping);
    if (tls) {
        // Read once as the connection's thread starts; later changes of the switch leave this
        // connection alone.
        if (close_during_handshake.load())
            return transport.cut_handshake();
        if (!transport.handshake())
            return;
    }
    detail::serve_connection(transport, id, [this](const Request& req) { return answer_for(req); });
}

std::shared_ptr<const Reply> TestServer::Impl::answer_for(const Request& req)
{
    std::shared_ptr<const Handler> current;
    {
        // Recording and route lookup share one lock, so a recorded request is visible to
        // requests() before its reply is even chosen. A route wins over the handler.
        std::lock_guard lock(mutex);
        if (options.record_requests)
            records.push_back(req);
        auto it = routes.find(req.target);
        if (it != routes.end())
            return it->second;
        // The handler is called after the lock is released: it may call route() or requests(),
        // which would deadlock on this mutex, and slow handlers do not block other connections.
        // The copied pointer keeps it alive if set_handler() replaces it meanwhile.
        current = handler;
    }
    if (!current)
        return not_found;
    try {
        return std::make_shared<const Reply>((*current)(req));
    } catch (const std::exception& e) {
        return std::make_shared<const Reply>(Reply::status_with(500, e.what()));
    } catch (...) {
        return std::make_shared<const Reply>(Reply::status_with(500, "handler threw\n"));
    }
}

void TestServer::Impl::reap()
{
    for (auto it = workers.begin(); it != workers.end();) {
        // Joins only threads that have reported done, so a long-lived connection never holds up
        // accepting.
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

// Defined here because deleting Impl through the unique_ptr needs its complete type.
TestServer::~TestServer() = default;

std::uint16_t TestServer::https_port() const
{
    // Read without a lock: the ports are set before the accept thread starts and do not change
    // afterwards.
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
    // Stays null for an empty handler, which answer_for takes as "answer 404"; a stored empty
    // std::function would throw when called.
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
    // Copied under the lock, so the caller's list does not change while connections go on
    // recording.
    return impl_->records;
}

void TestServer::clear_records()
{
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
    impl_->accepted = 0;
}

} // namespace tarsek::testbed
