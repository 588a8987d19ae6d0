// Moving a client hands every setting, result and the kept connection over
// and leaves the source as a new object. Each row gives the source one
// setting, moves it (by construction, or by assignment over an object set
// up otherwise) and judges on the wire: the moved-to object must do what a
// control object set the same way does, and the source, used again, what a
// fresh object does.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "encoding.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

// The limits the time rows set, and how long the answers they end wait:
// long enough past each limit that only a limit ends them first, even
// under valgrind. A stall is noticed up to about a second late.
constexpr std::int64_t limit_ms = 500;
constexpr auto late = 2500ms;
constexpr auto stalled_for = 4000ms;

// A port that takes connections (into the kernel's backlog) and never says
// a word, so that a TLS handshake with it waits. After `patience` it
// closes, which resets what waits there: a client without a connect limit
// ends too, only later.
class SilentPeer {
public:
    explicit SilentPeer(std::chrono::milliseconds patience)
        : closer_([this, patience] {
              std::unique_lock lock(mutex_);
              done_changed_.wait_for(lock, patience, [this] { return done_; });
              socket_.fd.reset();
          })
    {
    }
    ~SilentPeer()
    {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        closer_.join();
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::string url() const { return "https://127.0.0.1:" + std::to_string(socket_.port) + "/"; }

private:
    LoopbackSocket socket_ = loopback_socket();
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::thread closer_; // last, so that it starts with the rest in place
};

// Everything a caller and the server could see of a probe's requests.
struct Outcome {
    std::vector<std::string> requests; // each request head, as the server got it
    std::size_t connections = 0;
    CURLcode rescode = CURLE_OK;
    long httpstatus = 0;
    std::string body;
    HeaderLines responseheaders;
    // errortext up to its first colon: what follows is libcurl's account,
    // with times in it. The client's own words come first.
    std::string errortext;
    std::string lasturl;

    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out)
{
    *out << "\n  rescode " << o.rescode << ", status " << o.httpstatus << ", body " << ::testing::PrintToString(o.body)
         << ", errortext " << ::testing::PrintToString(o.errortext) << ", lasturl " << o.lasturl << ", "
         << o.connections << " connections, " << o.responseheaders.size() << " header lines, requests:";
    for (const std::string& raw : o.requests) {
        *out << "\n    " << ::testing::PrintToString(raw);
    }
}

// What a row's probe asks for.
enum class Probe {
    plain,      // one get over http
    https,      // one get over https, with whatever checks the object makes
    late,       // an answer that comes after `late`
    stalled,    // nothing moves for `stalled_for`, then the answer
    redirected, // a 302 to "/"
    twice,      // two gets over http, with keep-alive on the server
    silent,     // https to a peer that never answers the handshake
    encoded,    // a gzip body with its Content-Encoding
};

class Env {
public:
    Env()
    {
        server.route("/", Reply::ok("the body, long enough to pass a small limit"));
        server.route("/late", Reply::ok("late").with_delay(late));
        server.route("/stalled", Reply::ok("stalled").with_delay(stalled_for));
        server.route("/moved", Reply::redirect("/", "moving on"));
        server.route("/gzip",
                     Reply::ok(encode("decoded body", Encoding::gzip)).with_header("Content-Encoding", "gzip"));
    }

