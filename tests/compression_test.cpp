// compressed(): asked for, every coding the client knows comes back decoded,
// to every sink, with bodylimit() counting decoded bytes so that a bomb
// stays small; a coded stream that stops short or runs past its end fails
// although the framing was whole; left off, nothing is asked for and bytes
// come as they were sent.
#include "client_test.hpp"
#include "encoding.hpp"
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

// An answer carrying `encoded` marked as `encoding`.
Reply encoded_reply(std::string encoded, Encoding encoding)
{
    return Reply::ok(std::move(encoded)).with_header("Content-Encoding", std::string(encoding_token(encoding)));
}

// The codings an Accept-Encoding value names, without blanks.
std::set<std::string> named_codings(const std::string& value)
{
    std::set<std::string> names;
    std::size_t from = 0;
    while (from <= value.size()) {
        const std::size_t comma = std::min(value.find(',', from), value.size());
        std::string name = value.substr(from, comma - from);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        names.insert(name);
        from = comma + 1;
    }
    return names;
}

bool has_line(const Curl& client, const std::string& name, const std::string& value)
{
    for (const auto& [key, text] : client.responseheaders) {
        if (iequals(key, name) && text == value) {
            return true;
        }
    }
    return false;
}

// The body a stream() sink received.
std::string streamed(Curl& client, const std::string& url, std::int64_t& returned)
{
    std::string got;
    returned = client.stream(url, [&got](std::string_view chunk) {
        got.append(chunk);
        return true;
    });
    return got;
}

struct CodingCase {
    const char* name;
    std::optional<Encoding> encoding; // none: sent as it is
    bool chunked = false;
};

