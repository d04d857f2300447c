#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/read_ahead/cpu_quota.h"
#include "support/host_tree.h"

namespace {

// Control-group hierarchies built under a temporary directory, with the copies of
// /proc/self/cgroup and /proc/self/mountinfo that name them.
class CpuQuotaTest : public HostTreeTest {
  protected:
    void write(const std::string& path, const std::string& text) {
        std::ofstream(root + "/" + path) << text;
    }
    // The processors allowed with these lines of each file; a mount point is named below root.
    unsigned allowed(const std::vector<std::string>& groups,
                     const std::vector<std::string>& mounts) {
        std::string cgroup, mountinfo;
        for (const std::string& line : groups)
            cgroup += line + "\n";
        for (const std::string& line : mounts)
            mountinfo += line + "\n";
        write("cgroup", cgroup);
        write("mountinfo", mountinfo);
        return quota_processors((root + "/cgroup").c_str(), (root + "/mountinfo").c_str());
    }
    std::string v2_mount() const {
        return "42 32 0:39 / " + root + "/unified rw,relatime - cgroup2 cgroup2 rw";
    }
    std::string v1_mount(const std::string& mount_root = "/") const {
        return "33 32 0:30 " + mount_root + " " + root +
               "/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct";
    }
};

TEST_F(CpuQuotaTest, TightestLimitOfTheGroupAndThoseAboveItRoundedUp) {
    dir("unified");
    dir("unified/a");
    dir("unified/a/b");
    write("unified/cpu.max", "max 100000\n");
    write("unified/a/cpu.max", "150000 100000\n");
    write("unified/a/b/cpu.max", "max 100000\n");
    EXPECT_EQ(allowed({"0::/a/b"}, {v2_mount()}), 2u);
    write("unified/a/b/cpu.max", "50000 100000\n");
    EXPECT_EQ(allowed({"0::/a/b"}, {v2_mount()}), 1u);
    // Only the groups on the way up count, not their siblings.
    dir("unified/c");
    write("unified/c/cpu.max", "max 100000\n");
    EXPECT_EQ(allowed({"0::/c"}, {v2_mount()}), 0u);
    // A group whose directory is gone is still under the limits of those above it.
    EXPECT_EQ(allowed({"0::/a/gone"}, {v2_mount()}), 2u);
}

TEST_F(CpuQuotaTest, VersionOneQuotaOverPeriod) {
    dir("cpu,cpuacct");
    dir("cpu,cpuacct/g");
    write("cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    write("cpu,cpuacct/g/cpu.cfs_quota_us", "400000\n");
    write("cpu,cpuacct/g/cpu.cfs_period_us", "100000\n");
    const std::vector<std::string> groups = {"12:pids:/g", "3:cpu,cpuacct:/g", "0::/"};
    EXPECT_EQ(allowed(groups, {v1_mount()}), 4u);
    // A container's mount shows its own group at the mount point.
    write("cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
    EXPECT_EQ(allowed({"3:cpu,cpuacct:/docker/abc"}, {v1_mount("/docker/abc")}), 3u);
    // With both hierarchies mounted, the tighter limit holds.
    dir("unified");
    write("unified/cpu.max", "100000 100000\n");
    EXPECT_EQ(allowed(groups, {v1_mount(), v2_mount()}), 1u);
}

TEST_F(CpuQuotaTest, NoLimitWhenNoneIsSetOrReadable) {
    dir("unified");
    EXPECT_EQ(allowed({"0::/"}, {v2_mount()}), 0u); // no cpu.max at all
    write("unified/cpu.max", "max 100000\n");
    EXPECT_EQ(allowed({"0::/"}, {v2_mount()}), 0u);
    write("unified/cpu.max", "garbage\n");
    EXPECT_EQ(allowed({"0::/"}, {v2_mount()}), 0u);
    write("unified/cpu.max", "100000 100000\n");
    EXPECT_EQ(allowed({"0::/"}, {}), 0u);              // not mounted
    EXPECT_EQ(allowed({"1:cpu:/"}, {v2_mount()}), 0u); // in no v2 group
    EXPECT_EQ(quota_processors("/nonexistent/cgroup", "/nonexistent/mountinfo"), 0u);
    // A group outside what the mount shows is not guessed at.
    dir("cpu,cpuacct");
    write("cpu,cpuacct/cpu.cfs_quota_us", "100000\n");
    write("cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(allowed({"3:cpu,cpuacct:/other"}, {v1_mount("/docker/abc")}), 0u);
}

TEST_F(CpuQuotaTest, MountPointsWithEscapedBlanks) {
    dir("un ified");
    write("un ified/cpu.max", "300000 100000\n");
    std::string mount = "42 32 0:39 / " + root + "/un\\040ified rw - cgroup2 cgroup2 rw";
    EXPECT_EQ(allowed({"0::/"}, {mount}), 3u);
}

} // namespace
