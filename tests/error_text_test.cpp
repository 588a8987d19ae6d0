// errortext is one printable line: what a server puts into libcurl's
// messages (here a certificate's subject) cannot retitle, colour or forge
// lines in the terminal or log it is printed to, every byte outside
// printable ASCII shows as \xNN, and a text past 1,024 bytes is cut.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarsek::testbed {
namespace {

bool printable_ascii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// errortext read back: each \xNN (either case) as its byte. Nothing when an
// escape is cut short or not hex.
std::optional<std::string> unescaped(std::string_view text)
{
    std::string bytes;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 2, "\\x") != 0) {
            bytes.push_back(text[at]);
            continue;
        }
        unsigned value = 0;
        const char* digits = text.data() + at + 2;
        const char* end = text.data() + std::min(text.size(), at + 4);
        const auto [stop, error] = std::from_chars(digits, end, value, 16);
        if (error != std::errc{} || stop != digits + 2) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(value));
        at += 3;
    }
    return bytes;
}

// The size of `raw` with every byte outside printable ASCII as \xNN.
std::size_t escaped_size(std::string_view raw)
{
    return std::accumulate(raw.begin(), raw.end(), std::size_t{0},
                           [](std::size_t size, char c) { return size + (c >= 0x20 && c <= 0x7e ? 1 : 4); });
}

struct HostileSubject {
    const char* name;
    std::string common_name;
    std::string shown; // what errortext must hold of it
};

// Rows print as their names in test output.
void PrintTo(const HostileSubject& c, std::ostream* out)
{
    *out << c.name;
}

class ErrorText : public ::testing::TestWithParam<HostileSubject> {};

