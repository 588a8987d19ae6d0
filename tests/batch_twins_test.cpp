// Every operation queued on a batch against its blocking twin: one table of
// operations and of the ways a request goes (success, a refused setting, a
// failed TLS check, a time limit, a followed redirect, a 307 resend, the body
// limit). The batch's client must end with the same fields, codes and error
// text, and the server must have received the same bytes.
#include "client_test.hpp"
#include "helpers.hpp"
#include "sent_request.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

using namespace std::chrono_literals;

// A new value needs a row in op_rows and a case in both blocking() and batched(), with the same
// arguments in each; neither switch has a default that would run something in its place.
enum class Op { get, stream, download, post, put, patch, head, request, upload };
// Each way is made in up to two places, the address from url() and the client's setting from
// client(), and the switch that ends the test checks that it really happened. success,
// refused_setting and bodylimit have no case in url() and so share "/" over https.
enum class Way { success, refused_setting, tls_failure, timeout, redirect, resend_307, bodylimit };

struct OpRow {
    const char* name;
    Op op;
};
struct WayRow {
    const char* name;
    Way way;
};

// The names end up in the test names, so they must be unique within the table and hold only
// letters, digits and underscores.
const OpRow op_rows[] = {
    {"get", Op::get},     {"stream", Op::stream}, {"download", Op::download}, {"post", Op::post},     {"put", Op::put},
    {"patch", Op::patch}, {"head", Op::head},     {"request", Op::request},   {"upload", Op::upload},
};
const WayRow way_rows[] = {
    {"success", Way::success},         {"refused_setting", Way::refused_setting},
    {"tls_failure", Way::tls_failure}, {"timeout", Way::timeout},
    {"redirect", Way::redirect},       {"resend_307", Way::resend_307},
    {"bodylimit", Way::bodylimit},
};

// GoogleTest finds this overload by the argument's type; without it a failing test would show the
// row as raw bytes.
void PrintTo(const OpRow& row, std::ostream* out)
{
    *out << row.name;
}
void PrintTo(const WayRow& row, std::ostream* out)
{
    *out << row.name;
}

// At 5000 bytes the answer is far over the bodylimit row's 100, so an operation that receives it
// must hit the limit.
const std::string answer = pattern_body(5000, 3);
const std::string sent_body = pattern_body(3000, 5);

// What one client ended with, and what it returned or wrote.
struct Outcome {
    CURLcode rescode = CURLE_OK;
    long httpstatus = 0;
    HeaderLines responseheaders;
    std::string errortext;
    std::string lasturl;
    std::string body;
    std::int64_t bodybytes = 0;
    std::string streamed; // what a stream sink received, or the file a download wrote
};

// GoogleTest makes a new fixture for each pair of rows, so both servers, the directory and the
// request records start fresh.
class Twins : public ::testing::TestWithParam<std::tuple<OpRow, WayRow>> {
protected:
    void SetUp() override
    {
        // Only `server` gets routes: `stranger` is there for its self-signed certificate, and the
        // handshake with it is meant to fail before a request is sent.
        server.route("/", Reply::ok(answer));
        // Ten seconds against the timeout row's limit of 1000 ms, so the limit always comes first.
        server.route("/slow", Reply::ok(answer).with_delay(10s));
        server.route("/go", Reply::redirect("/", "moved"));
        // A 307 keeps the method and the body, so the operations that send one must send it a
        // second time, an upload from its file included.
        server.route("/again", Reply::redirect("/", "moved again", 307));
        write_file(upload_path, sent_body);
    }

    // Where the row's request goes.
    std::string url() const
    {
        switch (std::get<1>(GetParam()).way) {
        case Way::tls_failure: return stranger.https_url("/");
        // Plain http and a limit with room for valgrind on a busy machine,
        // so that both twins' requests are surely on the wire when the
        // limit ends them.
        case Way::timeout: return server.http_url("/slow");
        case Way::redirect: return server.https_url("/go");
        case Way::resend_307: return server.https_url("/again");
        default: return server.https_url("/");
        }
    }

