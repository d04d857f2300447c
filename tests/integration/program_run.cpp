#include "program_run.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

// What the two descriptors carry until both end, read as it comes: a program that fills the
// pipe of one while the other is being read to its end would wait for ever.
void read_both(int out_fd, int err_fd, std::string* out, std::string* err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* texts[2] = {out, err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[4096];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
}

// The wrapper's words come first, so the wrapper becomes argv[0] and receives the program and its
// arguments. The arguments are passed on unsplit, blanks included.
std::vector<std::string> command_words(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    if (const char* wrapper = getenv("SIZELIST_WRAPPER")) {
        std::istringstream in(wrapper);
        for (std::string word; in >> word;)
            words.push_back(word);
    }
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// The user is changed last, because a process that has given up root may no longer change its
// groups.
bool become(uid_t user) {
    return user == SAME_USER ||
           (setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0);
}

// Keeps the first `count` of the processors that the process may run on.
bool keep_processors(unsigned count) {
    cpu_set_t allowed, kept;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    CPU_ZERO(&kept);
    for (unsigned cpu = 0; cpu < CPU_SETSIZE && count; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &kept);
            --count;
        }
    return sched_setaffinity(0, sizeof kept, &kept) == 0;
}

// Set last before the program starts: the child holds the test's memory until then.
bool limit_address_space(unsigned long long bytes) {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0)
        return false;
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// In the child: tells the parent through the pipe which step failed and with what error.
[[noreturn]] void fail_start(int report, const char* step) {
    // Saved first, since the writes below may change errno.
    int error = errno;
    ssize_t ignored = write(report, step, strlen(step));
    ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

} // namespace

Outcome run(const std::string& cwd, const std::vector<std::string>& args, const char* stdout_path,
            uid_t user, const char* program, const RunLimits& limits) {
    // Built before the fork, so that the child only makes system calls.
    std::vector<std::string> words = command_words(program, args);
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // The start pipe closes on a successful exec and carries the failure otherwise, so that a
    // program that can't be started is never taken for one that ran.
    int out[2];
    int err[2];
    int start[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(start, O_CLOEXEC) != 0)
        return {-1, "", "pipe"};
    pid_t pid = fork();
    if (pid == 0) {
        int target = stdout_path ? open(stdout_path, O_WRONLY | O_CLOEXEC) : out[1];
        if (target < 0)
            fail_start(start[1], "open");
        if (chdir(cwd.c_str()) != 0)
            fail_start(start[1], "chdir");
        if (!become(user))
            fail_start(start[1], "setuid");
        if (dup2(target, 1) < 0 || dup2(err[1], 2) < 0)
            fail_start(start[1], "dup2");
        if (limits.processors && !keep_processors(limits.processors))
            fail_start(start[1], "sched_setaffinity");
        if (limits.address_space && !limit_address_space(limits.address_space))
            fail_start(start[1], "setrlimit");
        execvp(argv[0], argv.data());
        fail_start(start[1], "exec");
    }
    close(out[1]);
    close(err[1]);
    close(start[1]);
    std::string failure = read_all(start[0]);
    Outcome result{-1, "", ""};
    read_both(out[0], err[0], &result.out, &result.err);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (!failure.empty()) {
        int error = 0;
        if (failure.size() > sizeof error) {
            std::memcpy(&error, failure.data() + failure.size() - sizeof error, sizeof error);
            failure.resize(failure.size() - sizeof error);
        }
        result = {-1, "",
                  "cannot start " + std::string(program) + ": " + failure + ": " +
                      std::strerror(error)};
    }
    return result;
}

bool split_lines(const std::string& out, std::vector<std::string>* lines) {
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        // An empty line is refused too, and the test for it keeps end - 1 from falling before the
        // line.
        if (end == std::string::npos || end == at || out[end - 1] != '\r')
            return false;
        lines->push_back(out.substr(at, end - 1 - at));
        at = end + 1;
    }
    return true;
}
