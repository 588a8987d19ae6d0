// The sandbox must be entered by a single-threaded process, and entering it
// cannot be undone, so every sandbox case re-runs this binary as a child
// ("probe") that enters it and reports what it sees as "probe:key=value"
// lines, plus copies of the files it sees under /etc.

#include "child_process.hpp"
#include "sandbox.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tb = tarsek::testbed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// These constants tie run_probe() to DISABLED_Run: the parent passes the mode and directory in the
// environment and selects the test by its full name. Renaming the TEST without kProbeTest would
// leave the child with nothing to run, and every fact would read "<missing>".
constexpr char kModeEnv[] = "TARSEK_SANDBOX_PROBE";
constexpr char kDirEnv[] = "TARSEK_SANDBOX_PROBE_DIR";
constexpr char kProbeTest[] = "SandboxProbe.DISABLED_Run";

// Not a real certificate: the bundle is only compared as text here.
constexpr char kExtraPem[] = "-----BEGIN CERTIFICATE-----\n"
                             "dGFyc2VrIHNhbmRib3ggdGVzdCBjZXJ0aWZpY2F0ZQ==\n"
                             "-----END CERTIFICATE-----\n";

// The expected values in ResolvesNamesFromTheHostsMap repeat these entries, including their order
// in the hosts file, so the two have to change together.
tb::SandboxConfig probe_config()
{
    tb::SandboxConfig config;
    config.hosts = {{"127.0.0.1", "example.com"}, {"127.0.0.2", "api.example.test"}, {"::1", "v6.example.test"}};
    config.extra_ca_pem = kExtraPem;
    return config;
}

// An unopenable file gives nullopt and an empty one gives "", so the snapshots can tell a missing
// file from an empty one.
std::optional<std::string> slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool spill(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// Errors, including a missing directory, give false. The cleanup checks therefore also require
// that the directory still exists.
bool dir_is_empty(const std::string& dir)
{
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

std::string self_exe()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// ---- Running the probe -----------------------------------------------------

class TempDir {
public:
    // mkdtemp() replaces the X's in the string itself, so it needs the writable buffer. If it
    // fails, path_ stays empty, which callers can test and which keeps the destructor from
    // removing anything.
    TempDir()
    {
        std::string templ = (fs::temp_directory_path() / "tarsek-sandbox-test.XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr)
            path_ = templ;
    }
    // An object owns its directory, so a copy would lead to a second removal while the other owner
    // still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Probe {
    tb::ChildResult child;
    std::map<std::string, std::string> facts;

    // The placeholder makes an absent fact comparable like any other value: "<missing>" for
    // setup_error or error means that the probe did not report that failure.
    std::string get(const std::string& key) const
    {
        auto it = facts.find(key);
        return it == facts.end() ? "<missing>" : it->second;
    }
    std::string describe() const
    {
        return "probe exit " + std::to_string(child.exit_code) + " signal " + std::to_string(child.term_signal) +
               "\n--- stdout\n" + child.out + "\n--- stderr\n" + child.err;
    }
};

// The sandbox's temporary files go to <dir>/tmp, so the tests can see them cleaned up.
Probe run_probe(const std::string& mode, const std::string& dir)
{
    fs::create_directories(dir + "/tmp");
    tb::ChildOptions options;
    options.timeout = 60s;
    // TMPDIR sends the child's temporary files to a directory of their own, so leftovers are not
    // confused with the inside-* copies one level up.
    options.env = {std::string(kModeEnv) + "=" + mode, std::string(kDirEnv) + "=" + dir, "TMPDIR=" + dir + "/tmp"};
    Probe probe;
    probe.child = tb::run_child(
        {self_exe(), std::string("--gtest_filter=") + kProbeTest, "--gtest_also_run_disabled_tests"}, options);
    std::istringstream lines(probe.child.out);
    // Lines without the prefix are gtest's output and are skipped. "probe:links=lo" has its '=' at
    // index 11, giving the 5-character key "links" and the value "lo".
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("probe:", 0) != 0)
            continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            probe.facts[line.substr(6, eq - 6)] = line.substr(eq + 1);
    }
    return probe;
}

// Mount points in this (the outer) namespace that sit on a file the sandbox replaces.
std::vector<std::string> replaced_files_mounted_here()
{
    // A bind mount over a file is listed in mountinfo with the file's own path as mount point, so
    // these are the paths to look for. The result depends on the mount namespace of the caller:
    // the parent sees its own, probe_nested() the one it created.
    const std::vector<std::string> targets = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                                              tb::system_ca_bundle_path()};
    std::vector<std::string> found;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point;
        fields >> id >> parent >> dev >> root >> mount_point;
        if (std::find(targets.begin(), targets.end(), mount_point) != targets.end())
            found.push_back(line);
    }
    return found;
}

