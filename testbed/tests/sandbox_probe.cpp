// tarsek-sandbox-probe MODE DIR: enters the sandbox (or fails to) in a
// fresh process and reports what it sees; see sandbox_probe.hpp.
#include "sandbox_probe.hpp"
#include "fd.hpp"
#include "helpers.hpp"
#include "sandbox.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tarsek::testbed;

namespace {

// Runs one sandbox scenario per process, chosen by the mode argument, and prints what it finds as
// key=value lines for the parent test to parse. The modes that call enter_sandbox themselves
// record a ProcessState first and compare it with a second one afterwards; the inside mode goes on
// to try name lookup, sockets and routes, and copies files out. The nested mode starts this
// program again in inside mode, then inspects its own mount table. Each line is flushed, so facts
// printed before a crash still arrive. A refusal is a reported fact and exits 0; bad arguments
// exit 2.
void fact(const std::string& key, const std::string& value)
{
    std::cout << "probe:" << key << "=" << value << std::endl;
}

// Names rather than numbers, since the values differ between platforms. A code outside the list
// keeps its number, as in "EAI(-6)".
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
    // Without a socket type, getaddrinfo returns an entry for each type, repeating every address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        return "error:" + gai_name(rc);
    }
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
    for (const auto& a : addresses) {
        joined += (joined.empty() ? "" : ",") + a;
    }
    return joined;
}

// A listener on 127.0.0.1:443 reached by connecting to "example.com:443".
std::string talk_over_port_443()
{
    // Declared outside the try block so that the listener outlives it; a failure to open port 443
    // becomes the returned text.
    std::optional<LoopbackSocket> server;
    try {
        server.emplace(loopback_socket(443));
    } catch (const std::exception& e) {
        return e.what();
    }
    const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* target = nullptr;
    if (::getaddrinfo("example.com", "443", &hints, &target) != 0) {
        return "getaddrinfo failed";
    }
    // The kernel completes the handshake from the listen backlog, so this returns before accept4
    // is called and one thread can play both ends.
    const int connected = ::connect(client.get(), target->ai_addr, target->ai_addrlen);
    ::freeaddrinfo(target);
    if (connected != 0) {
        return "connect:" + errno_text(errno);
    }
    const Fd peer(::accept4(server->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.ok()) {
        return "accept:" + errno_text(errno);
    }
    // Zeroed and longer than the four bytes received, so the text is terminated when it is
    // compared.
    char buf[8] = {};
    if (::send(client.get(), "ping", 4, MSG_NOSIGNAL) != 4 || ::recv(peer.get(), buf, 4, MSG_WAITALL) != 4 ||
        std::string(buf) != "ping") {
        return "exchange failed";
    }
    return "ok";
}

// Whether any route leads off the machine: connecting a UDP socket sends nothing.
std::string route_to_documentation_address()
{
    const Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        return "connected";
    }
    // With no route, connect itself fails, and the test looks for ENETUNREACH at the start of this
    // text.
    return errno_text(errno);
}

// The inode numbers of the /proc/self/ns entries identify the namespaces, so equal numbers mean
// the same namespace. A stat that fails leaves 0.
struct ProcessState {
    ino_t net = 0, mnt = 0;
    std::string cwd;
    bool operator==(const ProcessState&) const = default;
};

ProcessState process_state()
{
    ProcessState state;
    struct stat st {};
    if (::stat("/proc/self/ns/net", &st) == 0) {
        state.net = st.st_ino;
    }
    if (::stat("/proc/self/ns/mnt", &st) == 0) {
        state.mnt = st.st_ino;
    }
    std::error_code ec;
    // The error_code overload gives an empty path on failure instead of throwing.
    state.cwd = fs::current_path(ec).string();
    return state;
}

