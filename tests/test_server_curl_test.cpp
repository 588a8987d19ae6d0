// The test server as the curl program sees it: exit codes for every scripted
// fault, keep-alive and certificate checks.
#include "testbed_fixtures.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace tarsek::testbed;

// Starts out as a failure: exit_code stays -1 when the pipe cannot be opened, and becomes -1 again
// when the shell did not exit normally.
struct CurlRun {
    int exit_code = -1;
    std::string output; // what -w printed
};

// The arguments are pasted into a shell command unescaped, so callers must quote what the shell
// would change, as in -w '%{http_code} '. A missing curl makes the shell exit with 127, which
// CurlProgramAgrees turns into a skip.
CurlRun run_curl(const std::string& arguments)
{
    // -q: no ~/.curlrc; --noproxy: never hand loopback traffic to a proxy.
    const std::string command = "curl -q -sS --noproxy '*' --max-time 20 " + arguments + " 2>/dev/null";
    CurlRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    // Drains the pipe before pclose waits, so curl cannot block on a full pipe. fread returns 0 at
    // the end, which stops the loop.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        run.output.append(buffer, n);
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TestServer, CurlProgramAgrees)
{
    if (run_curl("--version -o /dev/null").exit_code != 0)
        GTEST_SKIP() << "no curl program";
    const std::string dir = ::testing::TempDir();
    const std::string ca_file = dir + "testbed_ca_" + std::to_string(::getpid()) + ".pem";
    const std::string out_file = dir + "testbed_out_" + std::to_string(::getpid());
    // The temporary stream closes at the end of this statement, so the whole PEM is on disk before
    // curl opens it.
    std::ofstream(ca_file) << test_ca().cert_pem();

    TestServer server({localhost_credentials()});
    const std::string body = binary_body(5 << 20);
    server.route("/body", Reply::ok(body));
    server.route("/moved", Reply::redirect("/body", "see /body"));
    Reply cut = Reply::ok(body);
    cut.fault = Reply::Fault::truncate;
    cut.truncate_after = 4096;
    server.route("/cut", cut);
    Reply empty;
    empty.fault = Reply::Fault::close_without_reply;
    server.route("/empty", empty);
    Reply stall;
    stall.fault = Reply::Fault::stall;
    server.route("/stall", stall);

    // Two URLs in one run share a keep-alive connection.
    CurlRun twice = run_curl("--cacert " + ca_file + " -o /dev/null -o " + out_file + " -w '%{http_code} ' " +
                             server.https_url("/moved") + " " + server.https_url("/body"));
    EXPECT_EQ(twice.exit_code, 0);
    // Without -L the redirect is not followed, so -w prints one code per URL: 302 for /moved, then
    // 200 for /body. The first -o belongs to the first URL and the second to the second, so
    // out_file holds only /body.
    EXPECT_EQ(twice.output, "302 200 ");
    EXPECT_TRUE(read_file(out_file) == body);
    EXPECT_EQ(server.connections(), 1u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].header_values("Host"),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(server.https_port())});

    struct Case {
        std::string url;
        std::string options;
        int exit_code; // curl's documented exit codes
    };
    const Case cases[] = {
        {server.https_url("/moved"), "-L", 0},
        {server.http_url("/body"), "", 0},
        {server.https_url("/missing"), "", 0},
        {server.https_url("/missing"), "-f", 22},
        {server.https_url("/cut"), "", 18}, // partial file
        {server.http_url("/cut"), "", 18},
        {server.https_url("/empty"), "", 52}, // empty reply
        {server.http_url("/empty"), "", 52},
        {server.https_url("/stall"), "--max-time 1", 28}, // timed out
        {"https://localhost:" + std::to_string(server.https_port()) + "/body",
         "--resolve localhost:" + std::to_string(server.https_port()) + ":127.0.0.1", 0},
        {"https://wrong.test:" + std::to_string(server.https_port()) + "/body",
         "--resolve wrong.test:" + std::to_string(server.https_port()) + ":127.0.0.1", 60}, // bad peer certificate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.options);
        EXPECT_EQ(run_curl("--cacert " + ca_file + " -o /dev/null " + c.options + " " + c.url).exit_code, c.exit_code);
    }
    // Set after the table, because from here on TLS handshakes are cut and the https cases could
    // not run.
    server.set_close_during_handshake(true);
    EXPECT_EQ(run_curl("--cacert " + ca_file + " -o /dev/null " + server.https_url("/body")).exit_code, 35);

    std::remove(ca_file.c_str());
    std::remove(out_file.c_str());
}

} // namespace