    Outcome run(Probe probe, Curl& client)
    {
        server.clear_records();
        Outcome seen;
        switch (probe) {
        case Probe::plain: seen.body = client.get(server.http_url("/")); break;
        case Probe::https: seen.body = client.get(server.https_url("/")); break;
        case Probe::late: seen.body = client.get(server.http_url("/late")); break;
        case Probe::stalled: seen.body = client.get(server.http_url("/stalled")); break;
        case Probe::redirected: seen.body = client.get(server.http_url("/moved")); break;
        case Probe::twice:
            seen.body = client.get(server.http_url("/"));
            seen.body += client.get(server.http_url("/"));
            break;
        case Probe::silent: {
            const SilentPeer peer(late);
            seen.body = client.get(peer.url());
            // Its port is new each time.
            seen.lasturl = client.lasturl.empty() ? "" : "the silent peer";
            break;
        }
        case Probe::encoded: seen.body = client.get(server.http_url("/gzip")); break;
        }
        // A request a limit cut short may reach the record only after the
        // client gave up (the server runs under valgrind too): wait for it
        // here, so that it counts for this probe and no later one.
        if (client.rescode == CURLE_OPERATION_TIMEDOUT && probe != Probe::silent) {
            server.await_requests(1, 10s);
        }
        // Connections counted by the requests that came over them: a
        // connection left over from an earlier probe may be accepted late,
        // under valgrind say, and must not count here.
        std::set<std::size_t> connections;
        for (const Request& request : server.requests()) {
            seen.requests.push_back(request.raw);
            connections.insert(request.connection);
        }
        seen.connections = connections.size();
        seen.rescode = client.rescode;
        seen.httpstatus = client.httpstatus;
        seen.responseheaders = client.responseheaders;
        seen.errortext = client.errortext.substr(0, client.errortext.find(':'));
        if (probe != Probe::silent) {
            seen.lasturl = client.lasturl;
        }
        return seen;
    }

    static TestServer::Options keep_alive()
    {
        TestServer::Options options;
        options.keep_alive = true;
        return options;
    }

    TestServer server{keep_alive()};
    CaFiles files{test_ca()};
};

struct MoveRow {
    const char* name;
    void (*setup)(Curl& client, Env& env);
    Probe probe;
};

// Rows print as their names in test output.
void PrintTo(const MoveRow& row, std::ostream* out)
{
    *out << row.name;
}

enum class How { construct, assign };

void PrintTo(How how, std::ostream* out)
{
    *out << (how == How::construct ? "construct" : "assign");
}

// The object assigned over: a kept connection, then some of every kind of
// setting, none a row's. The connection is opened first, so that no limit
// of these can cut its request short and leave it to reach the server's
// record during a later probe (under valgrind, say).
void set_up_otherwise(Curl& client, Env& env)
{
    client.keepalive(true);
    client.get(env.server.http_url("/"));
    client.header("X-Gone", "1").useragent("gone/0").timeout(50).bodylimit(2).followredirects(4).compressed(true);
}

class Move : public ::testing::TestWithParam<std::tuple<MoveRow, How>> {
protected:
    Env env;
};

TEST_P(Move, HandsOver)
{
    const auto& [row, how] = GetParam();
    Curl source;
    row.setup(source, env);
    std::optional<Curl> target;
    if (how == How::construct) {
        target.emplace(std::move(source));
    } else {
        set_up_otherwise(target.emplace(), env);
        *target = std::move(source);
    }
    const Outcome moved = env.run(row.probe, *target);

    Curl control;
    row.setup(control, env);
    const Outcome expected = env.run(row.probe, control);
    Curl fresh;
    const Outcome initial = env.run(row.probe, fresh);
    ASSERT_NE(expected, initial) << "the probe does not show the setting";
    EXPECT_EQ(moved, expected) << "the moved-to object does not do what its source would have";

    // The source, used again, is a new object: it sends the initial
    // request, and what it is given from now on is its own alone.
    // NOLINTNEXTLINE(bugprone-use-after-move): a moved-from client is a new one
    EXPECT_EQ(env.run(row.probe, source), initial) << "the source kept something";
    Curl plain;
    EXPECT_EQ(env.run(Probe::plain, source), env.run(Probe::plain, plain));
    const Outcome before = env.run(Probe::plain, *target);
    source.header("X-After", "1");
    plain.header("X-After", "1");
    EXPECT_EQ(env.run(Probe::plain, source), env.run(Probe::plain, plain));
    EXPECT_EQ(env.run(Probe::plain, *target), before) << "a line given to the source reached the moved-to object";
}

const std::vector<MoveRow>& move_rows()
{
    static const std::vector<MoveRow> rows = {
        {"header_lines", [](Curl& c, Env&) { c.header("X-Moved", "1").header("X-Moved", "2").header("Accept", ""); },
         Probe::plain},
        {"header_map",
         [](Curl& c, Env&) {
             c.header(std::map<std::string, std::string>{{"X-B", "2"}, {"X-A", "1"}});
         },
         Probe::plain},
        {"useragent", [](Curl& c, Env&) { c.useragent("mover/1.0"); }, Probe::plain},
        {"timeout", [](Curl& c, Env&) { c.timeout(limit_ms); }, Probe::late},
        {"sslvalidate", [](Curl& c, Env&) { c.sslvalidate(false); }, Probe::https},
        {"cafile", [](Curl& c, Env& env) { c.cafile(env.files.file()); }, Probe::https},
        {"capath", [](Curl& c, Env& env) { c.capath(env.files.hashed()); }, Probe::https},
        {"bodylimit", [](Curl& c, Env&) { c.bodylimit(16); }, Probe::plain},
        {"followredirects", [](Curl& c, Env&) { c.followredirects(1); }, Probe::redirected},
        // With a connection already open in the kept handle, which must go
        // over with it.
        {"keepalive",
         [](Curl& c, Env& env) {
             c.keepalive(true);
             c.get(env.server.http_url("/"));
         },
         Probe::twice},
        {"connecttimeout", [](Curl& c, Env&) { c.connecttimeout(limit_ms); }, Probe::silent},
        {"stalltimeout", [](Curl& c, Env&) { c.stalltimeout(limit_ms); }, Probe::stalled},
        {"compressed", [](Curl& c, Env&) { c.compressed(true); }, Probe::encoded},
        // Refused settings fail every request of the object they move to.
        {"bad_header_key", [](Curl& c, Env&) { c.header("X Bad", "v"); }, Probe::plain},
        {"agent_with_cr", [](Curl& c, Env&) { c.useragent("agent\rX-Injected: 1"); }, Probe::plain},
    };
    return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Move, ::testing::Combine(::testing::ValuesIn(move_rows()), ::testing::Values(How::construct, How::assign)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + ::testing::PrintToString(std::get<1>(info.param));
    });

// The fields of the last request, all of them set at once by a cut body.
struct Results {
    CURLcode rescode;
    long httpstatus;
    HeaderLines responseheaders;
    std::string errortext;
    std::string lasturl;
    std::string body;
    std::int64_t bodybytes;
    long attempts;

