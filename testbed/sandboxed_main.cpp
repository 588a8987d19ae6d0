// main() of the sandboxed test binaries: enters the namespaces before any
// thread exists (the kernel requires that for a new mount namespace), then
// runs the cases.
#include "sandbox.hpp"
#include "sandboxed.hpp"
#include "test_ca.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarsek::testbed {
namespace {
std::optional<std::string>& unavailable()
{
    static std::optional<std::string> reason = "not set up";
    return reason;
}
} // namespace

const std::optional<std::string>& sandbox_unavailable()
{
    return unavailable();
}

} // namespace tarsek::testbed

int main(int argc, char** argv)
{
    using namespace tarsek::testbed;
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    SandboxConfig config;
    config.hosts = {{"127.0.0.1", driver_host},   {"127.0.0.1", other_host}, {"127.0.0.1", site_host},
                    {"127.0.0.1", sub_site_host}, {"127.0.0.1", shop_host},  {"127.0.0.1", www_shop_host}};
    config.extra_ca_pem = test_ca().cert_pem();
    std::optional<std::string>& unavailable = tarsek::testbed::unavailable();
    unavailable = enter_sandbox(config);
    if (unavailable) {
        // CI runs as root: there a missing sandbox is a failure, not a skip.
        const char* ci = std::getenv("CI");
        if (ci != nullptr && *ci != '\0') {
            std::fprintf(stderr, "cannot enter the test sandbox under CI: %s\n", unavailable->c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