// ---- The probe side -------------------------------------------------------

void fact(const std::string& key, const std::string& value)
{
    std::cout << "probe:" << key << "=" << value << std::endl;
}

// Unlisted codes keep their number, so an unexpected error can still be identified in a failure
// message.
std::string gai_name(int rc)
{
    switch (rc) {
    case 0: return "0";
    case EAI_NONAME: return "EAI_NONAME";
    case EAI_AGAIN: return "EAI_AGAIN";
    case EAI_FAIL: return "EAI_FAIL";
#ifdef EAI_NODATA
    case EAI_NODATA: return "EAI_NODATA";
#endif
    case EAI_SYSTEM: return "EAI_SYSTEM";
    default: return "EAI(" + std::to_string(rc) + ")";
    }
}

// Sorted, comma-joined numeric addresses, or the getaddrinfo error.
std::string lookup(const char* name)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0)
        return "error:" + gai_name(rc);
    std::vector<std::string> addresses;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            addresses.emplace_back(text);
        }
    }
    ::freeaddrinfo(res);
    // std::unique drops only adjacent duplicates, so the sort has to come first. It also gives a
    // fixed order for the exact comparisons in the tests.
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::string joined;
    for (const auto& a : addresses)
        joined += (joined.empty() ? "" : ",") + a;
    return joined;
}

std::string interfaces()
{
    std::string names;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (const struct if_nameindex* i = list; i->if_index != 0; ++i)
            names += (names.empty() ? "" : ",") + std::string(i->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

// strerrorname_np() gives the symbolic name, such as "ENETUNREACH", whatever the locale, and null
// for an unknown number, which is then printed in decimal.
std::string errno_name(int e)
{
    const char* name = strerrorname_np(e);
    return name != nullptr ? name : std::to_string(e);
}

// A listener on 127.0.0.1:443 reached by connecting to "example.com:443".
std::string talk_over_port_443()
{
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string outcome = "ok";
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(443);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* target = nullptr;
    char buf[8] = {};
    // Each step runs only if the ones before it succeeded, and the outcome names the step that
    // failed. The connection waits in the listen backlog until accept4() takes it, which is why no
    // second thread is needed.
    if (server < 0 || client < 0) {
        outcome = "socket:" + errno_name(errno);
    } else if (::bind(server, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        outcome = "bind:" + errno_name(errno);
    } else if (::listen(server, 1) != 0) {
        outcome = "listen:" + errno_name(errno);
    } else if (::getaddrinfo("example.com", "443", &hints, &target) != 0) {
        outcome = "getaddrinfo failed";
    } else if (::connect(client, target->ai_addr, target->ai_addrlen) != 0) {
        outcome = "connect:" + errno_name(errno);
    } else if (const int peer = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC); peer < 0) {
        outcome = "accept:" + errno_name(errno);
    } else {
        if (::send(client, "ping", 4, MSG_NOSIGNAL) != 4 || ::recv(peer, buf, 4, MSG_WAITALL) != 4 ||
            std::string(buf) != "ping") {
            outcome = "exchange failed";
        }
        ::close(peer);
    }
    if (target != nullptr)
        ::freeaddrinfo(target);
    if (server >= 0)
        ::close(server);
    if (client >= 0)
        ::close(client);
    return outcome;
}

// Whether any route leads off the machine: connecting a UDP socket sends nothing.
std::string route_to_documentation_address()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    // errno has to be read before close(), which may change it.
    const std::string outcome =
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? "connected" : errno_name(errno);
    ::close(s);
    return outcome;
}

// Comparing all three members at once shows whether a refused entry left the process where it was.
// The namespace numbers are inodes under /proc/self/ns, which differ between namespaces that exist
// at the same time.
struct ProcessState {
    ino_t net = 0, mnt = 0;
    std::string cwd;
    bool operator==(const ProcessState&) const = default;
};

ProcessState process_state()
{
    ProcessState state;
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) == 0)
        state.net = st.st_ino;
    if (::stat("/proc/self/ns/mnt", &st) == 0)
        state.mnt = st.st_ino;
    std::error_code ec;
    state.cwd = fs::current_path(ec).string();
    return state;
}

