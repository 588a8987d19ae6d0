// The sandbox seen from outside through the probe (sandbox_probe.hpp): what
// it is like inside, that the real system stays untouched, and how it refuses.
#include "helpers.hpp"
#include "sandbox.hpp"
#include "sandbox_probe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tb = tarsek::testbed;

namespace {

using tb::dir_is_empty;
using tb::interfaces;
using tb::kExtraPem;
using tb::Probe;
using tb::replaced_files_mounted_here;
using tb::TempDir;

// Runs the probe program in its various modes and judges the facts it reports, since the test
// process must not enter the sandbox itself. The SandboxInside cases share one run: the suite
// setup takes a snapshot of the system, runs the probe and takes another, and the cases then only
// read those results. Each of the other cases runs the probe in a mode of its own with a fresh
// directory. A missing fact reads as "<missing>", which stands for "no error" in some checks and
// fails the others.
tb::Probe run_probe(const std::string& mode, const std::string& dir)
{
    return tb::run_probe(TARSEK_SANDBOX_PROBE_PATH, mode, dir);
}

} // namespace

// ---- Inside the sandbox ---------------------------------------------------

class SandboxInside : public ::testing::Test {
protected:
    // Optional texts keep a file that is absent apart from one that is empty, and the mount lines
    // are compared along with them.
    struct Snapshot {
        std::optional<std::string> hosts, resolv, nsswitch, bundle;
        std::vector<std::string> mounts;
        bool operator==(const Snapshot&) const = default;
    };

    static Snapshot snapshot()
    {
        return {tb::read_file("/etc/hosts"), tb::read_file("/etc/resolv.conf"), tb::read_file("/etc/nsswitch.conf"),
                tb::read_file(tb::system_ca_bundle_path()), replaced_files_mounted_here()};
    }

    // The order is the point: one snapshot on each side of the probe, so a difference between them
    // can be laid to its run. The directory comes first because the probe writes into it.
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
        // Runs before each case, so a sandbox that could not be entered skips or fails all of them
        // in the same way.
        const std::string error = probe_->get("error");
        if (error != "<missing>") {
            // Only a lack of privilege is a reason to skip; anything else is a bug.
            if (error.find("not permitted") != std::string::npos) {
                GTEST_SKIP() << tb::sandbox_skip_message(error);
            }
            FAIL() << "enter_sandbox failed: " << error;
        }
        // Catches a probe that died before it reported either an error or an entry, and shows its
        // output.
        ASSERT_EQ(probe_->get("entered"), "1") << probe_->describe();
    }

    static std::string inside(const std::string& name)
    {
        // A copy that is absent gives this text, so a comparison fails with a readable message
        // instead of an exception.
        return tb::read_file(dir_->path() + "/inside-" + name).value_or("<unreadable>");
    }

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
    // The localhost lines come first, then the configured hosts in their given order.
    EXPECT_EQ(inside("hosts"), "127.0.0.1 localhost\n::1 localhost\n"
                               "127.0.0.1 example.com\n127.0.0.2 api.example.test\n::1 v6.example.test\n");
    EXPECT_EQ(probe_->get("new_namespaces"), "1");
    EXPECT_EQ(probe_->get("same_cwd"), "1");
}

TEST_F(SandboxInside, UnknownNameFailsAtOnce)
{
    const std::string rc = probe_->get("unknown.rc");
    // Which of these comes back depends on how the C library's resolver takes the refusal of its
    // query.
    EXPECT_TRUE(rc == "EAI_NONAME" || rc == "EAI_AGAIN" || rc == "EAI_FAIL") << rc;
    // Five seconds is the resolver's usual wait for one query, so a single query left to time out
    // would break this bound.
    EXPECT_LT(std::stol(probe_->get("unknown.ms")), 5000);
    EXPECT_EQ(inside("resolv.conf").rfind("nameserver 127.0.0.1\n", 0), 0U) << inside("resolv.conf");
    // Checked only when the system has such a file to begin with.
    if (before_->nsswitch) {
        const std::string nsswitch = inside("nsswitch.conf");
        // The newlines on both sides make this match the whole line, with no further source after
        // dns.
        EXPECT_NE(nsswitch.find("\nhosts: files dns\n"), std::string::npos) << nsswitch;
        EXPECT_EQ(nsswitch.find("mdns"), std::string::npos) << nsswitch;
    }
}

