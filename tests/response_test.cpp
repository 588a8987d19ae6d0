// What came back besides the body: the response's header lines, their
// reset at every get and, for a failure, libcurl's words for it, escaped
// and cut to one printable line. The status of completed transfers is
// checked with their bodies (transfer_test.cpp).
#include "ca_files.hpp"
#include "client_test.hpp"
#include "helpers.hpp"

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

TEST(Response, NoAnswerLeavesStatusAndHeadersEmptyEvenAfterAGoodGet)
{
    TestServer server;
    server.route("/", Reply::status_with(404, "gone"));
    const LoopbackSocket closed = loopback_socket(0, false);
    Curl client;
    ASSERT_EQ(client.get(server.http_url("/")), "gone");
    ASSERT_EQ(client.httpstatus, 404);
    ASSERT_FALSE(client.responseheaders.empty());

    EXPECT_EQ(client.get("http://127.0.0.1:" + std::to_string(closed.port) + "/"), "");
    EXPECT_EQ(client.rescode, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(client.httpstatus, 0);
    EXPECT_TRUE(client.responseheaders.empty());
}

TEST(Response, HeadersComeInArrivalOrderWithRepeatsAndNamesAsSent)
{
    TestServer server;
    server.route("/", Reply::ok("with headers")
                          .with_header("set-cookie", "a=1")
                          .with_header("X-Middle", "m")
                          .with_header("Set-Cookie", "b=2; Path=/")
                          .with_header("X-EMPTY", "")
                          .with_header("x-spaced", "  inner  blanks  "));
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        EXPECT_EQ(client.get(server.url(scheme, "/")), "with headers") << scheme;
        EXPECT_EQ(client.responseheaders, (HeaderLines{{"set-cookie", "a=1"},
                                                       {"X-Middle", "m"},
                                                       {"Set-Cookie", "b=2; Path=/"},
                                                       {"X-EMPTY", ""},
                                                       {"x-spaced", "inner  blanks"},
                                                       {"Content-Length", "12"},
                                                       {"Connection", "close"}}))
            << scheme;
    }
}

TEST(Response, EachGetStartsOverWithItsOwnHeaders)
{
    TestServer server;
    server.route("/first", Reply::ok("1").with_header("X-First", "yes"));
    server.route("/second", Reply::ok("2"));
    Curl client;
    ASSERT_EQ(client.get(server.http_url("/first")), "1");
    EXPECT_EQ(client.get(server.http_url("/second")), "2");
    EXPECT_EQ(client.responseheaders, (HeaderLines{{"Content-Length", "1"}, {"Connection", "close"}}));
}

// Servers for the failures errortext must name.
struct Failures {
    // The CA itself comes with the chain, so the chain ends in a self-signed
    // certificate that nothing here trusts.
    static TestServer::Options self_signed_options()
    {
        static const TestCa stranger("self-signed test CA");
        TestServer::Options options;
        options.credentials = stranger.issue({"localhost"});
        options.credentials.cert_pem += stranger.cert_pem();
        return options;
    }
    // Signed by the CA the client is told to trust, but for another name.
    static TestServer::Options other_name_options()
    {
        TestServer::Options options;
        options.credentials = test_ca().issue({"other-name.test"}, {});
        return options;
    }

    TestServer server;
    CaFiles ca_files{test_ca()};
    TestServer self_signed{self_signed_options()};
    TestServer other_name{other_name_options()};
    LoopbackSocket closed = loopback_socket(0, false);
};

struct ErrorCase {
    const char* name;
    std::string (*run)(Failures&, Curl&);
    CURLcode code;
    const char* words; // the part of errortext that names the cause
};

