// A move hands every setting over and leaves the source as new: the
// moved-to object behaves on the wire exactly as the source would have,
// whether move-constructed or move-assigned over an object with settings of
// its own, and the source then behaves exactly as a fresh object.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

// Ports, byte counts and times differ from run to run; everything else of
// what a get did must match.
std::string without_digits(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            out.push_back(c);
        } else if (out.empty() || out.back() != '#') {
            out.push_back('#');
        }
    }
    return out;
}

// Everything `gets` gets did, as far as a caller or the server can tell,
// down to whether they shared a connection.
std::string outcome(Curl& client, TestServer& server, const std::string& url, int gets)
{
    server.clear_records();
    std::string seen;
    for (int i = 0; i < gets; ++i) {
        const std::string body = client.get(url);
        seen += "body=" + body + " rescode=" + std::to_string(client.rescode) +
                " status=" + std::to_string(client.httpstatus) + " error=" + client.errortext +
                " lasturl=" + client.lasturl + "\n";
    }
    const auto requests = server.requests();
    for (const Request& request : requests) {
        seen += request.raw + request.body;
    }
    seen += server.connections() == 1 ? "one connection" : "connections: " + std::to_string(server.connections());
    return without_digits(seen);
}

struct Fixture {
    static TestServer::Options keeping()
    {
        TestServer::Options options;
        options.keep_alive = true;
        return options;
    }
    Fixture()
    {
        server.route("/", Reply::ok("body"));
        server.route("/slow", Reply::ok("late").with_delay(600ms));
        server.route("/redirect", Reply::redirect("/", "moved"));
        server.route("/half", Reply::raw_then_hold("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"));
    }
    TestServer server{keeping()};
    CaFiles ca{test_ca()};
    LoopbackSocket silent = loopback_socket(); // accepts TCP, never answers
};

struct MoveCase {
    const char* name;
    std::function<void(Curl&, const Fixture&)> set;
    // Where the setting shows: an address of the fixture's.
    std::function<std::string(const Fixture&)> url;
    // A time limit for the source and the fresh object it is compared
    // with, where the initial settings alone would wait for minutes.
    std::int64_t bound = 0;
    int gets = 1;
};

std::string plain(const Fixture& f, const char* path)
{
    return f.server.http_url(path);
}

