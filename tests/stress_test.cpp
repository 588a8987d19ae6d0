// Load: many objects on many threads at once against one server, every body
// byte-exact, and libcurl's first handles made on many threads at once.
#include "local_server.hpp"
#include "stress_scale.hpp"
#include "tarsek/curl.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <latch>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarsek::testbed {
namespace {

// Generous: a 1 MiB TLS body on a loaded machine under valgrind.
constexpr std::int64_t limit_ms = 60000;

std::string pattern(std::size_t size, unsigned salt)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + salt) % 251);
    }
    return bytes;
}

struct Route {
    std::string path;
    int status;
    std::string body;
};

// Small, empty, NUL-holding, 1 MiB and 404 answers, and one just past the
// 64 KiB up to which the server sends head and body in one write.
const std::vector<Route>& routes()
{
    static const std::vector<Route> all = {
        {"/small", 200, "hello, world\n"},
        {"/empty", 200, ""},
        {"/nul", 200, std::string("\0a\0\0b\0", 6)},
        {"/big", 200, pattern(std::size_t{1} << 20, 7)},
        {"/missing", 404, std::string("no such page\0", 13)},
        {"/medium", 200, pattern(70000, 3)},
    };
    return all;
}

void serve_mix(TestServer& server)
{
    for (const Route& route : routes()) {
        server.route(route.path, Reply::status_with(route.status, route.body));
    }
}

// One get, checked: an empty text when it held, else what went wrong.
std::string fetch_and_check(Curl& client, const std::string& url, const Route& route)
{
    const std::string got = client.get(url);
    if (client.rescode == CURLE_OK && got == route.body) {
        return {};
    }
    std::ostringstream failure;
    failure << url << ": " << client.rescode << ", " << got.size() << " bytes of " << route.body.size()
            << (got.size() == route.body.size() ? " (content differs)" : "");
    return failure.str();
}

// The same server in a child process, forked while this process is still
// one thread, so that neither libcurl nor OpenSSL has been set up here
// when the client threads start (as in tarsek-fetch). The child serves
// until the pipe from us closes (or a minute passes), then reports how
// many requests it had.
class ServerProcess {
public:
    ServerProcess()
    {
        int down[2] = {-1, -1};
        int up[2] = {-1, -1};
        if (::pipe2(down, O_CLOEXEC) == 0 && ::pipe2(up, O_CLOEXEC) == 0) {
            pid_ = ::fork();
        }
        if (pid_ < 0) {
            for (const int fd : {down[0], down[1], up[0], up[1]}) {
                if (fd >= 0) {
                    ::close(fd);
                }
            }
            throw std::runtime_error("cannot start the server process");
        }
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            serve(down[0], up[1]);
        }
        ::close(down[0]);
        ::close(up[1]);
        to_child_ = down[1];
        from_child_ = up[0];
        std::uint16_t ports[2] = {};
        if (!read_all(from_child_, ports, sizeof ports)) {
            stop();
            throw std::runtime_error("the server process did not start");
        }
        http_port_ = ports[0];
        https_port_ = ports[1];
    }

    ~ServerProcess() { stop(); }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string url(Scheme scheme, const std::string& path) const
    {
        return (scheme == Scheme::http ? "http://127.0.0.1:" + std::to_string(http_port_)
                                       : "https://127.0.0.1:" + std::to_string(https_port_)) +
               path;
    }

    // Stops the server; the number of requests it received.
    std::uint64_t finish()
    {
        if (to_child_ >= 0) {
            ::close(to_child_);
            to_child_ = -1;
            if (!read_all(from_child_, &requests_, sizeof requests_)) {
                requests_ = 0;
            }
        }
        return requests_;
    }

private:
    // Ends the child (it exits once its pipe closes) and reaps it.
    void stop()
    {
        finish();
        if (from_child_ >= 0) {
            ::close(from_child_);
            from_child_ = -1;
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    static bool read_all(int fd, void* data, std::size_t size)
    {
        auto* bytes = static_cast<char*>(data);
        while (size > 0) {
            pollfd ready = {fd, POLLIN, 0};
            if (::poll(&ready, 1, 60000) <= 0) {
                return false;
            }
            const ssize_t got = ::read(fd, bytes, size);
            if (got <= 0) {
                return false;
            }
            bytes += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }

    [[noreturn]] static void serve(int from_parent, int to_parent)
    {
        int code = 0;
        try {
            LocalServer local;
            serve_mix(local.server);
            const std::uint16_t ports[2] = {local.server.http_port(), local.server.https_port()};
            if (::write(to_parent, ports, sizeof ports) == static_cast<ssize_t>(sizeof ports)) {
                char byte = 0;
                (void)read_all(from_parent, &byte, 1); // returns at EOF
                const std::uint64_t requests = local.server.requests().size();
                code = ::write(to_parent, &requests, sizeof requests) == static_cast<ssize_t>(sizeof requests) ? 0 : 1;
            }
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::uint16_t http_port_ = 0;
    std::uint16_t https_port_ = 0;
    std::uint64_t requests_ = 0;
};

// Must be the first libcurl use in its process: libcurl sets itself up
// (and OpenSSL with it) with the first handle, and tarsek-fetch makes its
// first handles on four threads at once. ctest runs each case in a process
// of its own (gtest_discover_tests); run as a whole binary, this case
// comes first because it is defined first. The server runs in a child
// process so that it sets up OpenSSL there, not here.
TEST(Stress, FirstHandlesMadeOnManyThreadsAtOnce)
{
    ServerProcess server;
    constexpr std::size_t threads = 16;
    std::vector<std::string> failures(threads);
    std::latch start(threads);
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Curl client; // touches no libcurl yet
                client.sslvalidate(false).timeout(limit_ms);
                const Route& route = routes()[t % routes().size()];
                const std::string url = server.url(t % 2 == 0 ? Scheme::http : Scheme::https, route.path);
                start.arrive_and_wait();
                failures[t] = fetch_and_check(client, url, route);
            });
        }
    }
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
    EXPECT_EQ(server.finish(), threads);
}

TEST(Stress, ManyObjectsOnManyThreadsGetEveryByte)
{
    const std::size_t threads = scaled(64, 4);
    const std::size_t gets = scaled(20, 2);
    std::cout << "[ figures  ] " << threads << " threads x " << gets << " gets (scale " << stress_scale() << ")\n";

    LocalServer local;
    serve_mix(local.server);
    std::vector<std::vector<std::string>> failures(threads);
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Curl client;
                client.sslvalidate(false).timeout(limit_ms);
                for (std::size_t i = 0; i < gets; ++i) {
                    // Neighbouring threads are at different routes and
                    // schemes at any moment.
                    const Route& route = routes()[(t * 5 + i) % routes().size()];
                    const Scheme scheme = (t + i / 2) % 2 == 0 ? Scheme::http : Scheme::https;
                    std::string failure = fetch_and_check(client, url_on(local.server, scheme, route.path), route);
                    if (!failure.empty()) {
                        failures[t].push_back("get " + std::to_string(i) + ": " + failure);
                    }
                }
            });
        }
    }
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << ::testing::PrintToString(failures[t]);
    }
    // One request per get, each on a connection of its own.
    EXPECT_EQ(local.server.requests().size(), threads * gets);
    EXPECT_EQ(local.server.connections(), threads * gets);
}

} // namespace
} // namespace tarsek::testbed
