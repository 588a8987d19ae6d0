// upload(): a file sent as a body, read as it goes out. What arrives, what
// fails before connecting, a file that shrinks under the client, a redirect
// that sends it again, and the stall limit against a server that stops
// reading and one that only reads slowly.
#include "client_test.hpp"
#include "helpers.hpp"
#include "sent_request.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// libcurl's upload buffer: what the client may have read of the file beyond
// what its socket took.
constexpr std::size_t client_buffer = std::size_t{64} << 10;

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.flush()) << path;
}

struct WholeRow {
    const char* name;
    std::optional<std::string> method; // nullopt: upload()'s default
    std::string type;
    std::size_t size;
};

void PrintTo(const WholeRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<WholeRow>& whole_rows()
{
    static const std::vector<WholeRow> rows = {
        {"default_method", std::nullopt, "", (std::size_t{3} << 20) + 17},
        {"PUT_typed", "PUT", "application/octet-stream", std::size_t{3} << 20},
        {"POST", "POST", "", (std::size_t{2} << 20) + 1},
        {"POST_typed", "POST", "text/x-data", std::size_t{2} << 20},
        {"empty_file", "PUT", "", 0},
        {"propfind", "propfind", "text/xml", 1000},
    };
    return rows;
}

class UploadWhole : public ::testing::TestWithParam<std::tuple<WholeRow, Scheme>> {};

TEST_P(UploadWhole, ArrivesByteForByteWithTheFileSize)
{
    const auto& [row, scheme] = GetParam();
    TestServer server;
    server.route("/up", Reply::status_with(201, "stored").with_header("X-Stored", "1"));
    const TempDir dir;
    const std::string file = dir.path() + "/data";
    const std::string bytes = pattern_body(row.size, 11);
    write_file(file, bytes);
    Curl client = client_for(scheme);
    const std::string url = server.url(scheme, "/up");
    const std::string got = row.method ? client.upload(url, file, *row.method, row.type) : client.upload(url, file);
    EXPECT_EQ(got, "stored");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.httpstatus, 201);
    EXPECT_EQ(client.responseheaders,
              (HeaderLines{{"X-Stored", "1"}, {"Content-Length", "6"}, {"Connection", "close"}}));
    EXPECT_EQ(client.lasturl, url);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    Sent want{row.method.value_or("PUT"), bytes};
    if (!row.type.empty()) {
        want.types = {row.type};
    }
    expect_sent(requests[0], want, row.name);
}

INSTANTIATE_TEST_SUITE_P(Table, UploadWhole, over_both_schemes(whole_rows()), RowAndSchemeName());

// A path this process cannot open for reading; empty when it has none (as
// root, permission bits do not stop it, but a write-only kernel file does).
std::string unreadable_path(const TempDir& dir)
{
    std::string path = "/proc/sys/vm/compact_memory";
    if (::geteuid() != 0) {
        path = dir.path() + "/unreadable";
        std::ofstream(path) << "secret";
        ::chmod(path.c_str(), 0);
    }
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return !fd.ok() && errno == EACCES ? path : std::string();
}

enum class Bad { missing, under_a_file, unreadable, directory, fifo, nul };

struct BadRow {
    const char* name;
    Bad bad;
};

void PrintTo(const BadRow& row, std::ostream* out)
{
    *out << row.name;
}

const std::vector<BadRow>& bad_rows()
{
    static const std::vector<BadRow> rows = {
        {"missing", Bad::missing},
        {"under_a_file", Bad::under_a_file},
        {"unreadable", Bad::unreadable},
        {"directory", Bad::directory},
        {"fifo", Bad::fifo},
        {"nul_in_path", Bad::nul},
    };
    return rows;
}

class UploadRefused : public ::testing::TestWithParam<std::tuple<BadRow, Scheme>> {};