// Rows print as their names in test output.
void PrintTo(const ErrorCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<ErrorCase>& error_cases()
{
    static const std::vector<ErrorCase> cases = {
        {"self_signed_certificate", [](Failures& f, Curl& client) { return client.get(f.self_signed.https_url("/")); },
         CURLE_PEER_FAILED_VERIFICATION, "self-signed certificate"},
        {"wrong_host_name",
         [](Failures& f, Curl& client) { return client.cafile(f.ca_files.file()).get(f.other_name.https_url("/")); },
         CURLE_PEER_FAILED_VERIFICATION, "'127.0.0.1'"},
        {"refused_port",
         [](Failures& f, Curl& client) {
             return client.get("http://127.0.0.1:" + std::to_string(f.closed.port) + "/");
         },
         CURLE_COULDNT_CONNECT, "Failed to connect"},
        {"refused_header_key",
         [](Failures& f, Curl& client) { return client.header("Bad Key", "v").get(f.server.http_url("/")); },
         CURLE_BAD_FUNCTION_ARGUMENT, "header key holds a character that is not allowed"},
    };
    return cases;
}

class ErrorText : public ::testing::TestWithParam<ErrorCase> {
protected:
    Failures failures;
};

TEST_P(ErrorText, NamesTheCauseAndASuccessClearsIt)
{
    const ErrorCase& c = GetParam();
    Curl client;
    EXPECT_EQ(c.run(failures, client), "");
    EXPECT_EQ(client.rescode, c.code);
    EXPECT_NE(client.errortext.find(c.words), std::string::npos) << client.errortext;
    EXPECT_EQ(client.errortext.find('\n'), std::string::npos) << client.errortext;
    EXPECT_EQ(failures.self_signed.requests().size() + failures.other_name.requests().size(), 0U);

    failures.server.route("/", Reply::ok("fine"));
    client.clearheader().sslvalidate(false);
    EXPECT_EQ(client.get(failures.server.http_url("/")), "fine");
    EXPECT_EQ(client.rescode, CURLE_OK);
    EXPECT_EQ(client.errortext, "");
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorText, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// errortext as one printable line: every byte in 0x20..0x7e.
bool printable_only(std::string_view text)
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

// A server quotes its certificate's subject into libcurl's message when the
// name does not match: signed by the CA the client trusts (checks on), with
// no subjectAltName, so that libcurl falls back to the CN and quotes it.
struct SubjectCase {
    const char* name;
    std::string subject;
    std::size_t quoted = std::string::npos; // its first bytes that must come through (libcurl's message holds 255)
};

// Rows print as their names in test output.
void PrintTo(const SubjectCase& c, std::ostream* out)
{
    *out << c.name;
}

class HostileSubject : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(HostileSubject, ComesOutEscapedOnOnePrintableLine)
{
    const SubjectCase& c = GetParam();
    TestServer::Options options;
    options.credentials = test_ca().issue_with_subject(c.subject, c.subject);
    TestServer server(options);
    server.route("/", Reply::ok("must not arrive"));
    const CaFiles files(test_ca());
    Curl client;
    EXPECT_EQ(client.cafile(files.file()).get(server.https_url("/")), "");
    EXPECT_EQ(client.rescode, CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_TRUE(server.requests().empty());

    const std::string& text = client.errortext;
    EXPECT_TRUE(printable_only(text)) << ::testing::PrintToString(text);
    EXPECT_LE(text.size(), 1024U);
    const std::optional<std::string> bytes = unescaped(text);
    ASSERT_TRUE(bytes) << "an escape is cut short: " << text;
    EXPECT_NE(bytes->find(c.subject.substr(0, c.quoted)), std::string::npos)
        << "the subject's bytes must be shown, not dropped: " << text;
}

const std::vector<SubjectCase>& subject_cases()
{
    static const std::vector<SubjectCase> cases = {
        {"terminal_controls", "\033]0;PWNED\007\033[31mEVIL\r\nline2"},
        // UTF-8, a C1 control (CSI) in UTF-8, and DEL.
        {"beyond_ascii", std::string("\xc3\xa9t\xc3\xa9 \xc2\x9b") + "31m\x7f"},
        {"long_controls", std::string(600, '\033'), 200},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileSubject, ::testing::ValuesIn(subject_cases()),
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

class PathInErrorText : public ::testing::TestWithParam<LongCase> {
protected:
    PathInErrorText() { server.route("/", Reply::ok("body")); }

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

// Whether the escaped text's 1,021st byte falls inside an escape.
bool escape_at_the_cut(std::string_view raw)
{
    std::size_t size = 0;
    for (const char c : raw) {
        const std::size_t next = size + escaped_size(std::string_view(&c, 1));
        if (next > 1021) {
            return size < 1021 && next - size > 1;
        }
        size = next;
    }
    return false;
}

TEST_P(PathInErrorText, IsEscapedAndCutAt1024WithDots)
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
    EXPECT_TRUE(printable_only(text)) << ::testing::PrintToString(text);
    ASSERT_LE(text.size(), 1024U);
    if (escaped_size(raw) <= 1024) {
        EXPECT_EQ(unescaped(text), raw) << text;
        return;
    }
    ASSERT_GE(text.size(), 3U);
    EXPECT_EQ(text.substr(text.size() - 3), "...") << text;
    const std::string kept = text.substr(0, text.size() - 3);
    // Cut at an escape's start, never inside one, and no earlier.
    EXPECT_GE(kept.size(), 1021U - 3U) << text;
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
        {"cut_in_an_escape", PathOp::upload, std::string(300, '\x01'), 0, true},
        {"far_over", PathOp::download, all_but_nul(3000)},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, PathInErrorText, ::testing::ValuesIn(long_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