void probe_inside(const std::string& dir)
{
    const ProcessState before = process_state();
    if (auto reason = tb::enter_sandbox(probe_config())) {
        fact("error", *reason);
        return;
    }
    const ProcessState after = process_state();
    fact("entered", "1");
    // Both namespaces must have changed: a new network namespace with the old mount namespace
    // still reports "0".
    fact("new_namespaces", before.net != after.net && before.mnt != after.mnt ? "1" : "0");
    fact("same_cwd", before.cwd == after.cwd ? "1" : "0");
    for (const char* name : {"example.com", "api.example.test", "v6.example.test", "localhost"}) {
        fact(std::string("addr.") + name, lookup(name));
    }
    addrinfo* res = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int rc = ::getaddrinfo("no-such-host.invalid", "443", nullptr, &res);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (res != nullptr)
        ::freeaddrinfo(res);
    fact("unknown.rc", gai_name(rc));
    fact("unknown.ms", std::to_string(took.count()));
    fact("links", interfaces());
    fact("port443", talk_over_port_443());
    fact("route.192.0.2.1", route_to_documentation_address());
    const std::pair<const char*, const char*> copies[] = {{"/etc/hosts", "hosts"},
                                                          {"/etc/resolv.conf", "resolv.conf"},
                                                          {"/etc/nsswitch.conf", "nsswitch.conf"},
                                                          {tb::system_ca_bundle_path(), "bundle"}};
    // Copied from within, since the parent's mount namespace shows the real files at these paths.
    // A failed read leaves no copy, and inside() then gives "<unreadable>".
    for (const auto& [from, to] : copies) {
        if (auto text = slurp(from))
            spill(dir + "/inside-" + to, *text);
    }
}

void probe_state_after(const std::optional<std::string>& reason, const ProcessState& before)
{
    fact("reason", reason ? *reason : "<none>");
    fact("unchanged", process_state() == before ? "1" : "0");
}

// Drops every capability rather than switching uid: works for root and inside
// a user namespace alike, and CAP_SYS_ADMIN is what the sandbox needs.
void probe_unprivileged()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        fact("setup_error", "dropping capabilities: " + errno_name(errno));
        return;
    }
    // Taken after the capabilities are gone, so the comparison covers the attempt to enter and not
    // the preparation.
    const ProcessState before = process_state();
    probe_state_after(tb::enter_sandbox(probe_config()), before);
}

void probe_threaded()
{
    std::promise<void> release;
    // Waiting on the future keeps this thread alive throughout the attempt; a thread that returned
    // at once might be gone before enter_sandbox() counts threads.
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    const ProcessState before = process_state();
    const auto reason = tb::enter_sandbox(probe_config());
    release.set_value();
    other.join();
    probe_state_after(reason, before);
}

void probe_malformed()
{
    const ProcessState before = process_state();
    tb::SandboxConfig spaced;
    // A hosts file separates names with blanks, so "two words" would be read as two names. The
    // second configuration has a valid name but puts a name where the address belongs.
    spaced.hosts = {{"127.0.0.1", "two words"}};
    fact("reason.name", tb::enter_sandbox(spaced).value_or("<none>"));
    tb::SandboxConfig unnumbered;
    unnumbered.hosts = {{"localhost", "example.com"}};
    probe_state_after(tb::enter_sandbox(unnumbered), before);
}

