// Cookies over the wire: what the store keeps and sends back by libcurl's
// rules (path, expiry, each hop's own host), the cookie file read
// and written back whole, and stores kept apart between clients and handed
// over by a move. Names that a cookie's Domain needs run in the sandbox.
#include "client_test.hpp"
#include "curl_tool.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarsek::testbed {
namespace {

Reply setting(std::string cookie, std::string body = "set")
{
    return Reply::ok(std::move(body)).with_header("Set-Cookie", std::move(cookie));
}

// The Cookie line of each request the server saw, in order ("" for none).
std::vector<std::string> cookies_sent(const TestServer& server)
{
    std::vector<std::string> sent;
    for (const Request& request : server.requests()) {
        const auto values = request.header_values("Cookie");
        sent.push_back(values.empty() ? "" : values.front());
    }
    return sent;
}

class CookieServer {
public:
    CookieServer()
    {
        server.route("/login", setting("session=abc; Path=/"));
        server.route("/app/enter", setting("deep=1; Path=/app"));
        server.route("/logout", setting("session=gone; Max-Age=0; Path=/"));
        for (const char* path : {"/page", "/app/page"}) {
            server.route(path, Reply::ok("page"));
        }
    }
    std::string http(const char* path) const { return server.http_url(path); }
    TestServer server;
};

// Kept and sent back by path, dropped once expired; initially nothing is
// kept or sent.
TEST(Cookies, KeptAndSentByPathUntilExpired)
{
    CookieServer site;
    Curl off;
    off.get(site.http("/login"));
    off.get(site.http("/page"));
    Curl client;
    client.cookies(true);
    for (const char* path : {"/login", "/page", "/app/enter", "/app/page", "/page", "/logout", "/page"}) {
        EXPECT_EQ(client.get(site.http(path)),
                  path == std::string("/page") || path == std::string("/app/page") ? "page" : "set")
            << client.errortext;
    }
    const std::vector<std::string> sent{
        "", "", "", "session=abc", "session=abc", "deep=1; session=abc", "session=abc", "session=abc", ""};
    EXPECT_EQ(cookies_sent(site.server), sent);
}

// cookies(false) sends nothing and empties the store: on again, it starts
// empty.
TEST(Cookies, OffSendsNothingAndKeepsNothing)
{
    CookieServer site;
    Curl client;
    client.cookies(true).keepalive(true);
    client.get(site.http("/login"));
    client.get(site.http("/page"));
    client.cookies(false).get(site.http("/page"));
    client.cookies(true).get(site.http("/page"));
    EXPECT_EQ(cookies_sent(site.server), (std::vector<std::string>{"", "session=abc", "", ""}));
}

// Each redirect hop gets the cookies of its own host, and a cookie set by a
// redirect counts for the next hop.
TEST(Cookies, EachHopGetsItsOwnHostsCookies)
{
    TestServer first;
    TestServer other; // reached as localhost: another host to the cookie engine
    const std::string other_url = "http://localhost:" + std::to_string(other.http_port());
    first.route("/login", setting("first=1; Path=/"));
    first.route("/go", Reply::redirect("/landing", "").with_header("Set-Cookie", "hop=1; Path=/"));
    first.route("/landing", Reply::redirect(other_url + "/end", ""));
    other.route("/end", setting("second=2; Path=/", "end"));
    other.route("/back", Reply::redirect(first.http_url("/page"), ""));
    first.route("/page", Reply::ok("page"));
    Curl client;
    client.cookies(true).followredirects(3);
    client.get(first.http_url("/login"));
    EXPECT_EQ(client.get(first.http_url("/go")), "end") << client.errortext;
    EXPECT_EQ(client.get(other_url + "/back"), "page") << client.errortext;
    EXPECT_EQ(cookies_sent(first), (std::vector<std::string>{"", "first=1", "first=1; hop=1", "first=1; hop=1"}));
    EXPECT_EQ(cookies_sent(other), (std::vector<std::string>{"", "second=2"}));
}

// Two clients of one batch keep apart stores; a moved client takes its
// store along, and clearcookies() empties it.
TEST(Cookies, EachClientKeepsItsOwnStore)
{
    TestServer server;
    server.route("/as-a", setting("who=a"));
    server.route("/as-b", setting("who=b"));
    server.route("/page", Reply::ok("page"));
    Curl a;
    Curl b;
    a.cookies(true);
    b.cookies(true);
    Batch batch;
    batch.get(a, server.http_url("/as-a")).get(b, server.http_url("/as-b"));
    batch.get(a, server.http_url("/page?a")).get(b, server.http_url("/page?b")).run();
    for (const Request& request : server.requests()) {
        const auto values = request.header_values("Cookie");
        if (request.target == "/page?a") {
            EXPECT_EQ(values, std::vector<std::string>{"who=a"});
        } else if (request.target == "/page?b") {
            EXPECT_EQ(values, std::vector<std::string>{"who=b"});
        } else {
            EXPECT_TRUE(values.empty());
        }
    }
    server.route("/page?a", Reply::ok("page"));
    server.clear_records();
    Curl moved = std::move(a);
    moved.get(server.http_url("/page?a"));
    a.get(server.http_url("/page?a"));
    moved.keepalive(true).get(server.http_url("/page?a"));
    moved.clearcookies().get(server.http_url("/page?a"));
    EXPECT_EQ(cookies_sent(server), (std::vector<std::string>{"who=a", "", "who=a", ""}));
}

// The cookie file: read at the next request, written back after each that
// changed the store, whole (a temporary file renamed over it), 0600 when
// new and with its own mode when replaced, in the format curl reads.
TEST(CookieFile, ReadAndWrittenWhole)
{
    TARSEK_REQUIRE_CURL_TOOL();
    CookieServer site;
    const TempDir dir;
    const std::string jar = dir.path() + "/jar.txt";
    Curl client;
    client.cookiefile(jar);
    client.get(site.http("/page"));
    EXPECT_FALSE(std::filesystem::exists(jar)) << "nothing to keep, nothing written";
    client.get(site.http("/login"));
    ASSERT_TRUE(std::filesystem::exists(jar)) << client.errortext;
    struct stat info {};
    ASSERT_EQ(::stat(jar.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // curl reads it and sends the cookie.
    EXPECT_EQ(run_curl({"-b", jar, site.http("/page")}).out, "page");
    EXPECT_EQ(cookies_sent(site.server).back(), "session=abc");

    // Another client reads it at its first request; its change is written
    // over the file, which keeps the mode it was given.
    ASSERT_EQ(::chmod(jar.c_str(), 0640), 0);
    Curl later;
    later.cookiefile(jar).get(site.http("/app/enter"));
    EXPECT_EQ(cookies_sent(site.server).back(), "session=abc");
    ASSERT_EQ(::stat(jar.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640U);
    const std::string written = read_file(jar).value_or("");
    EXPECT_EQ(written.rfind("# Netscape HTTP Cookie File\n", 0), 0U) << written;
    EXPECT_NE(written.find("\tdeep\t1"), std::string::npos) << written;
    EXPECT_NE(written.find("\tsession\tabc"), std::string::npos) << written;
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++entries;
        EXPECT_EQ(entry.path().filename(), "jar.txt") << "no temporary file left behind";
    }
    EXPECT_EQ(entries, 1U);

    // Emptied: written at the next request, and not read again.
    later.clearcookies().get(site.http("/page"));
    EXPECT_EQ(cookies_sent(site.server).back(), "");
    EXPECT_EQ(read_file(jar).value_or("").find("\tsession\t"), std::string::npos);
}

TEST(CookieFile, OneThatCannotBeUsedFailsBeforeConnecting)
{
    CookieServer site;
    const TempDir dir;
    struct Row {
        std::string path;
        CURLcode code;
        std::string says;
    };
    for (const Row& row : {Row{dir.path(), CURLE_READ_ERROR, "is a directory, not a regular file"},
                           Row{dir.path() + "/missing/jar.txt", CURLE_WRITE_ERROR,
                               "cannot write the cookie file " + dir.path() + "/missing/jar.txt: No such file"},
                           Row{std::string("jar\0.txt", 8), CURLE_BAD_FUNCTION_ARGUMENT, "holds a NUL byte"}}) {
        Curl client;
        client.cookiefile(row.path);
        EXPECT_EQ(client.get(site.http("/login")), "");
        EXPECT_EQ(client.rescode, row.code) << row.path;
        EXPECT_NE(client.errortext.find(row.says), std::string::npos) << client.errortext;
    }
    EXPECT_EQ(site.server.connections(), 0U);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path())) << "a path it could not read is never written over";
}

} // namespace
} // namespace tarsek::testbed