void probe_inside(const std::string& dir)
{
    const ProcessState before = process_state();
    // On refusal "error" is the one fact printed, so the test finds "entered" and the rest
    // missing.
    if (auto reason = enter_sandbox(probe_config())) {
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
    const auto start = std::chrono::steady_clock::now();
    // Timed, because a resolver that waits for an unreachable name server would also fail in the
    // end, but seconds later.
    const int rc = ::getaddrinfo("no-such-host.invalid", "443", nullptr, &res);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (res != nullptr) {
        ::freeaddrinfo(res);
    }
    fact("unknown.rc", gai_name(rc));
    fact("unknown.ms", std::to_string(took.count()));
    fact("links", interfaces());
    fact("port443", talk_over_port_443());
    fact("route.192.0.2.1", route_to_documentation_address());
    // The replaced files can be seen only from inside, so their text is copied to the directory
    // the test reads afterwards.
    const std::pair<const char*, const char*> copies[] = {{"/etc/hosts", "hosts"},
                                                          {"/etc/resolv.conf", "resolv.conf"},
                                                          {"/etc/nsswitch.conf", "nsswitch.conf"},
                                                          {system_ca_bundle_path(), "bundle"}};
    for (const auto& [from, to] : copies) {
        // A file that cannot be read is left out, and the test then sees no copy of it.
        if (auto text = read_file(from)) {
            write_file(dir + "/inside-" + to, *text);
        }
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
    // Pid 0 means the calling thread. Version 3 splits the 64 capability bits over two structs,
    // and leaving both zero clears the effective, permitted and inheritable sets.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        fact("setup_error", "dropping capabilities: " + errno_text(errno));
        return;
    }
    const ProcessState before = process_state();
    probe_state_after(enter_sandbox(probe_config()), before);
}

void probe_threaded()
{
    std::promise<void> release;
    // The thread blocks on the future until release is set, so it is certain to be alive during
    // enter_sandbox. It must be joined before it goes out of scope, or std::thread would terminate
    // the process.
    std::thread other([done = release.get_future()]() mutable { done.wait(); });
    const ProcessState before = process_state();
    const auto reason = enter_sandbox(probe_config());
    release.set_value();
    other.join();
    probe_state_after(reason, before);
}

void probe_malformed()
{
    const ProcessState before = process_state();
    SandboxConfig spaced;
    spaced.hosts = {{"127.0.0.1", "two words"}};
    // Two refusals are tried in one process, and the single state taken before both shows that
    // neither changed anything.
    fact("reason.name", enter_sandbox(spaced).value_or("<none>"));
    SandboxConfig unnumbered;
    unnumbered.hosts = {{"localhost", "example.com"}};
    probe_state_after(enter_sandbox(unnumbered), before);
}

// Runs the usual probe one level down, below a mount namespace of this
// probe's own whose mounts are shared (as "/" is on systemd hosts, but cut off
// from the real system first): any bind mount the sandbox failed to keep
// private would show up here.
void probe_nested(const std::string& self, const std::string& dir)
{
    // The order matters. Making the new namespace's mounts private cuts them off from the real
    // system; only then does sharing them form a group confined to this namespace. Shared at once,
    // they could still pass mounts on to the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        fact("setup_error", "preparing a shared mount namespace: " + errno_text(errno));
        return;
    }
    const Probe inner = run_probe(self, "inside", dir + "/inner");
    fact("inner_entered", inner.get("entered"));
    fact("inner_error", inner.get("error"));
    // The inner process has ended by now, but a mount that propagated here would still be listed.
    const auto leaked = replaced_files_mounted_here();
    fact("leaked", leaked.empty() ? "none" : leaked.front());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: tarsek-sandbox-probe inside|unprivileged|threaded|malformed|nested DIR\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string dir = argv[2];
    if (mode == "inside") {
        probe_inside(dir);
    } else if (mode == "unprivileged") {
        probe_unprivileged();
    } else if (mode == "threaded") {
        probe_threaded();
    } else if (mode == "malformed") {
        probe_malformed();
    } else if (mode == "nested") {
        // The link gives the program's own path however it was started, even when argv[0] is
        // relative.
        probe_nested(fs::read_symlink("/proc/self/exe").string(), dir);
    } else {
        std::fprintf(stderr, "tarsek-sandbox-probe: unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