    // A client set up for the row.
    Curl client() const
    {
        Curl client;
        // The checks are on in the tls_failure row alone, where the certificate must be refused;
        // elsewhere they are off, so that the row's own way decides the result.
        client.sslvalidate(std::get<1>(GetParam()).way == Way::tls_failure);
        switch (std::get<1>(GetParam()).way) {
        // The space makes the header name invalid; the test expects this to surface as
        // CURLE_BAD_FUNCTION_ARGUMENT.
        case Way::refused_setting: client.header("Bad Key", "value"); break;
        case Way::timeout: client.timeout(1000); break;
        case Way::redirect:
        case Way::resend_307: client.followredirects(3); break;
        case Way::bodylimit: client.bodylimit(100); break;
        default: break;
        }
        // Each twin calls this for a client of its own, so nothing left in the first can colour
        // the second's result.
        return client;
    }

    static Outcome outcome_of(const Curl& client, std::string streamed)
    {
        // The values are matched to Outcome's fields by position, so the two orders must change
        // together.
        return {client.rescode, client.httpstatus, client.responseheaders, client.errortext,
                client.lasturl, client.body,       client.bodybytes,       std::move(streamed)};
    }

    // The row's operation, blocking.
    Outcome blocking(const std::string& path)
    {
        Curl c = client();
        const std::string to = url();
        std::string streamed;
        const auto sink = [&streamed](std::string_view chunk) {
            streamed.append(chunk);
            return true;
        };
        // Stays -1 for the operations whose result is not taken here; only stream and download set
        // it, and the check below is skipped while it is negative.
        std::int64_t returned = -1;
        switch (std::get<0>(GetParam()).op) {
        case Op::get: c.get(to); break;
        case Op::stream: returned = c.stream(to, sink); break;
        case Op::download: returned = c.download(to, path); break;
        case Op::post: c.post(to, sent_body, "text/plain"); break;
        case Op::put: c.put(to, sent_body); break;
        case Op::patch: c.patch(to, sent_body, "application/json"); break;
        case Op::head: c.head(to); break;
        case Op::request: c.request("DELETE", to, sent_body); break;
        case Op::upload: c.upload(to, upload_path, "PUT", "application/octet-stream"); break;
        }
        if (returned >= 0) {
            EXPECT_EQ(returned, c.bodybytes) << "bodybytes is what the operation returned";
        }
        // A download's bytes are in its file, not in `streamed`. A file that was never written
        // counts as empty, so a failed download still gives an outcome to compare.
        return outcome_of(c, std::get<0>(GetParam()).op == Op::download ? read_file(path).value_or("") : streamed);
    }

    // The same operation, queued on a batch.
    Outcome batched(const std::string& path)
    {
        Curl c = client();
        const std::string to = url();
        std::string streamed;
        const auto sink = [&streamed](std::string_view chunk) {
            streamed.append(chunk);
            return true;
        };
        // Declared after the client and the string the sink appends to, so the batch is destroyed
        // first, while both still exist.
        Batch batch;
        switch (std::get<0>(GetParam()).op) {
        case Op::get: batch.get(c, to); break;
        case Op::stream: batch.stream(c, to, sink); break;
        case Op::download: batch.download(c, to, path); break;
        case Op::post: batch.post(c, to, sent_body, "text/plain"); break;
        case Op::put: batch.put(c, to, sent_body); break;
        case Op::patch: batch.patch(c, to, sent_body, "application/json"); break;
        case Op::head: batch.head(c, to); break;
        case Op::request: batch.request(c, "DELETE", to, sent_body); break;
        case Op::upload: batch.upload(c, to, upload_path, "PUT", "application/octet-stream"); break;
        }
        std::size_t ended = 0;
        // done() is expected once in the failing rows too, a refused setting among them.
        batch.run([&](Curl& done) {
            EXPECT_EQ(&done, &c);
            ++ended;
        });
        EXPECT_EQ(ended, 1U) << "done() once";
        return outcome_of(c, std::get<0>(GetParam()).op == Op::download ? read_file(path).value_or("") : streamed);
    }

