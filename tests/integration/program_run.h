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
};

// Keeps the caller's user.
constexpr uid_t SAME_USER = static_cast<uid_t>(-1);

// Runs the program (the built sizelist unless given) in cwd with these arguments; stdout_path,
// when given, replaces the pipe, and user, when given, is the user and group it runs as.
// SIZELIST_WRAPPER, when set, holds a command (words split at blanks) that the program is run
// under, such as a memory checker.
Outcome run(const std::string& cwd, const std::vector<std::string>& args,
            const char* stdout_path = nullptr, uid_t user = SAME_USER,
            const char* program = SIZELIST_PATH);

// The output's lines without their CR LF; false when some line doesn't end in CR LF.
bool split_lines(const std::string& out, std::vector<std::string>* lines);