// Chrooted, in a mount namespace of the probe's own, into a directory that is
// not a mount point: there making "/" private fails after unshare, so
// enter_sandbox has to find its way back to the original namespaces and root.
void probe_rollback(const std::string& dir)
{
    const std::string root = dir + "/root";
    std::error_code ec;
    // Errors are ignored here because a directory missing for the files makes spill() fail, and
    // one missing for /proc or /work fails its own step below.
    for (const char* sub : {"/etc/ssl/certs", "/proc", "/tmp", "/work"})
        fs::create_directories(root + sub, ec);
    const bool files =
        spill(root + "/etc/hosts", "chroot hosts\n") && spill(root + tb::system_ca_bundle_path(), "chroot bundle\n");
    // A bind of /proc rather than a new proc mount, which a user namespace forbids.
    const char* step = nullptr;
    // step stays null only if the whole chain succeeds. Since the chain stops at the first failing
    // call, errno still belongs to the step that is reported.
    if (!files) {
        step = "writing files";
    } else if (::unshare(CLONE_NEWNS) != 0) {
        step = "unshare";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        step = "making / private";
    } else if (::mount("/proc", (root + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        step = "binding /proc";
    } else if (::chroot(root.c_str()) != 0 || ::chdir("/work") != 0) {
        step = "chroot";
    }
    if (step != nullptr) {
        fact("setup_error", std::string("preparing the chroot: ") + step + ": " + errno_name(errno));
        return;
    }
    ::setenv("TMPDIR", "/tmp", 1);
    const ProcessState before = process_state();
    probe_state_after(tb::enter_sandbox(probe_config()), before);
    // The text exists only in the chroot's hosts file, so finding it proves that "/" still leads
    // there. An unreadable file compares unequal and gives "0".
    fact("root_kept", slurp("/etc/hosts") == "chroot hosts\n" ? "1" : "0");
    fact("tmp_empty", dir_is_empty("/tmp") ? "1" : "0");
}

// Runs the usual probe one level down, below a mount namespace of this
// probe's own whose mounts are shared (as "/" is on systemd hosts, but cut off
// from the real system first): any bind mount the sandbox failed to keep
// private would show up here.
void probe_nested(const std::string& dir)
{
    // Private first cuts the link to the outer mounts, then shared starts a peer group that the
    // inner probe's namespace will inherit. Without the second step nothing could propagate, and
    // the leak check would pass whatever the sandbox did.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        fact("setup_error", "preparing a shared mount namespace: " + errno_name(errno));
        return;
    }
    const Probe inner = run_probe("inside", dir + "/inner");
    fact("inner_entered", inner.get("entered"));
    fact("inner_error", inner.get("error"));
    // Runs after the inner probe has ended, in the namespace that was shared with it. The first
    // leaked mountinfo line is enough to show which file was affected.
    const auto leaked = replaced_files_mounted_here();
    fact("leaked", leaked.empty() ? "none" : leaked.front());
}

} // namespace

// Runs only when this binary is started by run_probe().
TEST(SandboxProbe, DISABLED_Run)
{
    // Both are set by the parent. Setup problems are reported as facts and do not fail this test,
    // so the parent has to judge a run by its facts and not by its exit code alone.
    const char* mode = std::getenv(kModeEnv);
    const char* dir = std::getenv(kDirEnv);
    if (mode == nullptr || dir == nullptr)
        GTEST_SKIP() << "only meaningful as a child of the sandbox tests";
    const std::string m = mode;
    if (m == "inside") {
        probe_inside(dir);
    } else if (m == "unprivileged") {
        probe_unprivileged();
    } else if (m == "threaded") {
        probe_threaded();
    } else if (m == "malformed") {
        probe_malformed();
    } else if (m == "rollback") {
        probe_rollback(dir);
    } else if (m == "nested") {
        probe_nested(dir);
    } else {
        FAIL() << "unknown probe mode " << m;
    }
}

// ---- Inside the sandbox ---------------------------------------------------

class SandboxInside : public ::testing::Test {
protected:
    // The optional members let a file that appeared or vanished count as a difference, just like
    // changed contents.
    struct Snapshot {
        std::optional<std::string> hosts, resolv, nsswitch, bundle;
        std::vector<std::string> mounts;
        bool operator==(const Snapshot&) const = default;
    };

    static Snapshot snapshot()
    {
        return {slurp("/etc/hosts"), slurp("/etc/resolv.conf"), slurp("/etc/nsswitch.conf"),
                slurp(tb::system_ca_bundle_path()), replaced_files_mounted_here()};
    }