TEST_P(UploadRefused, FailsBeforeConnecting)
{
    const auto& [row, scheme] = GetParam();
    const TempDir dir;
    const std::string file = dir.path() + "/file";
    write_file(file, "contents");
    std::string path;
    switch (row.bad) {
    case Bad::missing: path = dir.path() + "/missing"; break;
    case Bad::under_a_file: path = file + "/below"; break;
    case Bad::unreadable:
        path = unreadable_path(dir);
        if (path.empty()) {
            GTEST_SKIP() << "no file here that this process cannot open for reading";
        }
        break;
    case Bad::directory: path = dir.path(); break;
    case Bad::fifo:
        path = dir.path() + "/fifo";
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << errno_text(errno);
        break;
    case Bad::nul: path = file + std::string("\0/x", 3); break;
    }
    TestServer server;
    server.route("/up", Reply::ok("must not be reached"));
    Curl client = client_for(scheme);
    auto done = std::async(std::launch::async, [&] { return client.upload(server.url(scheme, "/up"), path); });
    if (done.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "upload() still waits at " << path;
        // A writer lets a blocked open of the FIFO return, so the test ends.
        const Fd writer(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(done.get(), "");
    const bool nul = row.bad == Bad::nul;
    EXPECT_EQ(client.rescode, nul ? CURLE_BAD_FUNCTION_ARGUMENT : CURLE_READ_ERROR);
    EXPECT_NE(client.errortext, "");
    if (!nul) {
        EXPECT_NE(client.errortext.find(path), std::string::npos) << client.errortext;
    }
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_EQ(server.connections(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Table, UploadRefused, over_both_schemes(bad_rows()), RowAndSchemeName());

// Opens the gate when it goes, so that a failed assertion never leaves the
// client blocked at it.
struct OpenAtExit {
    explicit OpenAtExit(std::shared_ptr<Gate> which) : gate(std::move(which)) {}
    std::shared_ptr<Gate> gate;
    OpenAtExit(const OpenAtExit&) = delete;
    OpenAtExit& operator=(const OpenAtExit&) = delete;
    ~OpenAtExit() { gate->open(); }
};

// A server with a small receive buffer, so that its pauses reach the client.
TestServer::Options paced_options()
{
    TestServer::Options options;
    options.receive_buffer = 4096;
    return options;
}

constexpr std::size_t pause_at = std::size_t{64} << 10;

// Larger than what can be on its way while the server pauses: the client is
// sure to be blocked long before the end of the file.
std::size_t blocking_size(const TestServer& server)
{
    return pause_at + server.in_flight_bound() + client_buffer + (std::size_t{1} << 20);
}

class UploadPaced : public ::testing::TestWithParam<Scheme> {};

// An upload of a file too large to get past the server's pause, started on
// a thread of its own and held there: once its body has reached the gate,
// the test changes the file behind the client's back, then opens it.
struct HeldUpload {
    HeldUpload(Scheme scheme, const char* name)
    {
        server.route("/up", Reply::ok("stored").with_body_gate(pause_at, gate));
        size = blocking_size(server);
        write_file(file = dir.path() + "/" + name, pattern_body(size));
        client = client_for(scheme);
        done =
            std::async(std::launch::async, [this, scheme] { return client.upload(server.url(scheme, "/up"), file); });
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    TestServer server{paced_options()};
    const TempDir dir;
    std::string file;
    std::size_t size = 0;
    Curl client;
    std::future<std::string> done;
    const OpenAtExit opener{gate}; // goes first, so that `done` never waits at a closed gate
};

// The server holds its reading until the file has been cut short behind the
// client's back: the client must notice, not announce success.
TEST_P(UploadPaced, FileThatShrinksFails)
{
    HeldUpload up(GetParam(), "shrinking");
    ASSERT_TRUE(up.gate->await_reached(30s)) << "the body never reached the gate";
    std::filesystem::resize_file(up.file, pause_at);
    up.gate->open();

    EXPECT_EQ(up.done.get(), "");
    EXPECT_EQ(up.client.rescode, CURLE_READ_ERROR);
    EXPECT_NE(up.client.errortext.find("shrank"), std::string::npos) << up.client.errortext;
    EXPECT_NE(up.client.errortext.find(up.file), std::string::npos) << up.client.errortext;
    EXPECT_EQ(up.client.httpstatus, 0);
    ASSERT_TRUE(up.server.await_requests(1, 30s));
    EXPECT_LT(up.server.requests().at(0).body_size, up.size) << "the whole announced length went out";
}

// A file rewritten in place while it goes out, at the same size, could send
// old bytes and new: its modification time tells, and the upload fails.
TEST_P(UploadPaced, FileRewrittenAtTheSameSizeFails)
{
    HeldUpload up(GetParam(), "rewritten");
    ASSERT_TRUE(up.gate->await_reached(30s)) << "the body never reached the gate";
    {
        // In place: the same file, the same size, other bytes.
        std::fstream out(up.file, std::ios::in | std::ios::out | std::ios::binary);
        const std::string other = pattern_body(up.size, 7);
        out.write(other.data(), static_cast<std::streamsize>(other.size()));
        ASSERT_TRUE(out.flush());
    }
    up.gate->open();

    up.done.get(); // the answer, if one came, is what arrived
    EXPECT_EQ(up.client.rescode, CURLE_READ_ERROR) << up.client.errortext;
    EXPECT_EQ(up.client.errortext, up.file + " changed while it was sent");
}

// A server that takes the first 64 KiB of the body and then no more: no byte
// moves, and the stall limit ends the upload. timeout() only keeps a broken
// limit from hanging the test.
TEST_P(UploadPaced, StoppedReaderEndsAtTheStallLimit)
{
    const Scheme scheme = GetParam();
    TestServer server(paced_options());
    server.route("/up", Reply::ok("never").with_body_stop(pause_at));
    const TempDir dir;
    const std::string file = dir.path() + "/data";
    write_file(file, pattern_body(blocking_size(server)));
    Curl client = client_for(scheme);
    client.stalltimeout(500).timeout(30000);
    const auto start = Clock::now();
    EXPECT_EQ(client.upload(server.url(scheme, "/up"), file), "");
    const auto took = Clock::now() - start;
    EXPECT_EQ(client.rescode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(client.errortext, "no data moved for 500 ms");
    EXPECT_GE(took, 500ms);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body_size, pause_at);
}

INSTANTIATE_TEST_SUITE_P(BothSchemes, UploadPaced, ::testing::Values(Scheme::http, Scheme::https),
                         ::testing::PrintToStringParamName());

// A server that keeps reading, slowly: the upload as a whole outlasts the
// stall limit, but bytes keep moving, so it completes. Once the client has
// handed over its last byte, what sits in the sockets' buffers (up to 4 MiB
// in the client's, as Linux sizes it on loopback) still drains at the
// server's pace with nothing moving on the client's side; the body is large
// enough, and the pace fast enough, for that to take well under the limit
// while the whole takes well over it. Plain http only: over TLS the server
// reads a record at a time, and the limit counts the same bytes either way.
TEST(UploadSlowReader, CompletesPastTheStallLimit)
{
    TestServer::Options options;
    options.receive_buffer = 256 << 10;
    TestServer server(options);
    server.route("/up", Reply::ok("stored").with_slow_body(64 << 10, 8ms));
    const TempDir dir;
    const std::string file = dir.path() + "/data";
    const std::string bytes = pattern_body(std::size_t{16} << 20, 3);
    write_file(file, bytes);
    constexpr std::int64_t stall_ms = 1000;
    Curl client;
    client.stalltimeout(stall_ms);
    const auto start = Clock::now();
    EXPECT_EQ(client.upload(server.http_url("/up"), file, "POST"), "stored");
    const auto took = Clock::now() - start;
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_GT(took, std::chrono::milliseconds(stall_ms)) << "the upload did not outlast the limit";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    expect_sent(requests[0], {"POST", bytes}, "slowly read");
}

struct ResendRow {
    const char* name;
    int status;
};

void PrintTo(const ResendRow& row, std::ostream* out)
{
    *out << row.name;
}

class UploadRedirect : public ::testing::TestWithParam<std::tuple<ResendRow, Scheme>> {};

TEST_P(UploadRedirect, SendsTheFileAgainWhole)
{
    const auto& [row, scheme] = GetParam();
    TestServer server;
    server.route("/up", Reply::redirect("/final", "moved", row.status));
    server.route("/final", Reply::ok("stored"));
    const TempDir dir;
    const std::string file = dir.path() + "/data";
    const std::string bytes = pattern_body((std::size_t{1} << 20) + 3, 2);
    write_file(file, bytes);
    Curl client = client_for(scheme);
    client.followredirects(1);
    EXPECT_EQ(client.upload(server.url(scheme, "/up"), file, "PUT", "text/x-file"), "stored");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.lasturl, server.url(scheme, "/final"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    expect_sent(requests[0], {"PUT", bytes, {"text/x-file"}}, "first hop");
    EXPECT_EQ(requests[1].target, "/final");
    expect_sent(requests[1], {"PUT", bytes, {"text/x-file"}}, "second hop");
}

// The file grows while the first hop reads it: that hop gets exactly the
// size announced, and the resend is refused since the file is no longer
// the one announced.
TEST_P(UploadRedirect, FileThatChangedSizeIsNotSentAgain)
{
    const auto& [row, scheme] = GetParam();
    auto gate = std::make_shared<Gate>();
    TestServer server;
    server.route("/up", Reply::redirect("/final", "moved", row.status).with_body_gate(1000, gate));
    server.route("/final", Reply::ok("stored"));
    const TempDir dir;
    const std::string file = dir.path() + "/data";
    const std::string bytes = pattern_body(200000, 4);
    write_file(file, bytes);
    Curl client = client_for(scheme);
    client.followredirects(1);
    auto done = std::async(std::launch::async, [&] { return client.upload(server.url(scheme, "/up"), file); });
    const OpenAtExit opener{gate};
    ASSERT_TRUE(gate->await_reached(30s)) << "the body never reached the gate";
    std::ofstream(file, std::ios::binary | std::ios::app) << "appended";
    gate->open();

    EXPECT_EQ(done.get(), "");
    EXPECT_EQ(client.rescode, CURLE_READ_ERROR);
    EXPECT_NE(client.errortext.find(file), std::string::npos) << client.errortext;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U) << "the second hop went out";
    expect_sent(requests[0], {"PUT", bytes}, "first hop");
}

INSTANTIATE_TEST_SUITE_P(Table, UploadRedirect, over_both_schemes(std::vector<ResendRow>{{"307", 307}, {"308", 308}}),
                         RowAndSchemeName());

} // namespace
} // namespace tarsek::testbed
