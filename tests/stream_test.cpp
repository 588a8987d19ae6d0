// stream(): the body goes to the caller's function chunk by chunk as it
// arrives, and the object keeps none of it. A sink may stop the transfer by
// returning false or by throwing; bodylimit() caps what it receives.
#include "client_test.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

// Big enough for hundreds of chunks, small enough for valgrind.
const std::string big = pattern_body(std::size_t{3} << 20);

// What a sink saw: every call, and every byte in order.
struct Seen {
    std::string bytes;
    std::size_t calls = 0;
    std::size_t largest = 0;
    std::size_t last = 0;

    void take(std::string_view piece)
    {
        bytes.append(piece);
        ++calls;
        largest = std::max(largest, piece.size());
        last = piece.size();
    }
};

struct FramingCase {
    const char* name;
    Reply::Framing framing;
};

void PrintTo(const FramingCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FramingCase>& framing_cases()
{
    static const std::vector<FramingCase> cases = {
        {"content_length", Reply::Framing::length},
        {"chunked", Reply::Framing::chunked},
        {"close_delimited", Reply::Framing::close},
    };
    return cases;
}

// `big` at "/", under `framing`, and a short answer at "/next" that shows
// the client ready for its next request; a client for `scheme`.
struct BigBody {
    BigBody(Reply::Framing framing, Scheme scheme) : client(client_for(scheme)), scheme(scheme)
    {
        server.route("/", framed(framing, big));
        server.route("/next", Reply::ok("next"));
    }
    [[nodiscard]] std::string url(std::string_view path = "/") const { return server.url(scheme, path); }

    TestServer server;
    Curl client;
    Scheme scheme;
};

class StreamBody : public ::testing::TestWithParam<std::tuple<FramingCase, Scheme>> {};

// Many chunks, none larger than libcurl hands over at once: the sink gets
// them as they come rather than one buffered body.
TEST_P(StreamBody, ChunksJoinToTheBody)
{
    const auto& [c, scheme] = GetParam();
    BigBody f(c.framing, scheme);
    Curl& client = f.client;
    Seen seen;
    const std::int64_t result = client.stream(f.url(), [&](std::string_view piece) {
        seen.take(piece);
        return true;
    });
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(client.lasturl, f.url());
    EXPECT_EQ(result, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(seen.bytes.size(), big.size());
    EXPECT_TRUE(seen.bytes == big) << "the chunks do not join to the body";
    EXPECT_GT(seen.calls, 100U);
    EXPECT_LE(seen.largest, std::size_t{CURL_MAX_WRITE_SIZE});
    EXPECT_EQ(client.get(f.url("/next")), "next");
}

INSTANTIATE_TEST_SUITE_P(Table, StreamBody, over_both_schemes(framing_cases()), RowAndSchemeName());

// The sink gets what has come while the rest of the body has not: here the
// server sends the first 100,000 bytes and then nothing, and the sink, once
// it holds them, ends the transfer. A client that waited for the whole body
// would run into the time limit instead.
TEST(StreamArrival, ChunksComeBeforeTheBodyEnds)
{
    constexpr std::size_t sent = 100000;
    TestServer server;
    server.route("/", Reply::stall_after(big, sent));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        client.timeout(10000); // a bound for a broken client, far above the run time
        Seen seen;
        const std::int64_t result = client.stream(server.url(scheme, "/"), [&](std::string_view piece) {
            seen.take(piece);
            return seen.bytes.size() < sent;
        });
        EXPECT_EQ(client.rescode, CURLE_WRITE_ERROR) << scheme << ": " << client.errortext;
        EXPECT_EQ(client.errortext, "stopped by the caller") << scheme;
        EXPECT_EQ(result, static_cast<std::int64_t>(sent)) << scheme;
        EXPECT_TRUE(seen.bytes == big.substr(0, sent)) << scheme << ": " << seen.bytes.size() << " bytes";
    }
}

// A followed redirect's own body is not the caller's: the sink sees the
// final body alone, and the result counts it alone.
TEST(StreamRedirect, TheSinkGetsOnlyTheFinalBody)
{
    TestServer server;
    server.route("/from", Reply::redirect("/to", "the redirect's own body"));
    server.route("/to", framed(Reply::Framing::chunked, big));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        client.followredirects(1);
        Seen seen;
        const std::int64_t result = client.stream(server.url(scheme, "/from"), [&](std::string_view piece) {
            seen.take(piece);
            return true;
        });
        EXPECT_EQ(client.rescode, CURLE_OK) << scheme << ": " << client.errortext;
        EXPECT_EQ(client.lasturl, server.url(scheme, "/to")) << scheme;
        EXPECT_EQ(result, static_cast<std::int64_t>(big.size())) << scheme;
        EXPECT_TRUE(seen.bytes == big) << scheme << ": " << seen.bytes.substr(0, 40);
    }
}