    explicit Results(const Curl& client)
        : rescode(client.rescode), httpstatus(client.httpstatus), responseheaders(client.responseheaders),
          errortext(client.errortext), lasturl(client.lasturl), body(client.body), bodybytes(client.bodybytes),
          attempts(client.attempts)
    {
    }
    bool operator==(const Results&) const = default;
};

void expect_empty(const Curl& client, const char* what)
{
    EXPECT_EQ(client.rescode, CURLE_OK) << what;
    EXPECT_EQ(client.httpstatus, 0) << what;
    EXPECT_TRUE(client.responseheaders.empty()) << what;
    EXPECT_EQ(client.errortext, "") << what;
    EXPECT_EQ(client.lasturl, "") << what;
    EXPECT_EQ(client.body, "") << what;
    EXPECT_EQ(client.bodybytes, 0) << what;
    EXPECT_EQ(client.attempts, 0) << what;
}

TEST(MoveResults, GoOverAndTheSourceIsLeftEmpty)
{
    Env env;
    env.server.route("/cut", Reply::truncated("a body cut short", 5));
    Curl source;
    source.get(env.server.http_url("/cut"));
    ASSERT_EQ(source.rescode, CURLE_PARTIAL_FILE);
    ASSERT_EQ(source.httpstatus, 200);
    ASSERT_FALSE(source.responseheaders.empty());
    ASSERT_NE(source.errortext, "");
    ASSERT_EQ(source.lasturl, env.server.http_url("/cut"));
    ASSERT_EQ(source.body, "a bod");
    ASSERT_EQ(source.bodybytes, 5);
    ASSERT_EQ(source.attempts, 1);
    const Results before(source);

    Curl constructed(std::move(source));
    EXPECT_TRUE(Results(constructed) == before);
    expect_empty(source, "source of the construction"); // NOLINT(bugprone-use-after-move)

    Curl assigned;
    assigned.get(env.server.http_url("/nowhere"));
    ASSERT_EQ(assigned.httpstatus, 404);
    assigned = std::move(constructed);
    EXPECT_TRUE(Results(assigned) == before);
    expect_empty(constructed, "source of the assignment"); // NOLINT(bugprone-use-after-move)
}

} // namespace
} // namespace tarsek::testbed
