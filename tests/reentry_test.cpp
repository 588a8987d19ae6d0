// A client used from inside its own running request (a stream sink that
// calls back into it, a batch's done() for another client's request): each
// operation then fails at once and touches nothing of the running request,
// a move to or from the running client does nothing, and a setting that
// would free what libcurl still reads waits for the request's end.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

const std::string big = pattern_body(4 << 20, 9);
const char* const refusal = "a request is already running on this client";

struct InnerRow {
    const char* name;
    // Calls one operation on `client`; returns what it returned, as text.
    std::string (*call)(Curl& client, const std::string& url, const std::string& file);
};

void PrintTo(const InnerRow& row, std::ostream* out)
{
    *out << row.name;
}

const InnerRow inner_rows[] = {
    {"get", [](Curl& c, const std::string& url, const std::string&) { return c.get(url); }},
    {"stream", [](Curl& c, const std::string& url,
                  const std::string&) { return std::to_string(c.stream(url, [](std::string_view) { return true; })); }},
    {"download", [](Curl& c, const std::string& url,
                    const std::string& file) { return std::to_string(c.download(url, file + ".down")); }},
    {"post", [](Curl& c, const std::string& url, const std::string&) { return c.post(url, "inner"); }},
    {"head", [](Curl& c, const std::string& url, const std::string&) { return c.head(url); }},
    {"request", [](Curl& c, const std::string& url, const std::string&) { return c.request("DELETE", url); }},
    {"upload", [](Curl& c, const std::string& url, const std::string& file) { return c.upload(url, file); }},
};

class Reentry : public ::testing::TestWithParam<std::tuple<InnerRow, bool>> {};

// From a stream sink, with keepalive on and off: the inner call fails at
// once and leaves the outer stream to end as it would have, whole, with
// nothing printed on standard output.
TEST_P(Reentry, AnOperationInsideARunningRequestFailsAtOnce)
{
    const auto& [row, kept] = GetParam();
    TestServer server;
    server.route("/big", Reply::ok(big).with_chunks_of(64 << 10));
    server.route("/inner", Reply::ok("inner answer"));
    const TempDir dir;
    const std::string file = dir.path() + "/file";
    write_file(file, "upload body");
    Curl client;
    client.keepalive(kept);
    std::string streamed;
    std::string inner_result = "not called";
    CURLcode inner_code = CURLE_OK;
    std::string inner_text;
    ::testing::internal::CaptureStdout();
    const std::int64_t returned = client.stream(server.http_url("/big"), [&](std::string_view chunk) {
        if (inner_result == "not called") {
            inner_result = row.call(client, server.http_url("/inner"), file);
            inner_code = client.rescode;
            inner_text = client.errortext;
        }
        streamed.append(chunk);
        return true;
    });
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(inner_result.empty() || inner_result == "0") << inner_result;
    EXPECT_EQ(inner_code, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(inner_text, refusal);
    EXPECT_EQ(printed.size(), 0U) << "bytes reached standard output";
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(returned, static_cast<std::int64_t>(big.size()));
    EXPECT_TRUE(streamed == big) << streamed.size() << " bytes streamed";
    EXPECT_EQ(server.request_count(), 1U) << "the inner request went out";

    // The client is ready for its next request.
    EXPECT_EQ(client.get(server.http_url("/inner")), "inner answer");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
}

INSTANTIATE_TEST_SUITE_P(Table, Reentry, ::testing::Combine(::testing::ValuesIn(inner_rows), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_kept" : "_fresh");
                         });

// From the progress function of a download and of an upload, which have no
// sink of the caller's: the inner get fails at once, the file lands whole,
// and the upload arrives whole.
TEST(ReentryProgress, AGetFromADownloadOrAnUploadFailsAtOnce)
{
    TestServer server;
    server.route("/big", Reply::ok(big).with_chunks_of(64 << 10));
    server.route("/inner", Reply::ok("inner answer"));
    server.route("/up", Reply::ok("ok"));
    const TempDir dir;
    const std::string source = dir.path() + "/source";
    write_file(source, big);
    for (const bool kept : {false, true}) {
        for (const bool upload : {false, true}) {
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + (kept ? ", kept" : ", fresh"));
            server.clear_records();
            Curl client;
            client.keepalive(kept);
            std::string inner = "not called";
            CURLcode inner_code = CURLE_OK;
            std::string inner_text;
            client.progress([&](const Progress&) {
                if (inner == "not called") {
                    inner = client.get(server.http_url("/inner"));
                    inner_code = client.rescode;
                    inner_text = client.errortext;
                }
                return true;
            });
            ::testing::internal::CaptureStdout();
            const std::string target = dir.path() + "/target";
            if (upload) {
                client.upload(server.http_url("/up"), source);
            } else {
                client.download(server.http_url("/big"), target);
            }
            const std::string printed = ::testing::internal::GetCapturedStdout();

            EXPECT_EQ(inner, "");
            EXPECT_EQ(inner_code, CURLE_BAD_FUNCTION_ARGUMENT);
            EXPECT_EQ(inner_text, refusal);
            EXPECT_EQ(printed.size(), 0U) << "bytes reached standard output";
            EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
            EXPECT_EQ(client.httpstatus, 200);
            EXPECT_EQ(client.bodybytes, static_cast<std::int64_t>(upload ? 2 : big.size()));
            if (upload) {
                const auto requests = server.requests();
                ASSERT_EQ(requests.size(), 1U) << "the inner request went out";
                EXPECT_EQ(requests[0].body_size, big.size());
            } else {
                EXPECT_EQ(server.request_count(), 1U) << "the inner request went out";
                EXPECT_TRUE(read_file(target) == big);
            }
        }
    }
}