// Trusted CA, checks on, but a certificate without subjectAltName whose
// CN does not match: libcurl quotes the CN in its message.
TEST_P(ErrorText, QuotesOfTheServerArePrintable)
{
    const HostileSubject& c = GetParam();
    TestServer::Options options;
    options.credentials = test_ca().issue_for_subject(c.common_name);
    TestServer server(options);
    server.route("/", Reply::ok("body"));
    const CaFiles ca(test_ca());
    Curl client;
    client.cafile(ca.file());
    EXPECT_EQ(client.get(server.https_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(printable_ascii(client.errortext)) << client.errortext;
    EXPECT_NE(client.errortext.find(c.shown), std::string::npos) << client.errortext;
    EXPECT_LE(client.errortext.size(), 1024U);
    EXPECT_TRUE(unescaped(client.errortext)) << "an escape is cut short: " << client.errortext;
    EXPECT_TRUE(server.requests().empty());
}

const HostileSubject subjects[] = {
    {"terminal_controls", "\033]0;PWNED\007\033[31mEVIL\r\nline2",
     "subject name '\\x1b]0;PWNED\\x07\\x1b[31mEVIL\\x0d\\x0aline2' does not match target host name '127.0.0.1'"},
    {"utf8_and_c1",
     "caf\xc3\xa9 \xc2\x9b"
     "31m",
     "'caf\\xc3\\xa9 \\xc2\\x9b31m'"},
    {"del", "x\x7fy", "'x\\x7fy'"},
    // libcurl keeps at most 255 bytes of a message; escaped, they stay
    // within the 1,024.
    {"long_controls", std::string(2000, '\033'), "'\\x1b\\x1b\\x1b"},
};

INSTANTIATE_TEST_SUITE_P(Subjects, ErrorText, ::testing::ValuesIn(subjects),
                         [](const auto& info) { return std::string(info.param.name); });

// libcurl's own messages hold at most 255 bytes, so a text past 1,024 bytes
// comes from the client's reasons that quote a path: upload() and
// download() name the file they could not open or create. None connects.
enum class PathOp { upload, download };

struct LongCase {
    const char* name;
    PathOp op;
    std::string tail;     // the last part of the file name
    std::size_t size = 0; // when set, the message's size once escaped
    bool split = false;   // when set, the 1,021st byte falls inside an escape
};

// Rows print as their names in test output.
void PrintTo(const LongCase& c, std::ostream* out)
{
    *out << c.name;
}

class PathErrorText : public ::testing::TestWithParam<LongCase> {
protected:
    PathErrorText() { server.route("/", Reply::ok("body")); }

    std::string run(Curl& client, PathOp op, const std::string& path)
    {
        if (op == PathOp::upload) {
            client.upload(server.http_url("/"), path);
        } else {
            client.download(server.http_url("/"), path);
        }
        EXPECT_EQ(client.rescode, op == PathOp::upload ? CURLE_READ_ERROR : CURLE_WRITE_ERROR);
        return client.errortext;
    }

    TestServer server;
    TempDir dir;
};

// A path under a directory that does not exist: `pad` bytes of 'a' (every
// 201st a '/', so that each byte of padding adds one), then `tail` in parts
// short enough for a file name.
std::string missing_path(const std::string& dir, std::size_t pad, const std::string& tail)
{
    std::string path = dir + "/missing/";
    for (std::size_t at = 0; at < pad; ++at) {
        path.push_back(at % 201 == 200 ? '/' : 'a');
    }
    for (std::size_t at = 0; at < tail.size(); at += 200) {
        path += "/" + tail.substr(at, 200);
    }
    return path;
}

// Every byte value but NUL (a path cannot hold one), over and over.
std::string all_but_nul(std::size_t size)
{
    std::string bytes;
    for (std::size_t at = 0; at < size; ++at) {
        bytes.push_back(static_cast<char>(1 + at % 255));
    }
    return bytes;
}

// Room for the escaped text in 1,024 bytes when "..." follows it.
constexpr std::size_t room = 1024 - 3;

// How much of `raw`, escaped, fits in `room` in whole escapes.
std::size_t fitting(std::string_view raw)
{
    std::size_t size = 0;
    for (const char c : raw) {
        const std::size_t next = size + escaped_size(std::string_view(&c, 1));
        if (next > room) {
            break;
        }
        size = next;
    }
    return size;
}

// Whether the escaped text's byte at `room` falls inside an escape.
bool escape_at_the_cut(std::string_view raw)
{
    const std::size_t kept = fitting(raw);
    return kept < room && escaped_size(raw) > room;
}

TEST_P(PathErrorText, IsEscapedAndCut)
{
    const LongCase& c = GetParam();
    // The words around the path, from a plain one.
    const std::string plain = missing_path(dir.path(), 1, "");
    Curl probe;
    const std::string words = run(probe, c.op, plain);
    const std::size_t at = words.find(plain);
    ASSERT_NE(at, std::string::npos) << words;
    const auto message = [&](const std::string& path) {
        return words.substr(0, at) + path + words.substr(at + plain.size());
    };

    std::size_t pad = 0;
    const auto sized = [&] {
        const std::string raw = message(missing_path(dir.path(), pad, c.tail));
        return c.split ? escape_at_the_cut(raw) : escaped_size(raw) >= c.size;
    };
    while ((c.size > 0 || c.split) && pad < 4096 && !sized()) {
        ++pad;
    }
    const std::string path = missing_path(dir.path(), pad, c.tail);
    const std::string raw = message(path);
    ASSERT_TRUE(c.size == 0 || escaped_size(raw) == c.size) << escaped_size(raw);
    ASSERT_TRUE(!c.split || escape_at_the_cut(raw));

    Curl client;
    const std::string text = run(client, c.op, path);
    EXPECT_EQ(server.connections(), 0U);
    EXPECT_TRUE(printable_ascii(text)) << ::testing::PrintToString(text);
    ASSERT_LE(text.size(), 1024U);
    if (escaped_size(raw) <= 1024) {
        EXPECT_EQ(unescaped(text), raw) << text;
        return;
    }
    ASSERT_GE(text.size(), 3U);
    EXPECT_EQ(text.substr(text.size() - 3), "...") << text;
    const std::string kept = text.substr(0, text.size() - 3);
    // Cut at an escape's start, never inside one, and no earlier.
    EXPECT_EQ(kept.size(), fitting(raw)) << text;
    const std::optional<std::string> bytes = unescaped(kept);
    ASSERT_TRUE(bytes) << "an escape is cut short: " << text;
    EXPECT_EQ(raw.substr(0, bytes->size()), *bytes) << text;
}

const std::vector<LongCase>& long_cases()
{
    static const std::string controls = "\033]0;PWNED\007\033[31mEVIL\r\nline2\x7f\xc3\xa9\xc2\x9b";
    static const std::vector<LongCase> cases = {
        {"upload_controls", PathOp::upload, controls},
        {"download_controls", PathOp::download, controls},
        {"fits_exactly", PathOp::upload, "", 1024},
        {"one_byte_over", PathOp::upload, "", 1025},
        {"plain", PathOp::upload, std::string(1600, 'a')},
        {"escapes", PathOp::upload, std::string(1600, '\033')},
        // 4-byte escapes may leave up to 3 bytes unused before the mark.
        {"cut_in_an_escape", PathOp::upload, std::string(300, '\x01'), 0, true},
        {"every_byte", PathOp::download, all_but_nul(3000)},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, PathErrorText, ::testing::ValuesIn(long_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
