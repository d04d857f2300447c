/*
 * Both functions change only the soft limit of the calling process, reading the current pair first
 * so the hard limit is written back unchanged.
 */
#include "support/descriptor_limit.h"

#include "platform/read_ahead/read_ahead.h"

bool set_soft_descriptor_limit(rlim_t limit_to) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = limit_to;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool limit_descriptors_as_in_a_plain_run(rlim_t limit_to, unsigned plain_held) {
    if (!set_soft_descriptor_limit(limit_to))
        return false;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    unsigned held = static_cast<unsigned>(limit_to) - openable_descriptors(limit_to);
    // With limit_to 20, 12 openable and plain_held 3, held is 8 and the soft limit becomes 25.
    limit.rlim_cur += held > plain_held ? held - plain_held : 0;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
