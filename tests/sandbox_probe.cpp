// The probe: this binary re-run as a child that enters the sandbox (or
// fails to) and reports what it sees; see sandbox_probe.hpp.
#include "sandbox_probe.hpp"
#include "sandbox.hpp"
#include "temp_dir.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tb = tarsek::testbed;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tb::dir_is_empty;
using tb::interfaces;
using tb::Probe;
using tb::replaced_files_mounted_here;
using tb::run_probe;
using tb::slurp;

// The two roles of this binary meet through these names: run_probe() sets both variables and
// selects the test by filter, and DISABLED_Run reads them back. kProbeTest has to match the suite
// and test name of that TEST exactly, or the child would run no test and report no facts.
constexpr char kModeEnv[] = "TARSEK_SANDBOX_PROBE";
constexpr char kDirEnv[] = "TARSEK_SANDBOX_PROBE_DIR";
constexpr char kProbeTest[] = "SandboxProbe.DISABLED_Run";

tb::SandboxConfig probe_config()
{
    tb::SandboxConfig config;
    config.hosts = {{"127.0.0.1", "example.com"}, {"127.0.0.2", "api.example.test"}, {"::1", "v6.example.test"}};
    config.extra_ca_pem = tb::kExtraPem;
    return config;
}

bool spill(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

std::string self_exe()
{
    return fs::read_symlink("/proc/self/exe").string();
}

} // namespace

// ---- Running the probe -----------------------------------------------------

// The sandbox's temporary files go to <dir>/tmp, so the tests can see them cleaned up.
tb::Probe tb::run_probe(const std::string& mode, const std::string& dir)
{
    // The child's TMPDIR points here, so the directory has to exist before the child starts. An
    // existing one is accepted; a failure to create it throws.
    fs::create_directories(dir + "/tmp");
    tb::ChildOptions options;
    options.timeout = 60s;
    options.env = {std::string(kModeEnv) + "=" + mode, std::string(kDirEnv) + "=" + dir, "TMPDIR=" + dir + "/tmp"};
    tb::Probe probe;
    probe.child = tb::run_child(
        {self_exe(), std::string("--gtest_filter=") + kProbeTest, "--gtest_also_run_disabled_tests"}, options);
    std::istringstream lines(probe.child.out);
    // The child's stdout also carries gtest's own output, hence the prefix test. For
    // "probe:entered=1" the '=' is at index 13, so the key is the 7 characters from index 6 and
    // the value is "1". Only the first '=' splits, so a value may contain more of them; a repeated
    // key keeps its last value.
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("probe:", 0) != 0)
            continue;
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            probe.facts[line.substr(6, eq - 6)] = line.substr(eq + 1);
    }
    return probe;
}

std::vector<std::string> tb::replaced_files_mounted_here()
{
    const std::vector<std::string> targets = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                                              tb::system_ca_bundle_path()};
    std::vector<std::string> found;
    std::ifstream mountinfo("/proc/self/mountinfo");
    // The fifth field of a mountinfo line is the mount point. A file bound over /etc/hosts has
    // exactly that path there, so whole-string comparison is enough, and the full line is kept for
    // failure messages.
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point;
        fields >> id >> parent >> dev >> root >> mount_point;
        if (std::find(targets.begin(), targets.end(), mount_point) != targets.end())
            found.push_back(line);
    }
    return found;
}

std::string tb::interfaces()
{
    std::string names;
    // The array ends with an entry whose index is 0, not with a count. A null list, meaning the
    // call failed, gives an empty string.
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (const struct if_nameindex* i = list; i->if_index != 0; ++i)
            names += (names.empty() ? "" : ",") + std::string(i->if_name);
        ::if_freenameindex(list);
    }
    return names;
}

bool tb::dir_is_empty(const std::string& dir)
{
    // A missing or unreadable directory counts as not empty, so a check for leftovers cannot pass
    // merely because the directory is gone.
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

// ---- The probe side -------------------------------------------------------

namespace {

// One fact is one line, because run_probe() parses line by line: a newline in the value would cut
// it off there. std::endl flushes each fact, so those already reported survive a later crash of
// the probe.
void fact(const std::string& key, const std::string& value)
{
    std::cout << "probe:" << key << "=" << value << std::endl;
}

// Symbolic names let the tests compare text instead of numbers that differ between C libraries.
// EAI_NODATA is an extension, so it is compiled in only where the header defines it.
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
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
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
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    std::string joined;
    for (const auto& a : addresses)
        joined += (joined.empty() ? "" : ",") + a;
    return joined;
}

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
    // Zeroed and longer than the 4 bytes received, so the text is terminated when it is compared
    // with "ping".
    char buf[8] = {};
    // The chain stops at the first step that fails and names it. One thread can play both sides
    // because the kernel completes the connection from the listen backlog, so connect() returns
    // before accept4() is called.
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
    // The outcome is stored before the socket is closed, as close() may overwrite errno. Without a
    // matching route connect() fails at once with ENETUNREACH.
    const std::string outcome =
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? "connected" : errno_name(errno);
    ::close(s);
    return outcome;
}

