// The soft stack limit is raised to what the program needs, as far as the hard one allows,
// and never lowered.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/host/stack_limit.h"

namespace {

// The soft limit after reserve_stack, in a child started under these limits; 0 when they
// can't be set.
rlim_t soft_after_reserving(rlim_t soft, rlim_t hard) {
    int report[2];
    if (pipe(report) != 0)
        return 0;
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        rlimit limit{soft, hard};
        rlim_t result = 0;
        if (setrlimit(RLIMIT_STACK, &limit) == 0) {
            reserve_stack();
            result = getrlimit(RLIMIT_STACK, &limit) == 0 ? limit.rlim_cur : 0;
        }
        ssize_t ignored = write(report[1], &result, sizeof result);
        (void)ignored;
        close(report[1]); // a memory checker counts what is left open at exit
        _exit(0);
    }
    close(report[1]);
    rlim_t result = 0;
    if (read(report[0], &result, sizeof result) != sizeof result)
        result = 0;
    close(report[0]);
    waitpid(pid, nullptr, 0);
    return result;
}

TEST(StackLimit, SoftLimitIsRaisedAsFarAsTheHardOneAllows) {
    rlimit current{};
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &current), 0);
    rlim_t hard = current.rlim_max;
    if (hard != RLIM_INFINITY && hard < 2 * LEAST_STACK)
        GTEST_SKIP() << "the hard stack limit is too low to try";
    struct Case {
        rlim_t soft, hard, expected;
    } const cases[] = {
        {16 * 1024, hard, LEAST_STACK},
        {16 * 1024, LEAST_STACK / 2, LEAST_STACK / 2},
        {2 * LEAST_STACK, hard, 2 * LEAST_STACK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(soft_after_reserving(c.soft, c.hard), c.expected)
            << c.soft << " under " << c.hard;
}

} // namespace