// A move out of, or into, a client whose request runs does nothing: the
// request goes on, and both objects stay as they were.
TEST(ReentryMove, AMoveToOrFromARunningClientDoesNothing)
{
    TestServer server;
    server.route("/big", Reply::ok(big).with_chunks_of(64 << 10));
    for (const bool out : {true, false}) {
        SCOPED_TRACE(out ? "moved out" : "moved in");
        Curl client;
        client.keepalive(true).useragent("running");
        Curl other;
        other.useragent("other");
        std::string streamed;
        bool moved = false;
        client.stream(server.http_url("/big"), [&](std::string_view chunk) {
            if (!moved) {
                moved = true;
                if (out) {
                    other = std::move(client);
                } else {
                    client = std::move(other);
                }
            }
            streamed.append(chunk);
            return true;
        });
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_TRUE(streamed == big) << streamed.size() << " bytes streamed";
        server.clear_records();
        client.get(server.http_url("/big"));
        other.get(server.http_url("/big"));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].header_values("User-Agent"), std::vector<std::string>{"running"});
        EXPECT_EQ(requests[1].header_values("User-Agent"), std::vector<std::string>{"other"});
    }
}

// Settings changed from inside the running request take effect at the next
// one; the lines and the kept handle libcurl still uses stay until then.
TEST(ReentrySettings, DroppedLinesAndHandleWaitForTheRequestsEnd)
{
    TestServer server;
    server.route("/big", Reply::ok(big).with_chunks_of(64 << 10));
    server.route("/", Reply::ok("next"));
    Curl client;
    client.keepalive(true).header("X-First", "1");
    bool changed = false;
    client.stream(server.http_url("/big"), [&](std::string_view) {
        if (!changed) {
            changed = true;
            client.clearheader().header("X-Second", "2").clearheader().header("X-Third", "3").keepalive(false);
        }
        return true;
    });
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.get(server.http_url("/")), "next");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].header_values("X-First"), std::vector<std::string>{"1"});
    EXPECT_EQ(requests[1].header_values("X-First"), std::vector<std::string>{});
    EXPECT_EQ(requests[1].header_values("X-Third"), std::vector<std::string>{"3"});
    EXPECT_EQ(server.connections(), 2U) << "the kept handle outlived keepalive(false)";
}

// A batch's done() for one client may not start a request on another that
// is running in the same batch: that call fails at once, and the running
// request ends as it would have.
TEST(ReentryBatch, DoneCannotRunARequestOnAClientThatIsRunning)
{
    TestServer server;
    server.route("/quick", Reply::ok("quick"));
    server.route("/slow", Reply::ok(big).with_delay(300ms));
    Curl quick;
    Curl slow;
    Batch batch;
    batch.get(quick, server.http_url("/quick")).get(slow, server.http_url("/slow"));
    std::string inner = "not called";
    CURLcode inner_code = CURLE_OK;
    batch.run([&](Curl& client) {
        if (&client == &quick) {
            ASSERT_TRUE(server.await_requests(2, 10s));
            inner = slow.get(server.http_url("/quick"));
            inner_code = slow.rescode;
        }
    });
    EXPECT_EQ(inner, "");
    EXPECT_EQ(inner_code, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(slow.rescode, CURLE_OK) << slow.errortext;
    EXPECT_TRUE(slow.body == big) << slow.body.size() << " bytes";
    EXPECT_EQ(server.request_count(), 2U);
}

} // namespace
} // namespace tarsek::testbed