    TestServer server;
    TestServer stranger{self_signed_options()};
    TempDir dir;
    // Must stay below `dir`: members are initialised in order of declaration, and this one reads
    // the directory's path.
    std::string upload_path = dir.path() + "/upload";
};

// libcurl's time-out message names the milliseconds it took: each run of
// digits becomes "N".
std::string without_numbers(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool digit = text[at] >= '0' && text[at] <= '9';
        if (!digit) {
            out.push_back(text[at]);
        } else if (at == 0 || text[at - 1] < '0' || text[at - 1] > '9') {
            // Only the first digit of a run writes: in "after 1001 ms" the first 1 follows a space
            // and gives N, the other three follow a digit and give nothing, leaving "after N ms".
            out.push_back('N');
        }
    }
    return out;
}

TEST_P(Twins, TheBatchDoesWhatTheBlockingOperationDoes)
{
    // Each twin downloads to a path of its own, so a file left by the first cannot pass for the
    // second's.
    const Outcome alone = blocking(dir.path() + "/alone");
    // Taken before clear_records(), which lets the second list hold the batch's requests alone.
    const std::vector<Request> alone_sent = server.requests();
    server.clear_records();
    const Outcome queued = batched(dir.path() + "/queued");
    const std::vector<Request> queued_sent = server.requests();

    EXPECT_EQ(queued.rescode, alone.rescode) << queued.errortext << " / " << alone.errortext;
    EXPECT_EQ(without_numbers(queued.errortext), without_numbers(alone.errortext));
    EXPECT_EQ(queued.httpstatus, alone.httpstatus);
    EXPECT_EQ(queued.responseheaders, alone.responseheaders);
    EXPECT_EQ(queued.lasturl, alone.lasturl);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not thousands of
    // bytes.
    EXPECT_TRUE(queued.body == alone.body) << queued.body.size() << " and " << alone.body.size() << " bytes";
    EXPECT_EQ(queued.bodybytes, alone.bodybytes);
    EXPECT_TRUE(queued.streamed == alone.streamed)
        << queued.streamed.size() << " and " << alone.streamed.size() << " bytes streamed or written";

    // Stops the test on a mismatch, since the loop below uses one index for both lists. Two empty
    // lists are fine, as when the TLS check fails at `stranger`.
    ASSERT_EQ(queued_sent.size(), alone_sent.size()) << "requests on the wire";
    for (std::size_t i = 0; i < queued_sent.size(); ++i) {
        EXPECT_EQ(queued_sent[i].raw, alone_sent[i].raw) << "request " << i;
        EXPECT_TRUE(queued_sent[i].body == alone_sent[i].body) << "request " << i << "'s body";
    }
    // The row did what it says, so that the comparison means something.
    switch (std::get<1>(GetParam()).way) {
    case Way::success: EXPECT_EQ(alone.rescode, CURLE_OK) << alone.errortext; break;
    case Way::refused_setting: EXPECT_EQ(alone.rescode, CURLE_BAD_FUNCTION_ARGUMENT); break;
    case Way::tls_failure: EXPECT_EQ(alone.rescode, CURLE_PEER_FAILED_VERIFICATION); break;
    case Way::timeout: EXPECT_EQ(alone.rescode, CURLE_OPERATION_TIMEDOUT); break;
    case Way::redirect:
    // Two requests: the redirecting page, then "/".
    case Way::resend_307: EXPECT_EQ(alone_sent.size(), 2U); break;
    case Way::bodylimit:
        // An answer to HEAD carries no body to exceed the limit, so no code is demanded there; the
        // twins are still compared above.
        if (std::get<0>(GetParam()).op != Op::head) {
            EXPECT_EQ(alone.rescode, CURLE_FILESIZE_EXCEEDED);
        }
        break;
    }
}

// Every operation meets every way: 9 times 7 rows, 63 tests.
INSTANTIATE_TEST_SUITE_P(Table, Twins, ::testing::Combine(::testing::ValuesIn(op_rows), ::testing::ValuesIn(way_rows)),
                         [](const auto& info) {
                             // Gives names such as "get_success". The first name is made a
                             // std::string because two plain char pointers cannot be joined with
                             // +.
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace tarsek::testbed
