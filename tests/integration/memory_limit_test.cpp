// Listings under an address-space limit, on one processor (no workers), on two and on all: each
// run lists exactly what a run without a limit lists, or says on standard error why it can't and
// exits non-zero; never a shorter listing with exit status 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "program_run.h"
#include "support/under_sanitizer.h"
#include "temp_tree.h"

namespace {

constexpr unsigned long long MIB = 1024 * 1024;

class MemoryLimit : public TreeTest {
  protected:
    void SetUp() override {
#ifdef UNDER_SANITIZER
        GTEST_SKIP() << "a sanitizer's shadow memory can't be had under an address-space limit";
#endif
        if (std::getenv("SIZELIST_WRAPPER"))
            GTEST_SKIP() << "the program runs under a wrapper that an address-space limit stops";
        TreeTest::SetUp();
    }
};

unsigned usable_processors() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

TEST_F(MemoryLimit, ListingIsWholeOrSaysWhyUnderAnyAddressSpaceLimit) {
    // A directory of 50,000 empty files, whose listing is many chunks, and a tree of a few
    // thousand directories, which the workers read ahead of the lister; named by their paths,
    // as the read-ahead walks them from their own descriptors.
    dir("big");
    int big = open((root + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(big, 0);
    for (int i = 0; i < 50000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "e%06d", i);
        int fd = openat(big, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    close(big);
    dir("nested");
    for (int a = 0; a < 15; ++a) {
        std::string level_a = "nested/" + std::to_string(a);
        dir(level_a);
        for (int b = 0; b < 15; ++b) {
            std::string level_b = level_a + "/" + std::to_string(b);
            dir(level_b);
            for (int c = 0; c < 12; ++c) {
                std::string level_c = level_b + "/" + std::to_string(c);
                dir(level_c);
                file(level_c + "/f", c);
            }
        }
    }
    std::vector<std::string> specs{root + "/big", root + "/nested"};
    Outcome whole = run(root, specs);
    ASSERT_EQ(whole.status, 0) << whole.err;
    ASSERT_EQ(whole.err, "");
    std::vector<std::string> lines;
    ASSERT_TRUE(split_lines(whole.out, &lines));
    ASSERT_EQ(lines.size(), 50000u + 15 * 15 * 12 + 1);

    // On every processor, where workers start as the walk asks for them, limits 8 MiB apart
    // (a thread's default stack), so that some fall where the threads started so far would just
    // have used one up; on one processor (no workers) and on two, fewer.
    std::vector<unsigned long long> stacks_apart;
    for (unsigned long long limit = 2 * MIB; limit <= 66 * MIB; limit += 8 * MIB)
        stacks_apart.push_back(limit);
    stacks_apart.push_back(128 * MIB);
    const std::vector<unsigned long long> doubling{2 * MIB, 4 * MIB, 8 * MIB, 32 * MIB, 128 * MIB};
    struct Runs {
        unsigned processors;
        const std::vector<unsigned long long>& limits;
    };
    std::vector<Runs> runs{{1, doubling}};
    unsigned all = usable_processors();
    if (all >= 2)
        runs.push_back({2, doubling});
    if (all > 2)
        runs.push_back({all, stacks_apart});
    for (const Runs& each : runs)
        for (unsigned long long limit : each.limits) {
            unsigned processors = each.processors;
            Outcome r =
                run(root, specs, nullptr, SAME_USER, SIZELIST_PATH, RunLimits{limit, processors});
            std::string under =
                std::to_string(limit / MIB) + " MiB, " + std::to_string(processors) + " processors";
            if (r.status == 0) {
                EXPECT_EQ(r.err, "") << under;
                EXPECT_TRUE(r.out == whole.out)
                    << under << ": " << std::count(r.out.begin(), r.out.end(), '\n')
                    << " lines, not " << lines.size();
            } else if (r.signal) {
                // Only a program that could not start at all, under a limit smaller than its
                // own image and stack, may end so: it has written nothing.
                EXPECT_EQ(r.out, "") << under << ": signal " << r.signal;
            } else {
                EXPECT_NE(r.err, "") << under << ": exit status " << r.status;
            }
            // The program needs under 2 MiB; beyond a few, a limit changes nothing it says.
            if (limit >= 8 * MIB) {
                EXPECT_EQ(r.status, 0) << under << ": " << r.err.substr(0, 200);
            }
        }
}

} // namespace
