#include "samba_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int remove_entry(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path);
}

// A port on 127.0.0.1 that no one was listening on a moment ago.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return connected;
}

// Whether the child has ended, leaving it unreaped so that its process id (and the id of the
// process group it leads) can't be taken by another process meanwhile.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Starts the command, its standard output and error on out and its input from in, in a session
// of its own when asked. Returns its process id, or -1.
pid_t spawn(const std::vector<std::string>& words, const std::string& cwd, int in, int out,
            bool own_session) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& word : copy)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Ends with the test should it be killed, where nothing would stop it otherwise.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(126);
        if ((own_session && setsid() < 0) || chdir(cwd.c_str()) != 0 || dup2(in, 0) < 0 ||
            dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

std::string tail_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string text;
    for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
        text += "\n  " + lines[i];
    return text;
}

} // namespace

Captured capture(const std::vector<std::string>& words, const std::string& cwd,
                 std::chrono::seconds limit, const std::string& input) {
    int out_pipe[2];
    int in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        return {-1, "pipe: " + std::string(std::strerror(errno))};
    if (pipe2(in_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return {-1, "pipe: " + std::string(std::strerror(errno))};
    }
    pid_t pid = spawn(words, cwd, in_pipe[0], out_pipe[1], false);
    close(out_pipe[1]);
    close(in_pipe[0]);
    // A few lines at most: they fit the pipe, and the command reads them when it will.
    if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) {
    }
    close(in_pipe[1]);
    Captured result{-1, ""};
    auto deadline = Clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{out_pipe[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            timed_out = true;
            break;
        }
        char chunk[4096];
        ssize_t got = read(out_pipe[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        result.out.append(chunk, static_cast<std::size_t>(got));
    }
    close(out_pipe[0]);
    if (pid < 0)
        return {-1, "fork: " + std::string(std::strerror(errno))};
    if (timed_out) {
        kill(pid, SIGKILL);
        result.out += "\n(killed after " + std::to_string(limit.count()) + " s)";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) && !timed_out ? WEXITSTATUS(status) : -1;
    return result;
}

// The server's tools live in sbin, which an ordinary user's PATH often lacks.
std::string find_tool(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin:/usr/bin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        std::string path = dir + "/" + name;
        if (!dir.empty() && access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

SambaServer::~SambaServer() {
    stop();
    if (!state.empty())
        nftw(state.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

std::string SambaServer::start(const std::string& root, const std::string& share_options) {
    smbd = find_tool("smbd");
    smbclient = find_tool("smbclient");
    if (smbd.empty() || smbclient.empty())
        return "smbd or smbclient is not installed";
    const passwd* account = getpwuid(geteuid());
    if (!account)
        return "the user " + std::to_string(geteuid()) + " has no name for the server's guest";
    user = account->pw_name;
    if (state.empty()) {
        char templ[] = "/tmp/sizelist_smbd_XXXXXX";
        if (!mkdtemp(templ))
            return "mkdtemp: " + std::string(std::strerror(errno));
        state = templ;
        for (const char* sub :
             {"lock", "state", "cache", "pid", "private", "ncalrpc", "bind-dns", "payload"})
            if (mkdir((state + "/" + sub).c_str(), 0700) != 0)
                return "mkdir " + std::string(sub) + ": " + std::strerror(errno);
    }
    std::string reason;
    for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
        port = free_port();
        if (port <= 0)
            return "no free port";
        write_config(root, share_options);
        reason = start_process();
        if (!reason.empty() && pid > 0)
            return reason;
    }
    return pid > 0 ? "" : "smbd could not be started: " + reason;
}

// The guest is the user running the test, so that what the server creates belongs to that
// user and the session owns it: with "force user" the session's identity is the Unix user's
// while the guest account's files map to the guest's, and creation is refused where the test
// runs as the guest account itself (nobody).
void SambaServer::write_config(const std::string& root, const std::string& share_options) {
    std::ofstream conf(config());
    conf << "[global]\n"
         << "server role = standalone server\n"
         << "smb ports = " << port << "\n"
         << "interfaces = 127.0.0.1\n"
         << "bind interfaces only = yes\n"
         << "disable netbios = yes\n"
         << "lock directory = " << state << "/lock\n"
         << "state directory = " << state << "/state\n"
         << "cache directory = " << state << "/cache\n"
         << "pid directory = " << state << "/pid\n"
         << "private dir = " << state << "/private\n"
         << "ncalrpc dir = " << state << "/ncalrpc\n"
         << "binddns dir = " << state << "/bind-dns\n"
         << "log file = " << state << "/log.smbd\n"
         << "passdb backend = tdbsam:" << state << "/private/passdb.tdb\n"
         << "load printers = no\n"
         << "printing = bsd\n"
         << "printcap name = /dev/null\n"
         << "disable spoolss = yes\n"
         << "map to guest = Bad User\n"
         << "guest account = " << user << "\n"
         << "[share]\n"
         << "path = " << root << "\n"
         << "guest ok = yes\n"
         << "writable = yes\n"
         << "store dos attributes = yes\n"
         << "map archive = no\n"
         << "map hidden = no\n"
         << "map system = no\n"
         << "map readonly = no\n"
         << "ea support = yes\n"
         << share_options;
    conf.flush();
}

// Starts smbd in a session of its own (it signals its whole process group as it ends) and
// waits until it takes connections. Leaves pid at -1, with the reason, when it ends first.
std::string SambaServer::start_process() {
    std::string log = state + "/smbd.out";
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0)
        return "cannot open " + log;
    pid_t started = spawn({smbd, "--foreground", "--no-process-group", "--configfile=" + config(),
                           "--log-basename=" + state},
                          state, null, out, true);
    close(out);
    close(null);
    if (started < 0)
        return "fork: " + std::string(std::strerror(errno));
    auto deadline = Clock::now() + 20s;
    while (!accepts(port)) {
        if (has_ended(started)) {
            int status = 0;
            waitpid(started, &status, 0);
            return (WIFEXITED(status)
                        ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                        : "it ended on signal " + std::to_string(WTERMSIG(status))) +
                   ":" + tail_of(log) + tail_of(state + "/log.smbd");
        }
        if (Clock::now() > deadline) {
            pid = started;
            return "smbd does not take connections on port " + std::to_string(port) + tail_of(log);
        }
        std::this_thread::sleep_for(10ms);
    }
    pid = started;
    return "";
}

void SambaServer::stop() {
    if (pid < 0)
        return;
    kill(pid, SIGTERM);
    auto deadline = Clock::now() + 10s;
    while (!has_ended(pid) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // Unreaped, it still holds its process id, so the group is still its own.
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool SambaServer::client(const std::string& commands, std::string* out) {
    Captured r = capture({smbclient, "//127.0.0.1/share", "-p", std::to_string(port), "-N",
                          "--configfile=" + config(), "-c", commands},
                         state, 60s);
    if (out)
        *out = r.out;
    // smbclient exits 0 when a command of the list fails; only its words tell.
    return r.status == 0 && r.out.find("NT_STATUS_") == std::string::npos &&
           r.out.find("failed") == std::string::npos;
}

std::string SambaServer::payload(long size) {
    std::string path = state + "/payload/" + std::to_string(size);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return path;
    std::string bytes(static_cast<std::size_t>(size), 'x');
    if (write(fd, bytes.data(), bytes.size()) < 0) {
    }
    close(fd);
    return path;
}

bool SambaServer::add_account(const std::string& password, std::string* out) {
    std::string pdbedit = find_tool("pdbedit");
    if (pdbedit.empty()) {
        *out = "pdbedit is not installed";
        return false;
    }
    Captured r = capture({pdbedit, "--configfile=" + config(), "-a", "-t", "-u", user}, state, 60s,
                         password + "\n" + password + "\n");
    *out = r.out;
    return r.status == 0;
}

std::string SambaServer::url() const {
    return "smb://127.0.0.1:" + std::to_string(port) + "/share";
}
