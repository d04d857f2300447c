/*
 * Lifts a low soft stack limit and leaves the hard one as it is.
 */
#include "platform/host/stack_limit.h"

#include <sys/resource.h>

void reserve_stack() {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= LEAST_STACK)
        return;
    bool room = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= LEAST_STACK;
    // Under a hard limit of 256 KiB this gives 256 KiB, as setrlimit refuses more.
    limit.rlim_cur = room ? LEAST_STACK : limit.rlim_max;
    setrlimit(RLIMIT_STACK, &limit);
}
