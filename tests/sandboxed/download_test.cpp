// download(): the body goes to a file through a temporary file beside it,
// put in place only after a complete 2xx answer. Every failure leaves the
// path as it was and no temporary file behind.
//
// The cases run in a mount namespace of their own, where a read-only bind
// mount and a small tmpfs make directories that refuse writes even to root
// (which ignores permission bits). Nothing mounted here is seen outside.
#include "../client_test.hpp"
#include "helpers.hpp"
#include "sandboxed.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace tarsek::testbed {
namespace {

const std::string big = pattern_body(std::size_t{3} << 20);
const std::string empty;
const std::string old_contents = "the old contents\n";
constexpr const char* file_name = "out.bin";

// The names in `dir`, sorted.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

void make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + path + ": " + errno_text(errno));
    }
}

// A mount of the test's own, taken down when it goes, before the TempDir
// beneath it is removed.
class Mount {
public:
    explicit Mount(std::string target) : target_(std::move(target)) {}
    ~Mount() { ::umount2(target_.c_str(), MNT_DETACH); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

private:
    std::string target_;
};

std::unique_ptr<Mount> read_only(const std::string& dir)
{
    if (::mount(dir.c_str(), dir.c_str(), "none", MS_BIND, nullptr) != 0) {
        throw std::runtime_error("bind mount " + dir + ": " + errno_text(errno));
    }
    auto mounted = std::make_unique<Mount>(dir);
    if (::mount("none", dir.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw std::runtime_error("read-only remount " + dir + ": " + errno_text(errno));
    }
    return mounted;
}

// Room for the old contents, far too little for the body.
std::unique_ptr<Mount> small_tmpfs(const std::string& dir)
{
    if (::mount("tarsek-small", dir.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
        throw std::runtime_error("tmpfs on " + dir + ": " + errno_text(errno));
    }
    return std::make_unique<Mount>(dir);
}

// Where the file is to go.
enum class Place {
    plain,          // a writable directory
    read_only,      // a read-only bind mount: EROFS
    full_disk,      // a 64 KiB tmpfs: ENOSPC while writing
    parent_is_file, // the path's parent is a regular file: ENOTDIR
    parent_missing, // the path's parent does not exist: ENOENT
};

bool needs_mounts(Place place)
{
    return place == Place::read_only || place == Place::full_disk;
}

// A place made ready, with or without an old file at the path.
struct Spot {
    std::string dir;                // what is listed afterwards
    std::string path;               // what download() is given
    std::vector<std::string> names; // what the listing must show
    std::unique_ptr<Mount> mount;
};

Spot prepare(Place place, const TempDir& root, bool existing)
{
    Spot spot;
    spot.dir = root.path();
    switch (place) {
    case Place::plain: break;
    case Place::read_only: spot.dir += "/read-only"; break;
    case Place::full_disk: spot.dir += "/small"; break;
    case Place::parent_is_file:
        write_file(root.path() + "/file", old_contents);
        spot.path = root.path() + "/file/" + file_name;
        spot.names = {"file"};
        return spot;
    case Place::parent_missing: spot.path = root.path() + "/missing/" + file_name; return spot;
    }
    spot.path = spot.dir + "/" + file_name;
    if (spot.dir != root.path()) {
        make_dir(spot.dir);
    }
    if (place == Place::full_disk) {
        spot.mount = small_tmpfs(spot.dir);
    }
    if (existing) {
        write_file(spot.path, old_contents);
        spot.names = {file_name};
    }
    if (place == Place::read_only) {
        spot.mount = read_only(spot.dir);
    }
    return spot;
}

// Sets the umask for one test, and puts the old one back.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

struct WriteCase {
    const char* name;
    bool existing;
    mode_t umask;
    const std::string& body;
    bool via_redirect; // reached through a followed 302 whose own body must not be written
};

void PrintTo(const WriteCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<WriteCase>& write_cases()
{
    static const std::vector<WriteCase> cases = {
        {"new_file_umask_027", false, 027, big, false}, {"new_file_umask_002", false, 002, big, false},
        {"over_old_file", true, 022, big, false},       {"empty_body", false, 022, empty, false},
        {"after_redirect", false, 022, big, true},
    };
    return cases;
}

class DownloadWrites : public ::testing::TestWithParam<std::tuple<WriteCase, Scheme>> {};

// The whole body, byte for byte, and nothing else left in the directory; a
// new file's mode is 0666 less the umask.
TEST_P(DownloadWrites, TheBodyByteForByte)
{
    const auto& [c, scheme] = GetParam();
    const Umask mask(c.umask);
    TempDir root;
    const Spot spot = prepare(Place::plain, root, c.existing);
    TestServer server;
    server.route("/file", Reply::ok(c.body));
    server.route("/moved", Reply::redirect("/file", "the redirect's own body"));
    Curl client = client_for(scheme);
    client.followredirects(c.via_redirect ? 1 : 0);
    const std::int64_t result = client.download(server.url(scheme, c.via_redirect ? "/moved" : "/file"), spot.path);
    EXPECT_EQ(client.rescode, CURLE_OK) << client.errortext;
    EXPECT_EQ(client.errortext, "");
    EXPECT_EQ(client.httpstatus, 200);
    EXPECT_EQ(result, static_cast<std::int64_t>(c.body.size()));
    const std::optional<std::string> written = read_file(spot.path);
    ASSERT_TRUE(written.has_value()) << spot.path;
    EXPECT_EQ(written->size(), c.body.size());
    EXPECT_TRUE(*written == c.body) << "the file differs from the body";
    EXPECT_EQ(listing(spot.dir), std::vector<std::string>{file_name});
    if (!c.existing) {
        struct stat info {};
        ASSERT_EQ(::stat(spot.path.c_str(), &info), 0) << errno_text(errno);
        EXPECT_EQ(info.st_mode & 07777, 0666U & ~c.umask) << std::oct << (info.st_mode & 07777);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadWrites, over_both_schemes(write_cases()), RowAndSchemeName());

struct FailCase {
    std::string name;
    Place place;
    Reply (*reply)();       // made by the case: a row holds no body, which every process would copy
    std::int64_t bodylimit; // 0: none
    CURLcode code;
    long status; // 0: no answer
    int error;   // errno whose text errortext shows; 0: none expected
    bool existing;
};

void PrintTo(const FailCase& c, std::ostream* out)
{
    *out << c.name;
}

const std::vector<FailCase>& fail_cases()
{
    static const std::vector<FailCase> cases = [] {
        const std::vector<FailCase> kinds = {
            {"status_404", Place::plain, [] { return Reply::status_with(404, pattern_body(5000)); }, 0,
             CURLE_HTTP_RETURNED_ERROR, 404, 0, false},
            {"redirect_not_followed", Place::plain, [] { return Reply::redirect("/elsewhere", "moved"); }, 0,
             CURLE_HTTP_RETURNED_ERROR, 302, 0, false},
            {"cut_transfer", Place::plain, [] { return Reply::truncated(big, 300001); }, 0, CURLE_PARTIAL_FILE, 200, 0,
             false},
            {"over_bodylimit", Place::plain, [] { return Reply::chunked(big).with_chunks_of(4093); }, 100000,
             CURLE_FILESIZE_EXCEEDED, 200, 0, false},
            {"read_only_dir", Place::read_only, [] { return Reply::ok(big); }, 0, CURLE_WRITE_ERROR, 0, EROFS, false},
            {"full_disk", Place::full_disk, [] { return Reply::ok(big); }, 0, CURLE_WRITE_ERROR, 200, ENOSPC, false},
            {"parent_is_file", Place::parent_is_file, [] { return Reply::ok(big); }, 0, CURLE_WRITE_ERROR, 0, ENOTDIR,
             false},
            {"parent_missing", Place::parent_missing, [] { return Reply::ok(big); }, 0, CURLE_WRITE_ERROR, 0, ENOENT,
             false},
        };
        std::vector<FailCase> rows;
        for (const FailCase& kind : kinds) {
            rows.push_back(kind);
            rows.back().name += "_new";
            if (kind.place != Place::parent_is_file && kind.place != Place::parent_missing) {
                rows.push_back(kind);
                rows.back().name += "_over_old";
                rows.back().existing = true;
            }
        }
        return rows;
    }();
    return cases;
}

class DownloadFails : public ::testing::TestWithParam<std::tuple<FailCase, Scheme>> {};

// The path is left as it was and the directory holds nothing new. A file
// that cannot even be created fails before any connection, with the path
// and the system's reason in errortext.
TEST_P(DownloadFails, LeavingThePathAsItWas)
{
    const auto& [c, scheme] = GetParam();
    if (needs_mounts(c.place)) {
        TARSEK_REQUIRE_SANDBOX();
    }
    TempDir root;
    const Spot spot = prepare(c.place, root, c.existing);
    TestServer server;
    server.route("/file", c.reply());
    Curl client = client_for(scheme);
    client.bodylimit(c.bodylimit);
    const std::int64_t result = client.download(server.url(scheme, "/file"), spot.path);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client.rescode, c.code) << client.errortext;
    EXPECT_EQ(client.httpstatus, c.status);
    EXPECT_NE(client.errortext, "");
    if (c.error != 0) {
        EXPECT_NE(client.errortext.find(spot.path), std::string::npos) << client.errortext;
        EXPECT_NE(client.errortext.find(std::strerror(c.error)), std::string::npos) << client.errortext;
    }
    if (c.status == 0) {
        EXPECT_EQ(server.connections(), 0U) << "connected although the file could not be made";
        EXPECT_EQ(client.lasturl, "");
    }
    EXPECT_EQ(read_file(spot.path), c.existing ? std::optional<std::string>(old_contents) : std::nullopt);
    EXPECT_EQ(listing(spot.dir), spot.names) << "something was left in " << spot.dir;
    if (c.place == Place::parent_is_file) {
        EXPECT_EQ(read_file(spot.dir + "/file"), old_contents);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DownloadFails, over_both_schemes(fail_cases()), RowAndSchemeName());

// A file replaced keeps its permission bits, whatever the umask; a new one
// has 0666 less the umask.
TEST(DownloadModes, AReplacedFileKeepsItsModeANewOneTakesTheUmask)
{
    TestServer server;
    server.route("/file", Reply::ok("new contents"));
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        const Umask umask(mask);
        TempDir root;
        const std::string old_path = root.path() + "/private";
        write_file(old_path, old_contents);
        ASSERT_EQ(::chmod(old_path.c_str(), 0600), 0);
        const std::string shared_path = root.path() + "/shared";
        write_file(shared_path, old_contents);
        ASSERT_EQ(::chmod(shared_path.c_str(), 0644), 0);
        const std::string new_path = root.path() + "/new";
        Curl client;
        for (const std::string& path : {old_path, shared_path, new_path}) {
            ASSERT_EQ(client.download(server.http_url("/file"), path), 12) << path << ": " << client.errortext;
        }
        struct stat info {};
        ASSERT_EQ(::stat(old_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600U) << "umask " << mask;
        ASSERT_EQ(::stat(shared_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644U) << "umask " << mask;
        ASSERT_EQ(::stat(new_path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0666U & ~mask) << "umask " << mask;
    }
}

// Only a regular file (or a link, as ever) is replaced: a device, a FIFO, a
// socket or a directory at the path is refused before connecting, and so
// is an empty path.
TEST(DownloadChecks, ATargetThatIsNotARegularFileIsRefusedBeforeConnecting)
{
    TempDir root;
    TestServer server;
    server.route("/file", Reply::ok("must not be fetched"));
    const std::string device = root.path() + "/null";
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << errno_text(errno);
    const std::string fifo = root.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << errno_text(errno);
    const std::string socket_path = root.path() + "/socket"; // a bound AF_UNIX socket's node
    Fd unix_socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(unix_socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << errno_text(errno);
    const std::string dir = root.path() + "/dir";
    make_dir(dir);
    const std::vector<std::pair<std::string, std::string>> targets = {
        {device, "a character device"}, {fifo, "a FIFO"}, {socket_path, "a socket"}, {dir, "a directory"}};
    Curl client;
    for (const auto& [path, kind] : targets) {
        EXPECT_EQ(client.download(server.http_url("/file"), path), 0) << path;
        EXPECT_EQ(client.rescode, CURLE_WRITE_ERROR) << path;
        EXPECT_EQ(client.errortext, "cannot download to " + path + ": it is " + kind + ", not a regular file");
    }
    EXPECT_EQ(client.download(server.http_url("/file"), ""), 0);
    EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT);
    EXPECT_EQ(client.errortext, "download path is empty");
    EXPECT_EQ(server.connections(), 0U);
    struct stat info {};
    ASSERT_EQ(::lstat(device.c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device was replaced";
}

TEST(DownloadChecks, PathHoldingNulIsRefusedBeforeConnecting)
{
    TempDir root;
    TestServer server;
    server.route("/file", Reply::ok("must not be fetched"));
    const std::string path = root.path() + "/out" + std::string("\0.bin", 5);
    for (const Scheme scheme : {Scheme::http, Scheme::https}) {
        Curl client = client_for(scheme);
        EXPECT_EQ(client.download(server.url(scheme, "/file"), path), 0) << scheme;
        EXPECT_EQ(client.rescode, CURLE_BAD_FUNCTION_ARGUMENT) << scheme;
        EXPECT_NE(client.errortext, "") << scheme;
    }
    EXPECT_EQ(server.connections(), 0U);
    EXPECT_EQ(listing(root.path()), std::vector<std::string>{});
}

} // namespace
} // namespace tarsek::testbed