    // The order is what gives the comparison its meaning: the probe has to run between the two
    // snapshots. The directory comes first because the probe writes its copies there, and it has
    // to live until the last test has read them.
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        before_ = new Snapshot(snapshot());
        probe_ = new Probe(run_probe("inside", dir_->path()));
        after_ = new Snapshot(snapshot());
    }
    static void TearDownTestSuite()
    {
        delete after_;
        delete probe_;
        delete before_;
        delete dir_;
    }

    void SetUp() override
    {
        ASSERT_FALSE(dir_->path().empty()) << "mkdtemp failed";
        // A fatal failure or a skip in SetUp() keeps the test body from running, so the bodies can
        // rely on a sandbox that was entered.
        const std::string error = probe_->get("error");
        if (error != "<missing>") {
            // Only a lack of privilege is a reason to skip; anything else is a bug.
            if (error.find("not permitted") != std::string::npos)
                GTEST_SKIP() << "sandbox unavailable: " << error;
            FAIL() << "enter_sandbox failed: " << error;
        }
        // Catches a child that crashed or timed out before reporting anything, when neither
        // "error" nor "entered" is present.
        ASSERT_EQ(probe_->get("entered"), "1") << probe_->describe();
    }

    static std::string inside(const std::string& name)
    {
        return slurp(dir_->path() + "/inside-" + name).value_or("<unreadable>");
    }

    // Pointers, so that the objects are created and destroyed with the suite and not during static
    // initialization and exit.
    static TempDir* dir_;
    static Snapshot* before_;
    static Snapshot* after_;
    static Probe* probe_;
};

TempDir* SandboxInside::dir_ = nullptr;
SandboxInside::Snapshot* SandboxInside::before_ = nullptr;
SandboxInside::Snapshot* SandboxInside::after_ = nullptr;
Probe* SandboxInside::probe_ = nullptr;

TEST_F(SandboxInside, ResolvesNamesFromTheHostsMap)
{
    EXPECT_EQ(probe_->get("addr.example.com"), "127.0.0.1");
    EXPECT_EQ(probe_->get("addr.api.example.test"), "127.0.0.2");
    EXPECT_EQ(probe_->get("addr.v6.example.test"), "::1");
    EXPECT_NE(probe_->get("addr.localhost").find("127.0.0.1"), std::string::npos) << probe_->get("addr.localhost");
    // Exact contents: the two localhost lines come first, then the configured entries in the order
    // of probe_config(), with nothing taken over from the real file.
    EXPECT_EQ(inside("hosts"), "127.0.0.1 localhost\n::1 localhost\n"
                               "127.0.0.1 example.com\n127.0.0.2 api.example.test\n::1 v6.example.test\n");
    EXPECT_EQ(probe_->get("new_namespaces"), "1");
    EXPECT_EQ(probe_->get("same_cwd"), "1");
}

TEST_F(SandboxInside, UnknownNameFailsAtOnce)
{
    const std::string rc = probe_->get("unknown.rc");
    // Which code appears depends on how the resolver sees the failed query, so each way of saying
    // "no answer" is accepted. Success, reported as "0", is not.
    EXPECT_TRUE(rc == "EAI_NONAME" || rc == "EAI_AGAIN" || rc == "EAI_FAIL") << rc;
    // 5000 ms is the resolver's usual wait for one unanswered query, so a lookup that sat through
    // a timeout would not pass.
    EXPECT_LT(std::stol(probe_->get("unknown.ms")), 5000);
    EXPECT_EQ(inside("resolv.conf").rfind("nameserver 127.0.0.1\n", 0), 0U) << inside("resolv.conf");
    // Checked only if the real system has this file. The newlines around the text make it match a
    // whole line, so extra sources after "dns" would fail.
    if (before_->nsswitch) {
        const std::string nsswitch = inside("nsswitch.conf");
        EXPECT_NE(nsswitch.find("\nhosts: files dns\n"), std::string::npos) << nsswitch;
        EXPECT_EQ(nsswitch.find("mdns"), std::string::npos) << nsswitch;
    }
}

TEST_F(SandboxInside, HasOnlyLoopbackAndMayUsePort443)
{
    // The exact match rules out any second interface, which would appear as "lo,NAME" or
    // "NAME,lo".
    EXPECT_EQ(probe_->get("links"), "lo");
    EXPECT_EQ(probe_->get("port443"), "ok");
    // The errno tells a missing route from other failures: with only loopback, the kernel has no
    // network to send through.
    EXPECT_EQ(probe_->get("route.192.0.2.1"), "ENETUNREACH");
}

