// The sandbox must be entered by a single-threaded process, and entering it
// cannot be undone, so every sandbox case re-runs this binary as a child
// ("probe") that enters it and reports what it sees as "probe:key=value"
// lines, plus copies of the files it sees under /etc as <dir>/inside-NAME.
#ifndef TARSEK_SANDBOX_PROBE_HPP
#define TARSEK_SANDBOX_PROBE_HPP

#include "child_process.hpp"

#include <map>
#include <string>
#include <vector>

namespace tarsek::testbed {

// Appended to the CA bundle inside. Not a real certificate: the bundle is
// only compared as text.
inline constexpr char kExtraPem[] = "-----BEGIN CERTIFICATE-----\n"
                                    "dGFyc2VrIHNhbmRib3ggdGVzdCBjZXJ0aWZpY2F0ZQ==\n"
                                    "-----END CERTIFICATE-----\n";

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

// Runs the probe in `mode` ("inside", "unprivileged", "threaded",
// "malformed", "rollback", "nested"). The sandbox's temporary files go to
// <dir>/tmp, so the tests can see them cleaned up.
Probe run_probe(const std::string& mode, const std::string& dir);

// Mount points in this namespace that sit on a file the sandbox replaces.
std::vector<std::string> replaced_files_mounted_here();

// The network interfaces' names, comma-joined.
std::string interfaces();

bool dir_is_empty(const std::string& dir);

} // namespace tarsek::testbed

#endif
