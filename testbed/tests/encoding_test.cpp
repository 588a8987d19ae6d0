// Encoded bodies decoded by the curl program (--compressed), a decoder the
// project did not write: each coding round-trips, and a gzip bomb is small
// and inflates to all its zeros.
#include "curl_tool.hpp"
#include "encoding.hpp"
#include "helpers.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

// What curl wrote for `encoded`, served as `encoding` over HTTPS.
std::string decoded_by_curl(const std::string& encoded, Encoding encoding)
{
    TestServer server;
    server.route("/", Reply::ok(encoded).with_header("Content-Encoding", std::string(encoding_token(encoding))));
    const TempDir dir;
    const ChildResult run = run_curl({"--compressed", "-o", dir.path() + "/body", server.https_url("/")});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return read_file(dir.path() + "/body").value_or("(nothing written)");
}

class Coding : public ::testing::TestWithParam<Encoding> {};

TEST_P(Coding, RoundTripsThroughTheCurlProgram)
{
    TARSEK_REQUIRE_CURL_TOOL();
    const std::string body = pattern_body(std::size_t{1} << 20);
    const std::string encoded = encode(body, GetParam());
    EXPECT_NE(encoded, body);
    EXPECT_TRUE(decoded_by_curl(encoded, GetParam()) == body);
    EXPECT_EQ(decoded_by_curl(encode("", GetParam()), GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Encodings, Coding,
                         ::testing::Values(Encoding::gzip, Encoding::deflate, Encoding::br, Encoding::zstd),
                         [](const auto& info) { return std::string(encoding_token(info.param)); });

TEST(Coding, GzipBombsAreSmallAndInflateToAllTheirZeros)
{
    TARSEK_REQUIRE_CURL_TOOL();
    const std::size_t size = std::size_t{64} << 20;
    const std::string zeros(size, '\0');
    for (const std::string& bomb : {gzip_of_zeros(size), encode(zeros, Encoding::gzip)}) {
        EXPECT_LT(bomb.size(), std::size_t{1} << 20);
        EXPECT_TRUE(decoded_by_curl(bomb, Encoding::gzip) == zeros);
    }
    EXPECT_EQ(decoded_by_curl(gzip_of_zeros(0), Encoding::gzip), "");
}

} // namespace
} // namespace tarsek::testbed