TEST_F(SandboxInside, CaBundleKeepsSystemCertificatesAndAddsTheExtraOne)
{
    EXPECT_STREQ(tb::system_ca_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
    ASSERT_TRUE(before_->bundle.has_value());
    std::string expected = *before_->bundle;
    // Without a final newline the extra PEM's BEGIN line would be glued to the last END line. The
    // expected text therefore gains one '\n' in that case, and none if the system bundle already
    // ends with one.
    if (!expected.empty() && expected.back() != '\n')
        expected += '\n';
    expected += kExtraPem;
    const std::string bundle = inside("bundle");
    // Sizes first, then a plain true/false comparison: on a mismatch EXPECT_EQ on the strings
    // would print both bundles in full.
    EXPECT_EQ(bundle.size(), expected.size());
    EXPECT_TRUE(bundle == expected) << "the bundle inside is not the system bundle followed by the extra PEM";
}

TEST_F(SandboxInside, LeavesTheRealSystemAlone)
{
    EXPECT_TRUE(*after_ == *before_) << "files under /etc or the outer mount table changed";
    // Equality alone would accept a mount present in both snapshots, so this asks for none at all.
    // front() is evaluated only when the check fails, when the list is not empty.
    EXPECT_TRUE(after_->mounts.empty()) << after_->mounts.front();
    EXPECT_TRUE(dir_is_empty(dir_->path() + "/tmp")) << "temporary files were left behind";
    // Looks at the parent's own network, so it relies on the machine having an interface besides
    // loopback.
    EXPECT_NE(interfaces(), "lo") << "the test process itself ended up in the sandbox";
}

// ---- When the sandbox cannot be had ---------------------------------------

TEST(Sandbox, RefusesWithoutPrivilegeAndChangesNothing)
{
    TempDir dir;
    const Probe probe = run_probe("unprivileged", dir.path());
    // If dropping the capabilities had failed, a later refusal would say nothing about missing
    // privilege, so the test stops here.
    ASSERT_EQ(probe.get("setup_error"), "<missing>");
    const std::string reason = probe.get("reason");
    // The message has to carry the system's error text as well as the capability that is needed.
    // SandboxInside::SetUp() searches for the same "not permitted" to decide on a skip.
    EXPECT_NE(reason.find("not permitted"), std::string::npos) << reason;
    EXPECT_NE(reason.find("CAP_SYS_ADMIN"), std::string::npos) << reason;
    EXPECT_EQ(probe.get("unchanged"), "1") << probe.describe();
    EXPECT_TRUE(dir_is_empty(dir.path() + "/tmp"));
}

TEST(Sandbox, RefusesOnceOtherThreadsRun)
{
    TempDir dir;
    const Probe probe = run_probe("threaded", dir.path());
    const std::string reason = probe.get("reason");
    // Not "2 threads": TSan adds a background thread of its own with the first thread.
    EXPECT_NE(reason.find(" threads; call enter_sandbox before starting any"), std::string::npos) << reason << "\n"
                                                                                                  << probe.describe();
    EXPECT_EQ(probe.get("unchanged"), "1");
    EXPECT_TRUE(dir_is_empty(dir.path() + "/tmp"));
}

TEST(Sandbox, RejectsMalformedHostEntries)
{
    TempDir dir;
    const Probe probe = run_probe("malformed", dir.path());
    // The probe makes two attempts: "reason.name" belongs to the name with a space, "reason" to
    // the entry whose address is a host name.
    EXPECT_NE(probe.get("reason.name").find("invalid host entry"), std::string::npos) << probe.get("reason.name");
    EXPECT_NE(probe.get("reason").find("not a numeric IPv4 or IPv6 address"), std::string::npos) << probe.get("reason");
    EXPECT_EQ(probe.get("unchanged"), "1") << probe.describe();
}

TEST(Sandbox, BindMountsDoNotPropagateOut)
{
    TempDir dir;
    const Probe probe = run_probe("nested", dir.path());
    const std::string setup = probe.get("setup_error");
    // Only an ordinary user may skip: there a failed unshare is expected. For root the same setup
    // error goes on to the assertion below and fails the test.
    if (setup != "<missing>" && ::geteuid() != 0)
        GTEST_SKIP() << "needs root: " << setup;
    ASSERT_EQ(setup, "<missing>");
    // An inner sandbox that never started would leak nothing, so the check for leaks counts only
    // after a successful entry.
    ASSERT_EQ(probe.get("inner_entered"), "1") << probe.get("inner_error") << "\n" << probe.describe();
    EXPECT_EQ(probe.get("leaked"), "none");
}

TEST(Sandbox, UndoesAFailureAfterEnteringTheNamespaces)
{
    TempDir dir;
    const Probe probe = run_probe("rollback", dir.path());
    const std::string setup = probe.get("setup_error");
    if (setup != "<missing>" && ::geteuid() != 0)
        GTEST_SKIP() << "needs root: " << setup;
    ASSERT_EQ(setup, "<missing>");
    const std::string reason = probe.get("reason");
    // Proves that the failure came at the intended step, after unshare. A refusal before that
    // point would leave everything unchanged without any rollback having been exercised.
    EXPECT_NE(reason.find("making mounts private"), std::string::npos) << reason << "\n" << probe.describe();
    // This text would mean that the way back failed as well; the facts checked below confirm the
    // return independently.
    EXPECT_EQ(reason.find("could not return"), std::string::npos) << reason;
    EXPECT_EQ(probe.get("unchanged"), "1") << "namespaces or working directory differ after the failure";
    EXPECT_EQ(probe.get("root_kept"), "1") << "the chroot was lost";
    EXPECT_EQ(probe.get("tmp_empty"), "1") << "temporary files were left behind";
}

// ---- run_child --------------------------------------------------------------

namespace {

// GCC warns about designated initializers that leave members out.
tb::ChildOptions opts(std::chrono::milliseconds timeout, void (*tweak)(tb::ChildOptions&) = nullptr)
{
    tb::ChildOptions options;
    options.timeout = timeout;
    if (tweak != nullptr)
        tweak(options);
    return options;
}

} // namespace

TEST(RunChild, CapturesExitCodeAndBothStreamsConcurrently)
{
    // 1 MB on stderr before anything on stdout: reading one stream to its end
    // first would deadlock on the full stderr pipe.
    const auto r = tb::run_child({"/bin/sh", "-c",
                                  "head -c 1000000 /dev/zero | tr '\\0' e >&2; "
                                  "head -c 1000000 /dev/zero | tr '\\0' o; exit 7"},
                                 opts(20s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.term_signal, 0);
    // Comparing the full megabyte also shows that no bytes were lost, reordered or mixed between
    // the two streams.
    EXPECT_EQ(r.out, std::string(1000000, 'o'));
    EXPECT_EQ(r.err, std::string(1000000, 'e'));
}

TEST(RunChild, GivesNoStdinAndPassesEnvironment)
{
    // cat ends at once if stdin is at its end; with an inherited terminal it would wait until the
    // timeout. HOME is normally set already, so the output also shows that a given entry wins over
    // the inherited one.
    const auto r = tb::run_child({"/bin/sh", "-c", "cat; printf '%s|%s' \"$TARSEK_A\" \"$HOME\""},
                                 opts(20s, [](tb::ChildOptions& o) {
                                     o.env = {"TARSEK_A=one", "HOME=/nowhere"};
                                 }));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "one|/nowhere");
    EXPECT_EQ(r.err, "");
}

TEST(RunChild, WritesStdoutToTheGivenFile)
{
    // Every write to /dev/full fails with ENOSPC, so echo reports an error and exits with 1. That
    // shows the child writes to the given file itself, and r.out stays empty because stdout is not
    // captured.
    const auto full =
        tb::run_child({"/bin/echo", "hello"}, opts(20s, [](tb::ChildOptions& o) { o.stdout_path = "/dev/full"; }));
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_EQ(full.out, "");

    TempDir dir;
    const std::string file = dir.path() + "/out.txt";
    // The path is a local variable, which a lambda passed to opts() could not capture, so it is
    // set afterwards.
    tb::ChildOptions to_file = opts(20s);
    to_file.stdout_path = file;
    const auto plain = tb::run_child({"/bin/echo", "hello"}, to_file);
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(slurp(file).value_or("<unreadable>"), "hello\n");
}

TEST(RunChild, ClosesStdoutAfterLimitAndKeepsDrainingStderr)
{
    // After stdout goes away the shell writes 300 kB to stderr, more than a
    // pipe holds, so it only finishes if stderr is still read.
    const auto r = tb::run_child({"/bin/sh", "-c",
                                  "yes | head -c 10000000; "
                                  "head -c 300000 /dev/zero | tr '\\0' e >&2; exit 3"},
                                 opts(20s, [](tb::ChildOptions& o) { o.close_stdout_after = 4096; }));
    EXPECT_FALSE(r.timed_out);
    // The cut pipeline does not end the shell: it goes on to the stderr part and reaches its own
    // exit code.
    EXPECT_EQ(r.exit_code, 3);
    // Exactly the limit, although far more is on offer, so surplus bytes from a larger read must
    // not show up in the result.
    ASSERT_EQ(r.out.size(), 4096U);
    EXPECT_EQ(r.out.substr(0, 6), "y\ny\ny\n");
    EXPECT_EQ(r.err, std::string(300000, 'e'));
    EXPECT_LT(r.elapsed, 10s);
}

TEST(RunChild, ChildDiesOfSigpipeEvenWhenTheParentIgnoresIt)
{
    // libcurl users often ignore SIGPIPE; that must not carry over to children.
    struct sigaction ignore {
    }, previous{};
    // An ignored signal stays ignored across exec, unlike a handler, which is reset. The previous
    // action is put back right after the run, so later tests are unaffected.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    const auto r = tb::run_child({"/usr/bin/yes"}, opts(20s, [](tb::ChildOptions& o) { o.close_stdout_after = 10; }));
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_FALSE(r.timed_out);
    // With SIGPIPE still ignored, yes would see a write error and exit by itself, giving an exit
    // code and no signal.
    EXPECT_EQ(r.term_signal, SIGPIPE);
    EXPECT_EQ(r.exit_code, -1);
    // The limit of 10 bytes is five times "y\n".
    EXPECT_EQ(r.out, "y\ny\ny\ny\ny\n");
}

TEST(RunChild, TimeoutKillsPromptlyAndReaps)
{
    const auto r = tb::run_child({"/bin/sleep", "60"}, opts(300ms));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.exit_code, -1);
    // The lower bound shows that the child was not killed early; the upper one, far below the 60 s
    // sleep, that the kill did not wait for it.
    EXPECT_GE(r.elapsed, 300ms);
    EXPECT_LT(r.elapsed, 5s);
    errno = 0;
    // With WNOHANG, waitpid() returns 0 for a child still running and a pid for one not yet
    // reaped. Only -1 with ECHILD means that no child is left, so errno is cleared first and this
    // process must have no other children.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

TEST(RunChild, ReturnsWhenTheChildExitsEvenIfAGrandchildHoldsThePipes)
{
    // The background sleep inherits the pipes and keeps them open for 5 s. Waiting for end of file
    // would take that long, which the 4 s limit below catches.
    const auto r = tb::run_child({"/bin/sh", "-c", "echo hi; sleep 5 & exit 5"}, opts(20s));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(r.out, "hi\n");
    EXPECT_LT(r.elapsed, 4s);
}

TEST(RunChild, ConcurrentChildrenSeeOnlyTheirOwnStdio)
{
    // Each child lists its open descriptors while the others are being
    // started: pipes of one must not leak into another.
    constexpr int kThreads = 4;
    // Sized in advance, so each thread writes to its own element and nothing is reallocated
    // meanwhile; no lock is needed.
    std::vector<tb::ChildResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop changes it while the threads run. The short
        // sleep in the script keeps the children alive together, and $$ makes ls list the shell's
        // descriptors instead of its own.
        threads.emplace_back([&results, i] {
            results[i] = tb::run_child(
                {"/bin/sh", "-c", "sleep 0.2; ls /proc/$$/fd; printf 'child %s' \"$1\" >&2", "sh", std::to_string(i)},
                opts(20s));
        });
    }
    // The results may be read only after every thread has finished writing.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
        // Just the three standard descriptors; an inherited pipe end would add another number to
        // the list.
        EXPECT_EQ(results[i].out, "0\n1\n2\n");
        EXPECT_EQ(results[i].err, "child " + std::to_string(i));
    }
}

TEST(RunChild, MissingProgramThrowsWithTheReason)
{
    try {
        tb::run_child({"/nonexistent/tarsek-no-such-program"});
        // Reached only if nothing was thrown. The exception has to name the program and the
        // system's reason, so a failed start cannot be taken for a child that ran and exited with
        // an error.
        FAIL() << "expected std::runtime_error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("/nonexistent/tarsek-no-such-program"), std::string::npos) << what;
        EXPECT_NE(what.find("No such file or directory"), std::string::npos) << what;
    }
    // An empty command has no program to start and is refused in the same way. So is an output
    // file that cannot be opened, even though the program itself exists.
    EXPECT_THROW(tb::run_child({}), std::runtime_error);
    EXPECT_THROW(
        tb::run_child({"/bin/echo"}, opts(20s, [](tb::ChildOptions& o) { o.stdout_path = "/nonexistent/dir/out"; })),
        std::runtime_error);
}
