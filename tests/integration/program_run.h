// Runs the built program and captures what it writes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct Outcome {
    // The exit status; -1 when the program didn't start or didn't exit (err then says why).
    int status;
    std::string out;
    std::string err;
    // The signal that ended it, if one did.
    int signal = 0;
};

// What the program is run under: a limit of its address space (RLIMIT_AS, bytes), and the
// number of processors it may run on (the first of those the caller may); 0 for no limit.
struct RunLimits {
    unsigned long long address_space = 0;
    unsigned processors = 0;
};

// Keeps the caller's user.
constexpr uid_t SAME_USER = static_cast<uid_t>(-1);

// Runs the program (the built sizelist unless given) in cwd with these arguments; stdout_path,
// when given, replaces the pipe, and user, when given, is the user and group it runs as.
// SIZELIST_WRAPPER, when set, holds a command (words split at blanks) that the program is run
// under, such as a memory checker. It is run under `limits`.
Outcome run(const std::string& cwd, const std::vector<std::string>& args,
            const char* stdout_path = nullptr, uid_t user = SAME_USER,
            const char* program = SIZELIST_PATH, const RunLimits& limits = {});

// The output's lines without their CR LF; false when some line doesn't end in CR LF.
bool split_lines(const std::string& out, std::vector<std::string>* lines);