TEST_F(SandboxInside, HasOnlyLoopbackAndMayUsePort443)
{
    EXPECT_EQ(probe_->get("links"), "lo");
    EXPECT_EQ(probe_->get("port443"), "ok");
    EXPECT_EQ(probe_->get("route.192.0.2.1").rfind("ENETUNREACH", 0), 0U) << probe_->get("route.192.0.2.1");
}

TEST_F(SandboxInside, CaBundleKeepsSystemCertificatesAndAddsTheExtraOne)
{
    EXPECT_STREQ(tb::system_ca_bundle_path(), "/etc/ssl/certs/ca-certificates.crt");
    ASSERT_TRUE(before_->bundle.has_value());
    std::string expected = *before_->bundle;
    // Without a final newline the extra certificate's BEGIN line would be glued to the last system
    // line.
    if (!expected.empty() && expected.back() != '\n') {
        expected += '\n';
    }
    expected += kExtraPem;
    const std::string bundle = inside("bundle");
    // The size is checked apart so that a failure prints two numbers; the texts below are compared
    // as a bool, which keeps the whole bundle out of the output.
    EXPECT_EQ(bundle.size(), expected.size());
    EXPECT_TRUE(bundle == expected) << "the bundle inside is not the system bundle followed by the extra PEM";
}

TEST_F(SandboxInside, LeavesTheRealSystemAlone)
{
    EXPECT_TRUE(*after_ == *before_) << "files under /etc or the outer mount table changed";
    EXPECT_TRUE(after_->mounts.empty()) << after_->mounts.front();
    EXPECT_TRUE(dir_is_empty(dir_->path() + "/tmp")) << "temporary files were left behind";
    // Relies on the machine having some interface besides loopback.
    EXPECT_NE(interfaces(), "lo") << "the test process itself ended up in the sandbox";
}

// ---- When the sandbox cannot be had ---------------------------------------

TEST(Sandbox, RefusesWithoutPrivilegeAndChangesNothing)
{
    TempDir dir;
    const Probe probe = run_probe("unprivileged", dir.path());
    // If dropping the capabilities had failed, the reason below would say nothing about missing
    // privilege.
    ASSERT_EQ(probe.get("setup_error"), "<missing>");
    const std::string reason = probe.get("reason");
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
    // "reason.name" belongs to the host name with a space, "reason" to the address that is not a
    // number.
    EXPECT_NE(probe.get("reason.name").find("invalid host entry"), std::string::npos) << probe.get("reason.name");
    EXPECT_NE(probe.get("reason").find("not a numeric IPv4 or IPv6 address"), std::string::npos) << probe.get("reason");
    EXPECT_EQ(probe.get("unchanged"), "1") << probe.describe();
}

TEST(Sandbox, BindMountsDoNotPropagateOut)
{
    TempDir dir;
    const Probe probe = run_probe("nested", dir.path());
    const std::string setup = probe.get("setup_error");
    // Without root, a failed setup is expected and skips; as root it falls through and fails the
    // assertion below.
    if (setup != "<missing>" && ::geteuid() != 0) {
        GTEST_SKIP() << "needs root: " << setup;
    }
    ASSERT_EQ(setup, "<missing>");
    // Had the inner probe not entered, there would be no mounts to leak and "none" would prove
    // nothing.
    ASSERT_EQ(probe.get("inner_entered"), "1") << probe.get("inner_error") << "\n" << probe.describe();
    EXPECT_EQ(probe.get("leaked"), "none");
}