const MoveCase move_cases[] = {
    {"header_lines", [](Curl& c, const Fixture&) { c.header("X-A", "1").header("X-A", "2").header("Accept", ""); },
     [](const Fixture& f) { return plain(f, "/"); }},
    {"header_map",
     [](Curl& c, const Fixture&) {
         c.header(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
     },
     [](const Fixture& f) { return plain(f, "/"); }},
    {"agent", [](Curl& c, const Fixture&) { c.useragent("mover/1.0"); },
     [](const Fixture& f) { return plain(f, "/"); }},
    {"timeout", [](Curl& c, const Fixture&) { c.timeout(200); }, [](const Fixture& f) { return plain(f, "/slow"); }},
    {"checks_off", [](Curl& c, const Fixture&) { c.sslvalidate(false); },
     [](const Fixture& f) { return f.server.https_url("/"); }},
    {"cafile", [](Curl& c, const Fixture& f) { c.cafile(f.ca.file()); },
     [](const Fixture& f) { return f.server.https_url("/"); }},
    {"capath", [](Curl& c, const Fixture& f) { c.capath(f.ca.hashed()); },
     [](const Fixture& f) { return f.server.https_url("/"); }},
    {"bodylimit", [](Curl& c, const Fixture&) { c.bodylimit(3); }, [](const Fixture& f) { return plain(f, "/"); }},
    {"redirects", [](Curl& c, const Fixture&) { c.followredirects(2); },
     [](const Fixture& f) { return plain(f, "/redirect"); }},
    {"connect_limit", [](Curl& c, const Fixture&) { c.connecttimeout(300); },
     [](const Fixture& f) { return "https://127.0.0.1:" + std::to_string(f.silent.port) + "/"; }, 1500},
    {"stall_limit", [](Curl& c, const Fixture&) { c.stalltimeout(300); },
     [](const Fixture& f) { return plain(f, "/half"); }, 1000},
    {"keepalive", [](Curl& c, const Fixture&) { c.keepalive(true); }, [](const Fixture& f) { return plain(f, "/"); }, 0,
     2},
    {"compressed", [](Curl& c, const Fixture&) { c.compressed(true); }, [](const Fixture& f) { return plain(f, "/"); }},
    {"refused_key", [](Curl& c, const Fixture&) { c.header("Bad Key", "x"); },
     [](const Fixture& f) { return plain(f, "/"); }},
    {"refused_agent", [](Curl& c, const Fixture&) { c.useragent("a\r\nX-Evil: 1"); },
     [](const Fixture& f) { return plain(f, "/"); }},
};

void PrintTo(const MoveCase& c, std::ostream* out)
{
    *out << c.name;
}

enum class How { construct, assign };

class Move : public ::testing::TestWithParam<std::tuple<MoveCase, How>> {};

TEST_P(Move, HandsEverySettingOverAndLeavesTheSourceAsNew)
{
    const auto& [c, how] = GetParam();
    Fixture f;
    const std::string url = c.url(f);

    Curl control;
    c.set(control, f);
    const std::string expected = outcome(control, f.server, url, c.gets);

    Curl source;
    c.set(source, f);
    std::string moved;
    if (how == How::construct) {
        Curl target(std::move(source));
        moved = outcome(target, f.server, url, c.gets);
    } else {
        // Settings of the target's own that the move must replace.
        Curl target;
        target.header("X-Old", "1").useragent("old").bodylimit(1).timeout(50).followredirects(0).keepalive(true);
        target = std::move(source);
        moved = outcome(target, f.server, url, c.gets);
    }
    EXPECT_EQ(moved, expected);

    Curl fresh;
    if (c.bound > 0) {
        fresh.timeout(c.bound);
        source.timeout(c.bound); // NOLINT(bugprone-use-after-move): the source must be as new
    }
    const std::string initial = outcome(fresh, f.server, url, c.gets);
    EXPECT_EQ(outcome(source, f.server, url, c.gets), initial); // NOLINT(bugprone-use-after-move)
    // The setting showed: the control differs from a fresh object.
    EXPECT_NE(expected, initial);
}

INSTANTIATE_TEST_SUITE_P(Settings, Move,
                         ::testing::Combine(::testing::ValuesIn(move_cases),
                                            ::testing::Values(How::construct, How::assign)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == How::construct ? "_construct" : "_assign");
                         });

// The results of the last get move with the object; the source's start
// over.
TEST(MoveResults, GoWithTheObject)
{
    TestServer server;
    server.route("/", Reply::status_with(404, "gone").with_header("X-R", "1"));
    Curl source;
    source.get(server.http_url("/"));
    source.rescode = CURLE_RECV_ERROR; // a value the move cannot make up
    source.errortext = "kept";
    const auto headers = source.responseheaders;
    ASSERT_FALSE(headers.empty());

    Curl target;
    target = std::move(source);
    EXPECT_EQ(target.rescode, CURLE_RECV_ERROR);
    EXPECT_EQ(target.httpstatus, 404);
    EXPECT_EQ(target.responseheaders, headers);
    EXPECT_EQ(target.errortext, "kept");
    EXPECT_EQ(target.lasturl, server.http_url("/"));
    EXPECT_EQ(source.rescode, CURLE_OK); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(source.httpstatus, 0);
    EXPECT_TRUE(source.responseheaders.empty());
    EXPECT_EQ(source.errortext, "");
    EXPECT_EQ(source.lasturl, "");
}

} // namespace
} // namespace tarsek::testbed
