/*
 * Moves the calling process into mount and network namespaces of its own, where name lookups and
 * CA certificates come from files made for the test. `enter_sandbox` first checks the
 * configuration and the process, then writes the replacement files to a temporary directory and
 * collects them as a list of `Bind` pairs. Only then does it leave the host's mount namespace,
 * mount the files over the system paths, leave the network namespace and bring up loopback. Each
 * step reports failure as a text and success as nothing, and the first text ends the sequence. The
 * order matters: mounting before the namespace is separate and private would change the host.
 */
#include "sandbox.hpp"
#include "fd.hpp"
#include "helpers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarsek::testbed {
namespace {

constexpr const char* kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kNsswitch = "/etc/nsswitch.conf";
// glibc asks a running nscd before any NSS module, over a Unix socket that
// reaches the host's nscd from any network namespace.
constexpr const char* kNscdSockets[] = {"/run/nscd/socket", "/var/run/nscd/socket"};

// Failure text for a call that set errno.
std::string failed(const std::string& what)
{
    // Reads errno when called, so nothing that may change errno belongs between the failing call
    // and this one.
    return what + " failed: " + errno_text(errno);
}

// Follows symbolic links, so a dangling link counts as missing, as does a path that stat cannot
// reach. With `st` given, the caller also gets the device and inode.
bool exists(const char* path, struct stat* st = nullptr)
{
    struct stat local {};
    return ::stat(path, st != nullptr ? st : &local) == 0;
}

// Writes `content` to a new world-readable file `dir`/`name` (unprivileged
// processes in the sandbox must be able to read /etc/hosts and the rest).
// Bind mounts keep the inode alive, so the directory may go right after.
std::optional<std::string> write_new_file(const TempDir& dir, const std::string& name, std::string_view content,
                                          std::string& path)
{
    path = dir.path() + "/" + name;
    // O_EXCL makes a second use of the same name in one directory an error, so each replacement
    // needs a name of its own.
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        return failed("creating " + path);
    }
    // The mode given to open is cut by the umask: under 077, 0644 becomes 0600 and other users
    // could not read the file. fchmod is not subject to the umask.
    if (::fchmod(fd.get(), 0644) != 0) {
        return failed("fchmod(" + path + ")");
    }
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failed("writing " + path);
        }
        // A write may take only part of the data; the rest goes out in the next round.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Must pass before `hosts_file` runs, which copies addresses and names into the file unchanged.
// Returns the message for the first bad entry.
std::optional<std::string> check_hosts(const SandboxConfig& config)
{
    for (const auto& [address, name] : config.hosts) {
        std::string entry = "host entry {\"";
        entry.append(address).append("\", \"").append(name).append("\"}");
        // Large enough for either address family; only whether parsing succeeds matters, not the
        // bytes.
        unsigned char buf[sizeof(in6_addr)];
        if (::inet_pton(AF_INET, address.c_str(), buf) != 1 && ::inet_pton(AF_INET6, address.c_str(), buf) != 1) {
            return "invalid " + entry + ": not a numeric IPv4 or IPv6 address";
        }
        // Anything that could break the hosts file line apart is refused.
        bool bad = name.empty();
        // `c` is unsigned so that bytes from 0x80 up are not taken for negative values and refused
        // by `c <= ' '`. That test covers tab and newline too; a newline would start a new line in
        // the file.
        for (unsigned char c : name) {
            bad = bad || c <= ' ' || c == '#' || c == 0x7f;
        }
        if (bad) {
            return "invalid " + entry + ": name is empty or contains whitespace, control characters or '#'";
        }
    }
    return std::nullopt;
}

// Namespaces belong to a thread; other threads would silently stay outside.
std::optional<std::string> check_single_threaded()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // 8 is the length of "Threads:", and strtol skips the tab after it, so "Threads:\t3"
            // gives 3 and is refused.
            const long threads = std::strtol(line.c_str() + 8, nullptr, 10);
            if (threads > 1) {
                return "the process has " + std::to_string(threads) +
                       " threads; call enter_sandbox before starting any (namespaces apply to the calling thread only)";
            }
            return std::nullopt;
        }
    }
    return "cannot read the thread count from /proc/self/status (is /proc mounted?)";
}

