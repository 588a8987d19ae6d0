// Load: many objects on many threads at once against one server, every body
// byte-exact, and libcurl's first handles made on many threads at once.
#include "client_test.hpp"
#include "helpers.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarsek::testbed {
namespace {

// Generous: a 1 MiB TLS body on a loaded machine under valgrind.
constexpr std::int64_t limit_ms = 60000;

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
        {"/big", 200, pattern_body(std::size_t{1} << 20, 7)},
        {"/missing", 404, std::string("no such page\0", 13)},
        {"/medium", 200, pattern_body(70000, 3)},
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

// tarsek-test-server, started while this process has set up neither libcurl
// nor OpenSSL, so that the client threads below are the first to (as in
// tarsek-fetch). It serves patterned bodies of these sizes.
const std::vector<std::pair<std::string, std::size_t>>& process_routes()
{
    static const std::vector<std::pair<std::string, std::size_t>> all = {
        {"/", 1024}, {"/empty", 0}, {"/medium", 70000}, {"/big", std::size_t{1} << 20}};
    return all;
}

// Must be the first libcurl use in its process: libcurl sets itself up
// (and OpenSSL with it) with the first handle, and tarsek-fetch makes its
// first handles on four threads at once. ctest runs each case in a process
// of its own (gtest_discover_tests); run as a whole binary, this case
// comes first because it is defined first.
TEST(Stress, FirstHandlesMadeOnManyThreadsAtOnce)
{
    std::vector<std::string> args;
    for (const auto& [path, size] : process_routes()) {
        if (path != "/") {
            args.push_back("--route");
            args.push_back(path + "=" + std::to_string(size));
        }
    }
    ServerProcess server(TARSEK_TEST_SERVER_PATH, args);

    constexpr std::size_t threads = 16;
    std::vector<std::string> failures(threads);
    std::latch start(threads);
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                Curl client; // touches no libcurl yet
                client.sslvalidate(false).timeout(limit_ms);
                const auto& [path, size] = process_routes()[t % process_routes().size()];
                const Route route{path, 200, pattern_body(size)};
                const std::string url = (t % 2 == 0 ? "http://127.0.0.1:" + std::to_string(server.http_port())
                                                    : "https://127.0.0.1:" + std::to_string(server.https_port())) +
                                        path;
                start.arrive_and_wait();
                failures[t] = fetch_and_check(client, url, route);
            });
        }
    }
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
    const ChildResult end = server.stop();
    EXPECT_EQ(end.exit_code, 0) << end.err;
    EXPECT_EQ(end.out, "requests " + std::to_string(threads) + "\n");
}

TEST(Stress, ManyObjectsOnManyThreadsGetEveryByte)
{
    const std::size_t threads = scaled(64, 4);
    const std::size_t gets = scaled(20, 2);
    std::cout << "[ figures  ] " << threads << " threads x " << gets << " gets (scale " << stress_scale() << ")\n";

    TestServer server;
    serve_mix(server);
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
                    std::string failure = fetch_and_check(client, server.url(scheme, route.path), route);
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
    EXPECT_EQ(server.requests().size(), threads * gets);
    EXPECT_EQ(server.connections(), threads * gets);
}

} // namespace
} // namespace tarsek::testbed