void PrintTo(const CodingCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<CodingCase>& coding_cases()
{
    static const std::vector<CodingCase> cases = {
        {"gzip", Encoding::gzip}, {"deflate", Encoding::deflate},         {"br", Encoding::br},
        {"zstd", Encoding::zstd}, {"gzip_chunked", Encoding::gzip, true}, {"identity", std::nullopt},
    };
    return cases;
}

class Decoding : public ::testing::TestWithParam<std::tuple<CodingCase, Scheme>> {};

// get(), stream() and download() each receive the decoded body byte for
// byte; the request named every coding, and the answer's lines are as sent.
TEST_P(Decoding, EverySinkGetsTheDecodedBody)
{
    const auto& [c, scheme] = GetParam();
    const std::string body = pattern_body(200 << 10);
    const std::string sent = c.encoding ? encode(body, *c.encoding) : body;
    Reply reply = c.chunked ? Reply::chunked(sent).with_chunks_of(4093) : Reply::ok(sent);
    if (c.encoding) {
        reply = std::move(reply).with_header("Content-Encoding", std::string(encoding_token(*c.encoding)));
    }
    TestServer server;
    server.route("/", reply);
    const std::string url = server.url(scheme, "/");
    Curl client = client_for(scheme);
    client.compressed(true);

    EXPECT_TRUE(client.get(url) == body) << "get()";
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    if (c.encoding) {
        EXPECT_TRUE(has_line(client, "Content-Encoding", std::string(encoding_token(*c.encoding))));
    }
    if (!c.chunked) {
        EXPECT_TRUE(has_line(client, "Content-Length", std::to_string(sent.size()))) << "the encoded length";
    }

    std::int64_t returned = 0;
    EXPECT_TRUE(streamed(client, url, returned) == body) << "stream()";
    EXPECT_EQ(returned, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;

    const TempDir dir;
    const std::string path = dir.path() + "/body";
    EXPECT_EQ(client.download(url, path), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_TRUE(read_file(path) == body) << "download()";

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3U);
    for (const Request& request : requests) {
        const auto lines = request.header_values("Accept-Encoding");
        ASSERT_EQ(lines.size(), 1U) << request.raw;
        const std::set<std::string> named = named_codings(lines[0]);
        for (const char* coding : {"gzip", "deflate", "br", "zstd"}) {
            EXPECT_EQ(named.count(coding), 1U) << coding << " missing from " << lines[0];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Decoding, over_both_schemes(coding_cases()), RowAndSchemeName());

constexpr std::size_t mib = std::size_t{1} << 20;

enum class Into { get, stream, download };

void PrintTo(Into into, std::ostream* out)
{
    *out << (into == Into::get ? "get" : into == Into::stream ? "stream" : "download");
}

class Bomb : public ::testing::TestWithParam<Into> {};

// 64 MiB of zeros in about 64 KiB of gzip: the limit counts what the body
// decodes to, so the client stops at 1 MiB and never holds the rest.
TEST_P(Bomb, StopsAtTheLimitInDecodedBytes)
{
    TestServer server;
    server.route("/", encoded_reply(gzip_of_zeros(64 * mib), Encoding::gzip));
    const TempDir dir;
    const std::string path = dir.path() + "/body";
    Curl client;
    client.compressed(true).bodylimit(static_cast<std::int64_t>(mib));
    reset_peak();
    const std::size_t before = self_status("VmRSS").value_or(0);
    std::string got;
    std::int64_t returned = 0;
    switch (GetParam()) {
    case Into::get: got = client.get(server.http_url("/")); break;
    case Into::stream: got = streamed(client, server.http_url("/"), returned); break;
    case Into::download: returned = client.download(server.http_url("/"), path); break;
    }
    const std::size_t peak = self_status("VmHWM").value_or(0);
    EXPECT_EQ(client.rescode, CURLE_FILESIZE_EXCEEDED) << client.errortext;
    EXPECT_EQ(client.errortext, "response body passed the body limit of 1048576 bytes");
    if (GetParam() == Into::download) {
        EXPECT_EQ(returned, 0);
        EXPECT_FALSE(read_file(path)) << "a failed download left a file";
    } else {
        EXPECT_TRUE(got == std::string(mib, '\0')) << got.size() << " bytes";
    }
    if (GetParam() == Into::stream) {
        EXPECT_EQ(returned, static_cast<std::int64_t>(mib));
    }
    ASSERT_GT(peak, 0U) << "no VmHWM in /proc/self/status";
    EXPECT_LT(peak > before ? peak - before : 0, std::size_t{16} << 10) << "KiB of peak resident growth";
}

INSTANTIATE_TEST_SUITE_P(Sinks, Bomb, ::testing::Values(Into::get, Into::stream, Into::download), [](const auto& info) {
    switch (info.param) {
    case Into::get: return "get";
    case Into::stream: return "stream";
    case Into::download: return "download";
    }
    return "";
});

// Bytes no coder shrinks: the gzip of them is longer than they are.
std::string noise(std::size_t size)
{
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

// The Content-Length of an encoded body says nothing of its decoded size:
// one announced over the limit that decodes to exactly the limit is whole.
TEST(CompressedLimit, CountsDecodedNotAnnouncedBytes)
{
    const std::string body = noise(100000);
    const std::string sent = encode(body, Encoding::gzip);
    ASSERT_GT(sent.size(), body.size());
    TestServer server;
    server.route("/", encoded_reply(sent, Encoding::gzip));
    Curl client;
    client.compressed(true).bodylimit(static_cast<std::int64_t>(body.size()));
    EXPECT_TRUE(client.get(server.http_url("/")) == body);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
}

struct CorruptCase {
    const char* name;
    Encoding encoding;
    std::string (*bytes)();
};

void PrintTo(const CorruptCase& c, std::ostream* out)
{
    *out << c.name;
}

// 0xff opens no valid header or block in any of the codings.
std::string junk()
{
    return std::string(64, '\xff');
}

std::string gzip_flipped()
{
    std::string bytes = encode(pattern_body(64 << 10), Encoding::gzip);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
    return bytes;
}

const CorruptCase corrupt_cases[] = {

    {"gzip_junk", Encoding::gzip, junk},
    {"deflate_junk", Encoding::deflate, junk},
    {"br_junk", Encoding::br, junk},
    {"zstd_junk", Encoding::zstd, junk},
    {"gzip_flipped", Encoding::gzip, gzip_flipped},
};

class Corrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(Corrupt, EndsWithBadContentEncoding)
{
    const CorruptCase& c = GetParam();
    TestServer server;
    server.route("/", encoded_reply(c.bytes(), c.encoding));
    Curl client;
    client.compressed(true);
    client.get(server.http_url("/"));
    EXPECT_EQ(client.rescode, CURLE_BAD_CONTENT_ENCODING) << client.errortext;
    EXPECT_NE(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 200);
}

INSTANTIATE_TEST_SUITE_P(Table, Corrupt, ::testing::ValuesIn(corrupt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// How a coded body is sent, its framing always whole: a Content-Length
// equal to what is sent.
enum class Cut { whole, half, last_byte, trailing };

struct CutCase {
    std::string name;
    Encoding encoding;
    Cut cut;
};

void PrintTo(const CutCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<CutCase>& cut_cases()
{
    static const std::vector<CutCase> cases = [] {
        std::vector<CutCase> rows;
        for (const Encoding encoding : {Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd}) {
            for (const auto& [cut, name] :
                 {std::pair{Cut::whole, "whole"}, std::pair{Cut::half, "half"}, std::pair{Cut::last_byte, "last_byte"},
                  std::pair{Cut::trailing, "trailing"}}) {
                rows.push_back({std::string(encoding_token(encoding)) + "_" + name, encoding, cut});
            }
        }
        return rows;
    }();
    return cases;
}

class Cutoff : public ::testing::TestWithParam<std::tuple<CutCase, Into>> {};

// libcurl 7.88's decoders take a coded stream that stops short for a whole
// one; the client sees each stream's end, so a short body fails, a
// download of it leaves the old file, and bytes after the end fail too.
TEST_P(Cutoff, OnlyAWholeStreamSucceeds)
{
    const auto& [c, into] = GetParam();
    const std::string body = pattern_body(100 << 10);
    std::string sent = encode(body, c.encoding);
    switch (c.cut) {
    case Cut::whole: break;
    case Cut::half: sent.resize(sent.size() / 2); break;
    case Cut::last_byte: sent.pop_back(); break;
    case Cut::trailing: sent += "trailing bytes"; break;
    }
    TestServer server;
    server.route("/", encoded_reply(sent, c.encoding));
    const TempDir dir;
    const std::string path = dir.path() + "/body";
    write_file(path, "the old file");
    Curl client;
    client.compressed(true);
    std::string got;
    std::int64_t returned = 0;
    switch (into) {
    case Into::get: got = client.get(server.http_url("/")); break;
    case Into::stream: got = streamed(client, server.http_url("/"), returned); break;
    case Into::download: returned = client.download(server.http_url("/"), path); break;
    }
    EXPECT_EQ(client.httpstatus, 200);
    if (c.cut == Cut::whole) {
        EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
        EXPECT_TRUE(into == Into::download ? read_file(path) == body : got == body);
        return;
    }
    EXPECT_EQ(client.rescode, CURLE_BAD_CONTENT_ENCODING) << client.errortext;
    if (c.cut != Cut::trailing) {
        EXPECT_EQ(client.errortext, "the compressed body ended before its end");
    } else if (c.encoding != Encoding::gzip) {
        // gzip reads what follows as a further member, which fails to decode.
        EXPECT_EQ(client.errortext, "the compressed body holds bytes after its end");
    }
    if (into == Into::download) {
        EXPECT_EQ(returned, 0);
        EXPECT_EQ(read_file(path), "the old file");
    } else {
        EXPECT_TRUE(body.compare(0, got.size(), got) == 0) << "what was decoded is the body's start";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Cutoff,
                         ::testing::Combine(::testing::ValuesIn(cut_cases()),
                                            ::testing::Values(Into::get, Into::stream, Into::download)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" +
                                    ::testing::PrintToString(std::get<1>(info.param));
                         });

// What a closed chunked body cuts short fails as one cut by its length.
TEST(CutoffChunked, AClosedChunkedBodyCutShortFails)
{
    std::string sent = encode(pattern_body(100 << 10), Encoding::gzip);
    sent.resize(sent.size() / 2);
    TestServer server;
    server.route("/", Reply::chunked(sent).with_chunks_of(4093).with_header("Content-Encoding", "gzip"));
    Curl client;
    client.compressed(true);
    client.get(server.http_url("/"));
    EXPECT_EQ(client.rescode, CURLE_BAD_CONTENT_ENCODING) << client.errortext;
    EXPECT_EQ(client.errortext, "the compressed body ended before its end");
}

// gzip members follow one another, as the format allows; stacked codings
// are undone in turn, the last applied first.
TEST(Members, GzipMembersAndStackedCodingsDecode)
{
    const std::string first = pattern_body(30000, 1);
    const std::string second = pattern_body(40000, 2);
    TestServer server;
    server.route("/members",
                 encoded_reply(encode(first, Encoding::gzip) + encode(second, Encoding::gzip), Encoding::gzip));
    server.route(
        "/stacked",
        Reply::ok(encode(encode(first, Encoding::gzip), Encoding::br)).with_header("Content-Encoding", "gzip, br"));
    server.route("/two_lines", Reply::ok(encode(encode(first, Encoding::zstd), Encoding::deflate))
                                   .with_header("Content-Encoding", "zstd")
                                   .with_header("Content-Encoding", "deflate"));
    Curl client;
    client.compressed(true);
    EXPECT_TRUE(client.get(server.http_url("/members")) == first + second);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_TRUE(client.get(server.http_url("/stacked")) == first);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_TRUE(client.get(server.http_url("/two_lines")) == first);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
}

// Five codings stacked are undone; a sixth is one too many (a server could
// name the same coding thousands of times, each costing a decoder), as
// libcurl itself refuses.
TEST(Members, AtMostFiveCodingsAreUndone)
{
    std::string sent = pattern_body(1000);
    for (int i = 0; i < 5; ++i) {
        sent = encode(sent, Encoding::gzip);
    }
    TestServer server;
    server.route("/five", Reply::ok(sent).with_header("Content-Encoding", "gzip, gzip, gzip, gzip, gzip"));
    server.route(
        "/six",
        Reply::ok(encode(sent, Encoding::gzip)).with_header("Content-Encoding", "gzip, gzip, gzip, gzip, gzip, gzip"));
    Curl client;
    client.compressed(true);
    EXPECT_TRUE(client.get(server.http_url("/five")) == pattern_body(1000));
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.get(server.http_url("/six")), "");
    EXPECT_EQ(client.rescode, CURLE_BAD_CONTENT_ENCODING);
    // libcurl says so itself, before the client would.
    EXPECT_NE(client.errortext.find("more than 5 content"), std::string::npos) << client.errortext;
}

// A coding no decoder here knows fails at its first byte; with no body at
// all there is nothing to decode.
TEST(UnknownCoding, FailsItsBodyOnly)
{
    TestServer server;
    server.route("/body", Reply::ok("compressed?").with_header("Content-Encoding", "compress"));
    server.route("/empty", Reply::ok("").with_header("Content-Encoding", "compress"));
    Curl client;
    client.compressed(true);
    EXPECT_EQ(client.get(server.http_url("/body")), "");
    EXPECT_EQ(client.rescode, CURLE_BAD_CONTENT_ENCODING) << client.errortext;
    EXPECT_EQ(client.errortext, "the body's content coding is not one this client decodes");
    EXPECT_EQ(client.get(server.http_url("/empty")), "");
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
}

class Undecoded : public ::testing::TestWithParam<bool> {};

// Off, at first or turned off again: no Accept-Encoding goes out, and an
// encoded body a server sends anyway comes back as sent.
TEST_P(Undecoded, SendsNoAcceptEncodingAndKeepsTheBytes)
{
    const std::string sent = encode(pattern_body(50000), Encoding::gzip);
    TestServer server;
    server.route("/", encoded_reply(sent, Encoding::gzip));
    Curl client;
    if (GetParam()) {
        client.compressed(true).compressed(false);
    }
    EXPECT_TRUE(client.get(server.http_url("/")) == sent);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_TRUE(has_line(client, "Content-Encoding", "gzip"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].header_values("Accept-Encoding").empty()) << requests[0].raw;
}

INSTANTIATE_TEST_SUITE_P(Off, Undecoded, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "turned_off" : "initial"; });

} // namespace
} // namespace tarsek::testbed
