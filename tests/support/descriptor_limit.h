// Descriptor limits for child processes that tests run the walk in.
#pragma once

#include <sys/resource.h>

// Sets the soft RLIMIT_NOFILE to `limit`, as ulimit -n does; false when it can't be.
bool set_soft_descriptor_limit(rlim_t limit);

// Sets the soft RLIMIT_NOFILE to `limit`, as ulimit -n does (a memory checker refuses a lower
// hard limit). A limit this small is about the room the walk has, so whatever a tool running
// the test holds beyond the `plain_held` descriptors of a plain run is added to it. False when
// the limit can't be set.
bool limit_descriptors_as_in_a_plain_run(rlim_t limit, unsigned plain_held);
