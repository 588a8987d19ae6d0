// errortext is one printable line: what a server puts into libcurl's
// messages (here a certificate's subject) cannot retitle, colour or forge
// lines in the terminal or log it is printed to.
#include "ca_files.hpp"
#include "client_test.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarsek::testbed {
namespace {

bool printable_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

struct HostileSubject {
    const char* name;
    std::string common_name;
    std::string shown; // what errortext must hold of it
};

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
}

const HostileSubject subjects[] = {
    {"terminal_controls", "\033]0;PWNED\007\033[31mEVIL\r\nline2",
     "subject name '\\x1b]0;PWNED\\x07\\x1b[31mEVIL\\x0d\\x0aline2' does not match target host name '127.0.0.1'"},
    {"utf8_and_c1",
     "caf\xc3\xa9 \xc2\x9b"
     "31m",
     "'caf\\xc3\\xa9 \\xc2\\x9b31m'"},
    // libcurl keeps at most 255 bytes of a message; escaped, they stay
    // within the 1,024.
    {"long_controls", std::string(2000, '\033'), "'\\x1b\\x1b\\x1b"},
};

INSTANTIATE_TEST_SUITE_P(Subjects, ErrorText, ::testing::ValuesIn(subjects),
                         [](const auto& info) { return std::string(info.param.name); });

// A text over 1,024 bytes is cut to end in "...", never inside an escape.
// The client's own texts quote paths, so a long one shows it.
struct LongText {
    const char* name;
    std::string component;  // repeated to make the path
    std::string before_cut; // what stands right before "..."
    std::size_t least;      // the cut leaves at least this many bytes
};

class LongErrorText : public ::testing::TestWithParam<LongText> {};

TEST_P(LongErrorText, IsCutAt1024Bytes)
{
    const LongText& c = GetParam();
    std::string path = "/nonexistent";
    for (int i = 0; i < 8; ++i) {
        path += "/" + c.component;
    }
    TestServer server;
    Curl client;
    EXPECT_EQ(client.upload(server.http_url("/"), path), "");
    EXPECT_EQ(client.rescode, CURLE_READ_ERROR);
    EXPECT_TRUE(printable_ascii(client.errortext)) << client.errortext;
    EXPECT_GE(client.errortext.size(), c.least) << client.errortext;
    EXPECT_LE(client.errortext.size(), 1024U) << client.errortext;
    EXPECT_EQ(client.errortext.rfind("cannot open /nonexistent/", 0), 0U) << client.errortext;
    EXPECT_EQ(client.errortext.substr(client.errortext.size() - c.before_cut.size() - 3), c.before_cut + "...");
    EXPECT_EQ(server.connections(), 0U);
}

const LongText long_texts[] = {
    {"plain", std::string(200, 'a'), "aaaa", 1024},
    // 4-byte escapes may leave up to 3 bytes unused before the mark.
    {"escapes", std::string(200, '\033'), "\\x1b", 1021},
};

INSTANTIATE_TEST_SUITE_P(Paths, LongErrorText, ::testing::ValuesIn(long_texts),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarsek::testbed