// The inode numbers of the /proc/self/ns entries identify the namespaces, so equal numbers mean
// the same namespace. A number stays 0 if its entry cannot be read, and cwd is empty if it cannot
// be determined.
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
    // Taken first, because after a successful entry the old namespaces can no longer be observed
    // from here.
    const ProcessState before = process_state();
    if (auto reason = tb::enter_sandbox(probe_config())) {
        fact("error", *reason);
        return;
    }
    const ProcessState after = process_state();
    fact("entered", "1");
    fact("new_namespaces", before.net != after.net && before.mnt != after.mnt ? "1" : "0");
    fact("same_cwd", before.cwd == after.cwd ? "1" : "0");
    for (const char* name : {"example.com", "api.example.test", "v6.example.test", "localhost"}) {
        fact(std::string("addr.") + name, lookup(name));
    }
    addrinfo* res = nullptr;
    // The steady clock is unaffected by changes to the system time. Only the lookup is timed, so
    // the figure shows whether an unknown name fails quickly or waits for a DNS timeout.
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
    // The replaced files are visible only from this mount namespace, so their contents are carried
    // out through dir, which the parent can read. A file that cannot be read leaves no copy.
    for (const auto& [from, to] : copies) {
        if (auto text = slurp(from))
            spill(dir + "/inside-" + to, *text);
    }
}

void probe_state_after(const std::optional<std::string>& reason, const ProcessState& before)
{
    fact("reason", reason ? *reason : "<none>");
    // The state is read here, after the attempt, while the caller took `before` ahead of it. In a
    // call such as probe_state_after(enter_sandbox(...), before) the argument is evaluated first,
    // so the order holds.
    fact("unchanged", process_state() == before ? "1" : "0");
}

// Drops every capability rather than switching uid: works for root and inside
// a user namespace alike, and CAP_SYS_ADMIN is what the sandbox needs.
void probe_unprivileged()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 describes 64 capabilities as two 32-bit halves, hence an array. All zeros clears
    // the effective, permitted and inheritable sets, and pid 0 in the header means the calling
    // thread.
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        fact("setup_error", "dropping capabilities: " + errno_name(errno));
        return;
    }
    const ProcessState before = process_state();
    probe_state_after(tb::enter_sandbox(probe_config()), before);
}

void probe_threaded()
{
    std::promise<void> release;
    // The thread blocks until release is set, so it is certain to exist during the attempt. It is
    // joined afterwards because destroying a joinable std::thread ends the process.
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    const ProcessState before = process_state();
    const auto reason = tb::enter_sandbox(probe_config());
    release.set_value();
    other.join();
    probe_state_after(reason, before);
}

void probe_malformed()
{
    // One snapshot covers both attempts, so "unchanged" is 1 only if neither of them altered the
    // process.
    const ProcessState before = process_state();
    tb::SandboxConfig spaced;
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
    for (const char* sub : {"/etc/ssl/certs", "/proc", "/tmp", "/work"})
        fs::create_directories(root + sub, ec);
    const bool files =
        spill(root + "/etc/hosts", "chroot hosts\n") && spill(root + tb::system_ca_bundle_path(), "chroot bundle\n");
    // A bind of /proc rather than a new proc mount, which a user namespace forbids.
    const char* step = nullptr;
    // The files are written before the chroot, while their full paths still resolve. Mounts are
    // made private before /proc is bound, so the bind stays out of the outer namespace. chdir()
    // follows chroot(), which leaves the working directory outside the new root.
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
    // Taken after the probe's own unshare and chroot, since that is the state a failed entry has
    // to restore.
    const ProcessState before = process_state();
    probe_state_after(tb::enter_sandbox(probe_config()), before);
    fact("root_kept", slurp("/etc/hosts") == "chroot hosts\n" ? "1" : "0");
    fact("tmp_empty", dir_is_empty("/tmp") ? "1" : "0");
}

// Runs the usual probe one level down, below a mount namespace of this
// probe's own whose mounts are shared (as "/" is on systemd hosts, but cut off
// from the real system first): any bind mount the sandbox failed to keep
// private would show up here.
void probe_nested(const std::string& dir)
{
    // The order matters: going private leaves the outer peer group, and going shared then forms a
    // new one. Going shared alone would keep the ties to the outer namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        fact("setup_error", "preparing a shared mount namespace: " + errno_name(errno));
        return;
    }
    const Probe inner = run_probe("inside", dir + "/inner");
    fact("inner_entered", inner.get("entered"));
    fact("inner_error", inner.get("error"));
    const auto leaked = replaced_files_mounted_here();
    fact("leaked", leaked.empty() ? "none" : leaked.front());
}

} // namespace

// Runs only when this binary is started by run_probe().
TEST(SandboxProbe, DISABLED_Run)
{
    const char* mode = std::getenv(kModeEnv);
    const char* dir = std::getenv(kDirEnv);
    // Covers someone running disabled tests by hand, where no parent has set the variables.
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
