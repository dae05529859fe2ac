// The Debian package on this machine, cleaned up afterwards: it packs from the build tree,
// passes lintian without errors, installs the user, state directory, unit (enabled, not
// started), binary and conffile; its service command line, run the way the unit runs it,
// answers /api/health; remove keeps the state and purge deletes it.
//
// The machine has no systemd as PID 1, so the unit's ExecStartPre and ExecStart are run by
// the test as the unit's user with the unit's capabilities, in a network namespace of its own.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>

#include "e2e/ops/ops_support.hpp"

using namespace std::chrono_literals;
using vgtest::Process;
using vgtest::TempDir;
using namespace vgtest::ops;

namespace {

const std::string kBuildDir = std::string(VG_BINARY).substr(0, std::string(VG_BINARY).rfind('/'));
constexpr const char* kUnitPath = "/lib/systemd/system/vellgrid.service";

std::string unitLine(const std::string& key) { return unitSetting(kUnitPath, key); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Removes whatever an interrupted run may have left: package, user, group, files.
void removeEverything() {
    std::system("dpkg -P vellgrid >/dev/null 2>&1; deluser --system --quiet vellgrid >/dev/null 2>&1; "
                "delgroup --system --quiet vellgrid >/dev/null 2>&1; rm -rf /var/lib/vellgrid /etc/vellgrid "
                "/etc/systemd/system/multi-user.target.wants/vellgrid.service");
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        if (!vgtest::isRoot()) GTEST_SKIP() << "needs root to install a package";
        // One run at a time on this machine; never touch an installation that is not ours.
        lock_ = ::open("/run/lock/vellgrid-package-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(lock_, 0);
        ASSERT_EQ(::flock(lock_, LOCK_EX), 0);
        if (sh("dpkg -s vellgrid") || sh("getent passwd vellgrid"))
            GTEST_SKIP() << "a vellgrid package or user already exists on this machine";
        owned_ = true;
    }
    void TearDown() override {
        if (owned_) removeEverything();
        if (lock_ >= 0) ::close(lock_);
    }
    int lock_ = -1;
    bool owned_ = false;
};

}  // namespace

TEST_F(Package, InstallsRunsAsTheUnitRemovesAndPurges) {
    int status = 0;
    std::string out = vgtest::shellOutput("cd " + kBuildDir + " && cpack -G DEB", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string deb = vgtest::capture("ls -t " + kBuildDir + "/vellgrid_*.deb | head -1");
    ASSERT_FALSE(deb.empty());

    out = vgtest::shellOutput("lintian --fail-on error " + deb, &status);
    EXPECT_EQ(status, 0) << out;

    out = vgtest::shellOutput("DEBIAN_FRONTEND=noninteractive dpkg -i " + deb, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(exists("/usr/sbin/vellgrid"));
    EXPECT_TRUE(exists(kUnitPath));
    EXPECT_TRUE(exists("/usr/share/doc/vellgrid/README.md"));
    EXPECT_NE(vgtest::capture("dpkg-query -W -f '${Conffiles}' vellgrid").find("/etc/vellgrid/vellgrid.json"),
              std::string::npos);
    EXPECT_NE(vgtest::capture("getent passwd vellgrid"), "");
    EXPECT_EQ(vgtest::capture("stat -c '%a %U %G' /var/lib/vellgrid"), "700 vellgrid vellgrid");
    EXPECT_EQ(vgtest::capture("stat -c '%a %U %G' /etc/vellgrid/console.key"), "640 root vellgrid");
    EXPECT_TRUE(exists("/etc/systemd/system/multi-user.target.wants/vellgrid.service")) << "not enabled";
    EXPECT_FALSE(sh("pgrep -x vellgrid -u vellgrid")) << "started on installation";

    // The service, as the unit starts it.
    const auto caps = unitCapabilities(kUnitPath);
    ASSERT_FALSE(caps.empty());
    const std::string uid = vgtest::capture("id -u vellgrid"), gid = vgtest::capture("id -g vellgrid");
    std::string asUnit = setprivAs(std::stoi(uid), caps);
    asUnit.replace(asUnit.find("--regid=" + uid), 8 + uid.size(), "--regid=" + gid);
    asUnit = unitLimits(kUnitPath) + asUnit;
    EXPECT_EQ(unitLine("User"), "vellgrid");
    NodeBridge net;
    ASSERT_TRUE(net.good()) << net.error();
    out = vgtest::shellOutput(net.inNode(0, asUnit + unitLine("ExecStartPre")), &status);
    EXPECT_EQ(status, 0) << out;
    {
        Process node({"/usr/bin/ip", "netns", "exec", net.node(0).name(), "/bin/sh", "-c",
                      "exec " + asUnit + unitLine("ExecStart")});
        ASSERT_TRUE(node.waitForErr("Admin token available", 30s)) << node.err();
        EXPECT_NE(vgtest::capture(net.inNode(0, "curl -sk https://127.0.0.1:8443/api/health"))
                      .find("\"status\":\"ok\""),
                  std::string::npos);
        // The page's logo comes from the package, not from a web folder in the state directory.
        EXPECT_EQ(vgtest::capture(net.inNode(0,
                                             "curl -sk -o /dev/null -w '%{http_code} %{content_type}' "
                                             "https://127.0.0.1:8443/static/logo.png")),
                  "200 image/png");
        node.signal(SIGTERM);
        auto r = node.wait(20s);
        EXPECT_EQ(r.status, 0) << node.err();
    }
    EXPECT_EQ(vgtest::capture("stat -c '%a %U' /var/lib/vellgrid/runtime-state.json"), "600 vellgrid");

    out = vgtest::shellOutput("dpkg -r vellgrid", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(exists("/usr/sbin/vellgrid"));
    EXPECT_TRUE(exists("/var/lib/vellgrid/vellgrid.db")) << "remove deleted the state";
    EXPECT_TRUE(exists("/etc/vellgrid/vellgrid.json")) << "remove deleted the configuration";

    out = vgtest::shellOutput("dpkg -P vellgrid", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(exists("/var/lib/vellgrid")) << "purge kept the state";
    EXPECT_FALSE(exists("/etc/vellgrid")) << "purge kept the configuration";
    EXPECT_FALSE(exists("/etc/systemd/system/multi-user.target.wants/vellgrid.service"));
}