// Looks at the effective capabilities, not the user ID, since root in a container may lack this
// one. CapEff is a hexadecimal mask: 0000000000200000 has just bit 21 set and passes. A missing or
// unreadable field counts as not having it.
bool has_cap_sys_admin()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) == 0) {
            const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
            constexpr int kCapSysAdmin = 21;
            return ((caps >> kCapSysAdmin) & 1U) != 0;
        }
    }
    return false;
}

// The EPERM text holds only because `enter_sandbox` has already found CAP_SYS_ADMIN. The error
// comes in as a value, so building strings here cannot disturb it.
std::string unshare_failure(const char* call, int e)
{
    std::string text = std::string(call) + " failed: " + errno_text(e);
    if (e == EPERM) {
        return std::string(call) + " not permitted despite CAP_SYS_ADMIN (blocked by seccomp or container policy?)";
    }
    if (e == EINVAL) {
        return text + ": kernel lacks namespace support";
    }
    if (e == ENOSPC || e == EUSERS) {
        return text + ": namespace limit reached";
    }
    return text;
}

std::optional<std::string> bring_up_loopback()
{
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) {
        return failed("socket(AF_INET) for configuring lo");
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) {
        return failed("ioctl(SIOCGIFFLAGS, lo)");
    }
    // Adds to the flags just read, so those already set are kept.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) {
        return failed("ioctl(SIOCSIFFLAGS, lo up)");
    }
    return std::nullopt;
}

// The localhost lines come first, then the configured entries in their given order; a name listed
// twice gets two lines.
std::string hosts_file(const SandboxConfig& config)
{
    std::string text = "127.0.0.1 localhost\n::1 localhost\n";
    for (const auto& [address, name] : config.hosts) {
        text.append(address).append(" ").append(name).append("\n");
    }
    return text;
}

// Keeps everything but the hosts line, so only name lookups change; the
// replacement keeps resolved/mdns/myhostname modules out of the picture.
std::string nsswitch_file(const std::string& original)
{
    // For example, "passwd: files\nhosts: files mdns4 dns\n" becomes "passwd: files\nhosts: files
    // dns\n". The new line takes the place of the first hosts line, later ones are dropped, and
    // with none it is added at the end.
    std::string text;
    bool replaced = false;
    std::size_t pos = 0;
    while (pos < original.size()) {
        std::size_t end = original.find('\n', pos);
        // A last line without a newline still counts, and gains one in the copy.
        if (end == std::string::npos) {
            end = original.size();
        }
        std::string_view line(original.data() + pos, end - pos);
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string_view::npos && line.substr(first).rfind("hosts:", 0) == 0) {
            if (!replaced) {
                text += "hosts: files dns\n";
            }
            replaced = true;
        } else {
            text.append(line);
            text += '\n';
        }
        pos = end + 1;
    }
    if (!replaced) {
        text += "hosts: files dns\n";
    }
    return text;
}

// A file to mount (`source`) and the existing system path it will cover (`target`). Collected
// before any namespace is entered and mounted in one go afterwards.
struct Bind {
    std::string source;
    std::string target;
};

} // namespace

// The path stays the same inside the sandbox, where it shows the extended bundle if `extra_ca_pem`
// was given.
const char* system_ca_bundle_path()
{
    return kCaBundle;
}