// get() would hold the body at least once; stream() holds a chunk at a
// time, so the peak stays far below the body's size.
TEST(StreamMemory, KeepsNoCopyOfTheBody)
{
    const std::string huge = pattern_body(std::size_t{32} << 20, 1);
    TestServer server;
    server.route("/", Reply::ok(huge));
    Curl client;
    std::size_t total = 0;
    reset_peak();
    const std::size_t before = self_status("VmRSS").value_or(0);
    const std::int64_t result = client.stream(server.http_url("/"), [&](std::string_view piece) {
        total += piece.size();
        return true;
    });
    const std::size_t peak = self_status("VmHWM").value_or(0);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(result, static_cast<std::int64_t>(huge.size()));
    EXPECT_EQ(total, huge.size());
    ASSERT_GT(peak, 0U) << "no VmHWM in /proc/self/status";
    EXPECT_LT(peak > before ? peak - before : 0, std::size_t{8} << 10) << "KiB of peak resident growth";
}

// The sink says no at the call that crosses byte `stop`: the transfer ends
// there, and the result counts every byte the sink was handed.
struct StopCase {
    const char* name;
    Reply::Framing framing;
    std::size_t stop; // 1-based position of the byte whose call returns false
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<StopCase>& stop_cases()
{
    static const std::vector<StopCase> cases = {
        {"first_byte_length", Reply::Framing::length, 1},
        {"middle_length", Reply::Framing::length, big.size() / 2 + 7},
        {"last_byte_length", Reply::Framing::length, big.size()},
        {"first_byte_chunked", Reply::Framing::chunked, 1},
        {"middle_chunked", Reply::Framing::chunked, big.size() / 2 + 7},
        {"last_byte_chunked", Reply::Framing::chunked, big.size()},
    };
    return cases;
}

class StreamStop : public ::testing::TestWithParam<std::tuple<StopCase, Scheme>> {};

TEST_P(StreamStop, EndsAtTheCallThatSaysNo)
{
    const auto& [c, scheme] = GetParam();
    BigBody f(c.framing, scheme);
    Curl& client = f.client;
    Seen seen;
    std::size_t calls_after_no = 0;
    bool said_no = false;
    const std::int64_t result = client.stream(f.url(), [&](std::string_view piece) {
        if (said_no) {
            ++calls_after_no;
            return false;
        }
        seen.take(piece);
        said_no = seen.bytes.size() >= c.stop;
        return !said_no;
    });
    EXPECT_TRUE(said_no) << "the sink never reached byte " << c.stop;
    EXPECT_EQ(calls_after_no, 0U);
    EXPECT_EQ(client.rescode, CURLE_WRITE_ERROR);
    EXPECT_EQ(client.errortext, "stopped by the caller");
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(result, static_cast<std::int64_t>(seen.bytes.size()));
    EXPECT_GE(seen.bytes.size(), c.stop);
    EXPECT_LT(seen.bytes.size() - seen.last, c.stop) << "the sink was called past its no";
    EXPECT_TRUE(seen.bytes == big.substr(0, seen.bytes.size()));
    EXPECT_EQ(client.get(f.url("/next")), "next");
    EXPECT_EQ(client.rescode, CURLE_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, StreamStop, over_both_schemes(stop_cases()), RowAndSchemeName());

// An exception type of the test's own, carrying a value, so that the one
// caught is known to be the one thrown.
struct SinkError {
    int value;
};

struct ThrowCase {
    const char* name;
    std::size_t at_call; // 1-based
};

void PrintTo(const ThrowCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ThrowCase>& throw_cases()
{
    static const std::vector<ThrowCase> cases = {
        {"first_chunk", 1},
        {"later_chunk", 40},
    };
    return cases;
}

class StreamThrow : public ::testing::TestWithParam<std::tuple<ThrowCase, Scheme>> {};

// The exception reaches the caller once libcurl has returned: the fields
// describe the ended transfer, and the object works for the next request.
TEST_P(StreamThrow, ReachesTheCallerWithTheFieldsFilled)
{
    const auto& [c, scheme] = GetParam();
    TestServer server;
    server.route("/", framed(Reply::Framing::chunked, big));
    server.route("/next", Reply::ok("next"));
    Curl client = client_for(scheme);
    std::size_t calls = 0;
    const auto sink = [&](std::string_view /*piece*/) {
        if (++calls == c.at_call) {
            throw SinkError{4242 + static_cast<int>(c.at_call)};
        }
        return true;
    };
    int caught = 0;
    EXPECT_THROW(
        {
            try {
                client.stream(server.url(scheme, "/"), sink);
            } catch (const SinkError& error) {
                caught = error.value;
                throw;
            }
        },
        SinkError);
    EXPECT_EQ(caught, 4242 + static_cast<int>(c.at_call));
    EXPECT_EQ(calls, c.at_call) << "the sink was called after it threw";
    EXPECT_EQ(client.rescode, CURLE_WRITE_ERROR);
    EXPECT_NE(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(client.lasturl, server.url(scheme, "/"));
    EXPECT_EQ(client.get(server.url(scheme, "/next")), "next");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.errortext, "");
}

INSTANTIATE_TEST_SUITE_P(Table, StreamThrow, over_both_schemes(throw_cases()), RowAndSchemeName());

// bodylimit() counts streamed bytes: the sink never gets more than the
// limit. An announced longer length is refused before any body byte; an
// unannounced one is cut at exactly the limit.
struct LimitCase {
    const char* name;
    Reply::Framing framing;
    std::int64_t below; // the limit is the body's size less this
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.name;
}

constexpr std::size_t limited_size = 200000;

const std::vector<LimitCase>& limit_cases()
{
    static const std::vector<LimitCase> cases = {
        {"length_limit_one_short", Reply::Framing::length, 1}, {"length_limit_exact", Reply::Framing::length, 0},
        {"length_limit_one_over", Reply::Framing::length, -1}, {"chunked_limit_one_short", Reply::Framing::chunked, 1},
        {"chunked_limit_exact", Reply::Framing::chunked, 0},   {"chunked_limit_one_over", Reply::Framing::chunked, -1},
    };
    return cases;
}

class StreamLimit : public ::testing::TestWithParam<std::tuple<LimitCase, Scheme>> {};

TEST_P(StreamLimit, TheSinkNeverGetsMoreThanTheLimit)
{
    const auto& [c, scheme] = GetParam();
    const std::string body = pattern_body(limited_size, 2);
    const std::int64_t limit = static_cast<std::int64_t>(limited_size) - c.below;
    TestServer server;
    server.route("/", framed(c.framing, body));
    Curl client = client_for(scheme);
    client.bodylimit(limit);
    Seen seen;
    const std::int64_t result = client.stream(server.url(scheme, "/"), [&](std::string_view piece) {
        seen.take(piece);
        return true;
    });
    EXPECT_EQ(result, static_cast<std::int64_t>(seen.bytes.size()));
    EXPECT_LE(static_cast<std::int64_t>(seen.bytes.size()), limit);
    EXPECT_EQ(client.httpstatus, 200);
    if (c.below <= 0) {
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_TRUE(seen.bytes == body) << seen.bytes.size() << " bytes";
        return;
    }
    EXPECT_EQ(client.rescode, CURLE_FILESIZE_EXCEEDED);
    EXPECT_NE(client.errortext, "");
    if (c.framing == Reply::Framing::length) {
        EXPECT_EQ(seen.calls, 0U);
    } else {
        EXPECT_TRUE(seen.bytes == body.substr(0, static_cast<std::size_t>(limit))) << seen.bytes.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StreamLimit, over_both_schemes(limit_cases()), RowAndSchemeName());

} // namespace
} // namespace tarsek::testbed
