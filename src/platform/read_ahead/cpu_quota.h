// The processors that the CPU bandwidth limits of the process's control groups allow: a
// container given one or two processors' worth of time on a larger machine may still run on
// all of its processors, and threads beyond that allowance only wait for their turn.
#pragma once

// The limit of the cgroup v2 cpu.max, or v1 cpu.cfs_quota_us over cpu.cfs_period_us, of the
// process's group and of the groups above it, the tightest of them, rounded up to whole
// processors; 0 when none applies or none can be read.
unsigned quota_processors();

// The same, read from the given copies of /proc/self/cgroup and /proc/self/mountinfo, with
// the limits' files below the mount points that the latter names.
unsigned quota_processors(const char* cgroup_file, const char* mountinfo_file);
