// Making the kernel refuse a system call, as older kernels and filters that do not know it do.
#pragma once

// Makes the kernel refuse the system call with the error from here on, in this process; for a
// forked child. False when the filter can't be set.
bool refuse_system_call(long number, int error);