std::optional<std::string> enter_sandbox(const SandboxConfig& config)
{
    if (auto bad = check_hosts(config)) {
        return bad;
    }
    if (auto threaded = check_single_threaded()) {
        return threaded;
    }
    if (!has_cap_sys_admin()) {
        return "not permitted: entering network and mount namespaces needs CAP_SYS_ADMIN (root), which euid " +
               std::to_string(::geteuid()) + " does not have";
    }

    // Everything that can fail without side effects comes first.
    if (!exists(kHosts)) {
        return std::string(kHosts) + " does not exist; it cannot be replaced without creating it on the real system";
    }
    std::string bundle;
    const bool replace_bundle = !config.extra_ca_pem.empty();
    if (replace_bundle) {
        if (!exists(kCaBundle)) {
            return std::string("CA bundle ") + kCaBundle +
                   " does not exist, so there is nothing to bind-mount over; creating it would change the real "
                   "system";
        }
        const auto system_bundle = read_file(kCaBundle);
        if (!system_bundle) {
            return std::string("cannot read the CA bundle ") + kCaBundle;
        }
        bundle = *system_bundle;
        // Without a newline between them, the END line of the last system certificate would run
        // into the BEGIN line of the first extra one.
        if (!bundle.empty() && bundle.back() != '\n') {
            bundle += '\n';
        }
        bundle += config.extra_ca_pem;
        if (bundle.back() != '\n') {
            bundle += '\n';
        }
    }
    const std::optional<std::string> nsswitch = read_file(kNsswitch);
    const bool replace_nsswitch = nsswitch.has_value();
    // A missing file is left missing, since there is nothing to mount over. One that exists but
    // cannot be read is an error, because the host's lookup rules would otherwise stay in force.
    if (!replace_nsswitch && exists(kNsswitch)) {
        return std::string("cannot read ") + kNsswitch;
    }

    // Declared outside the try block so that the directory lasts until the function returns, past
    // the mounts that need its files by path.
    std::optional<TempDir> temp;
    try {
        temp.emplace("tarsek-sandbox");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    std::vector<Bind> binds;
    // Writes the replacement and queues its mount; nothing is covered yet.
    auto add = [&](const char* name, std::string_view content, const char* target) -> std::optional<std::string> {
        std::string path;
        if (auto e = write_new_file(*temp, name, content, path)) {
            return e;
        }
        binds.push_back({path, target});
        return std::nullopt;
    };
    if (auto e = add("hosts", hosts_file(config), kHosts)) {
        return e;
    }
    // A missing resolv.conf already means "nameserver 127.0.0.1" to glibc.
    if (exists(kResolvConf)) {
        // Queries go to loopback, which in the new network namespace reaches only servers started
        // there. One attempt of one second keeps an unanswered lookup short.
        if (auto e = add("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", kResolvConf)) {
            return e;
        }
    }
    if (replace_nsswitch) {
        if (auto e = add("nsswitch.conf", nsswitch_file(*nsswitch), kNsswitch)) {
            return e;
        }
    }
    if (replace_bundle) {
        if (auto e = add("ca-certificates.crt", bundle, kCaBundle)) {
            return e;
        }
    }
    // /var/run is commonly a link to /run, so both paths may lead to one socket. Device and inode
    // tell that, and the socket is then covered once.
    std::vector<std::pair<dev_t, ino_t>> seen_sockets;
    std::string blocker;
    for (const char* socket_path : kNscdSockets) {
        struct stat st {};
        if (!exists(socket_path, &st)) {
            continue;
        }
        bool seen = false;
        for (const auto& [dev, ino] : seen_sockets) {
            seen = seen || (dev == st.st_dev && ino == st.st_ino);
        }
        if (seen) {
            continue;
        }
        seen_sockets.emplace_back(st.st_dev, st.st_ino);
        // connect() to a regular file fails at once, so glibc skips nscd.
        if (blocker.empty()) {
            // Created only when a socket is found, and shared by every socket path that needs
            // covering.
            if (auto e = write_new_file(*temp, "no-nscd", "", blocker)) {
                return e;
            }
        }
        binds.push_back({blocker, socket_path});
    }

    // Nothing is undone after this point: every caller runs in a process of
    // its own that gives up on failure.
    if (::unshare(CLONE_NEWNS) != 0) {
        return unshare_failure("unshare(CLONE_NEWNS)", errno);
    }
    // Without this, bind mounts below would propagate to the host's namespace
    // wherever "/" is a shared mount (the systemd default). The kernel ignores
    // the type of these mounts, but valgrind reads it, so it is a string.
    if (::mount(nullptr, "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making mounts private (mount / MS_REC|MS_PRIVATE)");
    }
    for (const auto& bind : binds) {
        if (::mount(bind.source.c_str(), bind.target.c_str(), "none", MS_BIND, nullptr) != 0) {
            return failed("bind-mounting " + bind.source + " over " + bind.target);
        }
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        return unshare_failure("unshare(CLONE_NEWNET)", errno);
    }
    // The last step, so its result is that of the whole function.
    return bring_up_loopback();
}

} // namespace tarsek::testbed
