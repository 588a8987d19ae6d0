// Puts the test process into its own network and mount namespace, so tests
// can map host names, listen on port 443 and trust a test CA without touching
// the real system or the real network.

#ifndef TARSEK_TESTBED_SANDBOX_HPP
#define TARSEK_TESTBED_SANDBOX_HPP

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarsek::testbed {

struct SandboxConfig {
    // {address, name}, e.g. {"127.0.0.1", "example.com"}. Together with
    // "127.0.0.1 localhost" and "::1 localhost" they become the whole /etc/hosts.
    std::vector<std::pair<std::string, std::string>> hosts;
    // Appended to a copy of the system CA bundle, which then replaces it.
    // Empty: the bundle is left alone.
    std::string extra_ca_pem;
};

// Moves the calling process into a new network namespace (only `lo`, brought
// up) and a new mount namespace with all propagation made private, then
// bind-mounts generated files over /etc/hosts, /etc/resolv.conf
// ("nameserver 127.0.0.1": nothing listens there, so unknown names fail at
// once), /etc/nsswitch.conf (hosts: files dns), any nscd socket, and the
// system CA bundle. The generated files are removed again before returning;
// the mounts keep them alive for as long as the namespace lives.
//
// Call while the process is single-threaded (first thing in main() or in a
// freshly exec'd child): namespaces are per thread, other threads would stay
// outside. Needs CAP_SYS_ADMIN (root). Temporary files go to $TMPDIR or /tmp.
//
// Returns std::nullopt on success, otherwise a one-line reason. A refusal
// found before any change (no privilege, other threads, a bad host entry)
// leaves the process as it was; after a later failure it may be half inside,
// and the caller should give up rather than carry on.
std::optional<std::string> enter_sandbox(const SandboxConfig& config);

// The CA bundle path the sandbox replaces.
const char* system_ca_bundle_path();

// What a case that cannot have the sandbox says as it skips: one wording
// for every such case, so that their skips read as one reason.
inline std::string sandbox_skip_message(const std::string& reason)
{
    return "needs the sandbox: " + reason;
}

} // namespace tarsek::testbed

#endif // TARSEK_TESTBED_SANDBOX_HPP
