// What the sandbox tests and their probe share. The sandbox must be entered
// by a single-threaded process and is never left, so every case runs
// tarsek-sandbox-probe, which enters it (or fails to) and reports what it sees
// as "probe:key=value" lines, plus copies of the files it sees under /etc as
// <dir>/inside-NAME.
#ifndef TARSEK_TESTBED_TESTS_SANDBOX_PROBE_HPP
#define TARSEK_TESTBED_TESTS_SANDBOX_PROBE_HPP

#include "child_process.hpp"
#include "sandbox.hpp"

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tarsek::testbed {

// Appended to the CA bundle inside. Not a real certificate: the bundle is
// only compared as text.
inline constexpr char kExtraPem[] = "-----BEGIN CERTIFICATE-----\n"
                                    "dGFyc2VrIHNhbmRib3ggdGVzdCBjZXJ0aWZpY2F0ZQ==\n"
                                    "-----END CERTIFICATE-----\n";

inline SandboxConfig probe_config()
{
    SandboxConfig config;
    config.hosts = {{"127.0.0.1", "example.com"}, {"127.0.0.2", "api.example.test"}, {"::1", "v6.example.test"}};
    config.extra_ca_pem = kExtraPem;
    return config;
}

struct Probe {
    ChildResult child;
    std::map<std::string, std::string> facts;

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

// Runs the probe (`program`) in `mode` ("inside", "unprivileged", "threaded",
// "malformed", "nested"). The sandbox's temporary files go to <dir>/tmp, so
// the tests can see them cleaned up.
inline Probe run_probe(const std::string& program, const std::string& mode, const std::string& dir)
{
    std::filesystem::create_directories(dir + "/tmp");
    ChildOptions options;
    options.timeout = std::chrono::seconds(60);
    options.env = {"TMPDIR=" + dir + "/tmp"};
    Probe probe;
    probe.child = run_child({program, mode, dir}, options);
    std::istringstream lines(probe.child.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (line.rfind("probe:", 0) == 0 && eq != std::string::npos) {
            probe.facts[line.substr(6, eq - 6)] = line.substr(eq + 1);
        }
    }
    return probe;
}

// Mount points in this namespace that sit on a file the sandbox replaces.
inline std::vector<std::string> replaced_files_mounted_here()
{
    const std::vector<std::string> targets = {"/etc/hosts", "/etc/resolv.conf", "/etc/nsswitch.conf",
                                              system_ca_bundle_path()};
    std::vector<std::string> found;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, mount_point;
        fields >> id >> parent >> dev >> root >> mount_point;
        if (std::find(targets.begin(), targets.end(), mount_point) != targets.end()) {
            found.push_back(line);
        }
    }
    return found;
}

// The network interfaces' names, comma-joined.
inline std::string interfaces()
{
    std::string names;
    if (struct if_nameindex* list = ::if_nameindex()) {
        for (const struct if_nameindex* i = list; i->if_index != 0; ++i) {
            names += (names.empty() ? "" : ",") + std::string(i->if_name);
        }
        ::if_freenameindex(list);
    }
    return names;
}

inline bool dir_is_empty(const std::string& dir)
{
    std::error_code ec;
    return std::filesystem::is_empty(dir, ec) && !ec;
}

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_TESTS_SANDBOX_PROBE_HPP
