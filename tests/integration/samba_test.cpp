// Lists a tree whose DOS attributes the file server itself wrote: a private smbd shares a
// temporary tree on 127.0.0.1, smbclient builds the tree through it and sets the attributes,
// and the program must list what an OS/2 client of the share would see.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program_run.h"
#include "temp_tree.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Starts the command, its standard output and error on out, in a session of its own when
// asked. Returns its process id, or -1.
pid_t spawn(const std::vector<std::string>& words, const std::string& cwd, int out,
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
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if ((own_session && setsid() < 0) || chdir(cwd.c_str()) != 0 || null < 0 ||
            dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

struct Captured {
    int status;
    std::string out;
};

// Runs the command and takes what it writes, killing it when it runs past the deadline.
Captured capture(const std::vector<std::string>& words, const std::string& cwd,
                 std::chrono::seconds limit) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {-1, "pipe: " + std::string(std::strerror(errno))};
    pid_t pid = spawn(words, cwd, pipe_fds[1], false);
    close(pipe_fds[1]);
    Captured result{-1, ""};
    auto deadline = Clock::now() + limit;
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            timed_out = true;
            break;
        }
        char chunk[4096];
        ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        result.out.append(chunk, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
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

constexpr long DIRECTORY = -1;

// The tree as an OS/2 client makes it over the share: files of these sizes (made archived, as
// the server marks every file it creates) and directories (made with no attribute but
// "directory"), then each entry's attributes changed in turn.
struct Entry {
    const char* path;
    long size;
    std::vector<const char*> modes;
};

const Entry TREE[] = {
    {"plain.txt", 1, {}},
    {"unarchived.txt", 2, {"-a"}},
    {"readonly.txt", 4, {"+r"}},
    {"hidden.txt", 8, {"+h"}},
    {"system.txt", 16, {"+s"}},
    {"dir", DIRECTORY, {}},
    {"dir/f.txt", 32, {}},
    {"dir/h.txt", 64, {"+h"}},
    {"dir/s.txt", 128, {"+s"}},
    {"dir/hsub", DIRECTORY, {"+h"}},
    {"dir/hsub/x.txt", 256, {}},
    {"dir/sub", DIRECTORY, {}},
    {"dir/sub/h.txt", 512, {"+h"}},
    {"dir/sub/sdir", DIRECTORY, {"+s"}},
    {"dir/sub/sdir/y.txt", 1024, {"+h", "+s"}},
    {"hiddendir", DIRECTORY, {"+h"}},
    {"hiddendir/a.txt", 2048, {}},
    {"hiddendir/h.txt", 4096, {"+h"}},
    {"hiddendir/sub", DIRECTORY, {"+a"}},
    {"hiddendir/sub/h.txt", 8192, {"+h"}},
    {"archdir", DIRECTORY, {"+a"}},
    {"archdir/f.txt", 16384, {}},
    {"archdir/h.txt", 32768, {"+h"}},
    {"rodir", DIRECTORY, {"+r"}},
    {"rodir/f.txt", 65536, {"-a"}},
    {"rodir/s.txt", 131072, {"+s"}},
    {"cleared", DIRECTORY, {"+a", "-a"}},
    {"cleared/f.txt", 3, {}},
    {"cleared/h.txt", 5, {"+h"}},
    {"sysdir", DIRECTORY, {"+s"}},
    {"sysdir/f.txt", 7, {}},
};

class SambaShare : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        if (lsetxattr(root.c_str(), "user.DOSATTRIB", "0x10", 5, 0) != 0) {
            ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
            GTEST_SKIP() << "no user extended attributes in " << root;
        }
        ASSERT_EQ(lremovexattr(root.c_str(), "user.DOSATTRIB"), 0);
        smbd = find_tool("smbd");
        smbclient = find_tool("smbclient");
        if (smbd.empty() || smbclient.empty())
            GTEST_SKIP() << "smbd or smbclient is not installed";
        const passwd* user = getpwuid(geteuid());
        if (!user)
            GTEST_SKIP() << "the user " << geteuid() << " has no name for the server's guest";
        char templ[] = "/tmp/sizelist_smbd_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        state = templ;
        for (const char* sub :
             {"lock", "state", "cache", "pid", "private", "ncalrpc", "bind-dns", "payload"})
            ASSERT_EQ(mkdir((state + "/" + sub).c_str(), 0700), 0) << sub;
        std::string reason;
        for (int attempt = 0; attempt < 3 && pid < 0; ++attempt) {
            port = free_port();
            ASSERT_GT(port, 0);
            write_config(user->pw_name);
            start_server(&reason);
            if (HasFatalFailure())
                return;
        }
        if (pid < 0)
            GTEST_SKIP() << "smbd could not be started: " << reason;
    }

    void TearDown() override {
        stop_server();
        if (!state.empty())
            nftw(state.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
        TreeTest::TearDown();
    }

    // The guest is the user running the test, so that what the server creates belongs to that
    // user and the session owns it: with "force user" the session's identity is the Unix
    // user's while the guest account's files map to the guest's, and creation is refused
    // where the test runs as the guest account itself (nobody).
    void write_config(const std::string& user) {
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
             << "ea support = yes\n";
        EXPECT_TRUE(conf.flush()) << config();
    }

    std::string config() const { return state + "/smb.conf"; }

    // Starts smbd in a session of its own (it signals its whole process group as it ends) and
    // waits until it takes connections. Leaves pid at -1, with the reason, when it ends first.
    void start_server(std::string* reason) {
        std::string log = state + "/smbd.out";
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out, 0) << log;
        pid_t started = spawn({smbd, "--foreground", "--no-process-group",
                               "--configfile=" + config(), "--log-basename=" + state},
                              state, out, true);
        close(out);
        ASSERT_GT(started, 0) << std::strerror(errno);
        auto deadline = Clock::now() + 20s;
        while (!accepts(port)) {
            if (has_ended(started)) {
                int status = 0;
                waitpid(started, &status, 0);
                *reason = (WIFEXITED(status)
                               ? "it exited with status " + std::to_string(WEXITSTATUS(status))
                               : "it ended on signal " + std::to_string(WTERMSIG(status))) +
                          ":" + tail_of(log) + tail_of(state + "/log.smbd");
                return;
            }
            if (Clock::now() > deadline) {
                pid = started;
                FAIL() << "smbd does not take connections on port " << port << tail_of(log);
            }
            std::this_thread::sleep_for(10ms);
        }
        pid = started;
    }

    // Asks it to end, then ends it and what it started outright if it does not, and ends what
    // of its process group is left.
    void stop_server() {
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

    // Runs these commands over the share as the guest; every one must succeed.
    void client(const std::string& commands) {
        Captured r = capture({smbclient, "//127.0.0.1/share", "-p", std::to_string(port), "-N",
                              "--configfile=" + config(), "-c", commands},
                             state, 60s);
        // smbclient exits 0 when a command of the list fails; only its words tell.
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.find("NT_STATUS_"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
    }

    // A local file of this size to put on the share.
    std::string payload(long size) {
        std::string path = state + "/payload/" + std::to_string(size);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path;
        std::string bytes(static_cast<std::size_t>(size), 'x');
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), size) << path;
        close(fd);
        return path;
    }

    std::string smbd;
    std::string smbclient;
    std::string state;
    int port = -1;
    pid_t pid = -1;
};

TEST_F(SambaShare, ListsWhatAnOs2ClientOfTheShareSees) {
    std::string make;
    std::string modes;
    std::map<std::string, long> sizes;
    for (const Entry& e : TREE) {
        if (e.size == DIRECTORY)
            make += "mkdir " + std::string(e.path) + "; ";
        else
            make += "put " + payload(e.size) + " " + e.path + "; ";
        for (const char* mode : e.modes)
            modes += "setmode " + std::string(e.path) + " " + mode + "; ";
        sizes[e.path] = e.size;
    }
    client(make + modes);
    for (const Entry& e : TREE) {
        struct stat st {};
        ASSERT_EQ(lstat((root + "/" + e.path).c_str(), &st), 0) << e.path;
        EXPECT_EQ(S_ISDIR(st.st_mode), e.size == DIRECTORY) << e.path;
        // Where the program reads them: the server keeps them in no mode bits here.
        EXPECT_GT(lgetxattr((root + "/" + e.path).c_str(), "user.DOSATTRIB", nullptr, 0), 0)
            << e.path << ": " << std::strerror(errno);
    }

    // Everything directly in the root but its hidden and system entries, and everything below
    // the directories among what is left, hidden and system entries too.
    const std::vector<std::string> root_listed = {
        "plain.txt",     "unarchived.txt", "readonly.txt",  "dir/f.txt",          "dir/h.txt",
        "dir/s.txt",     "dir/hsub/x.txt", "dir/sub/h.txt", "dir/sub/sdir/y.txt", "archdir/f.txt",
        "archdir/h.txt", "rodir/f.txt",    "rodir/s.txt",   "cleared/f.txt",      "cleared/h.txt",
    };
    const std::vector<std::string> dir_whole = {"dir/f.txt",     "dir/h.txt",
                                                "dir/s.txt",     "dir/hsub/x.txt",
                                                "dir/sub/h.txt", "dir/sub/sdir/y.txt"};
    // Searched inside, dir shows f.txt and sub, which is walked whole.
    const std::vector<std::string> dir_searched = {"f.txt", "sub/h.txt", "sub/sdir/y.txt"};
    const struct {
        std::vector<std::string> args;
        std::string prefix;
        std::string below;
        std::vector<std::string> files;
    } cases[] = {
        {{}, dos, "", root_listed},
        {{"*.*"}, dos, "", root_listed},
        {{"DIR\\*.*"}, "DIR", "dir", dir_searched},
        // A hidden directory is searched all the same when the spec goes inside it.
        {{"HIDDENDIR\\*.*"}, "HIDDENDIR", "hiddendir", {"a.txt", "sub/h.txt"}},
        {{dos + "\\hiddendir\\sub\\*.*"}, dos + "\\HIDDENDIR\\SUB", "hiddendir/sub", {}},
        // A directory of no attribute but "directory" is the spec's directory, named with or
        // without a closing backslash. One with any further attribute is not: named, it is
        // looked up by its name in its parent and walked whole, unless it is hidden or system
        // there; with the backslash, what is left is an empty name in it, which names nothing.
        {{dos + "\\DIR\\"}, dos + "\\DIR", "dir", dir_searched},
        {{dos + "\\DIR"}, dos + "\\DIR", "dir", dir_searched},
        {{dos + "\\CLEARED\\"}, dos + "\\CLEARED", "cleared", {"f.txt"}},
        {{dos + "\\ARCHDIR"}, dos, "", {"archdir/f.txt", "archdir/h.txt"}},
        {{dos + "\\RODIR"}, dos, "", {"rodir/f.txt", "rodir/s.txt"}},
        {{dos + "\\HIDDENDIR", dos + "\\SYSDIR"}, dos, "", {}},
        {{dos + "\\ARCHDIR\\", dos + "\\RODIR\\"}, dos, "", {}},
        {{dos + "\\HIDDENDIR\\", dos + "\\SYSDIR\\"}, dos, "", {}},
        // A bare name that is a directory is walked whole, hidden entries too, unless it is
        // hidden or system itself.
        {{"DIR"}, dos, "", dir_whole},
        {{"ARCHDIR"}, dos, "", {"archdir/f.txt", "archdir/h.txt"}},
        {{"HIDDENDIR", "SYSDIR"}, dos, "", {}},
        // A hidden or system file named on its own is directly in the spec's directory too.
        {{"HIDDEN.TXT", "SYSTEM.TXT"}, dos, "", {}},
        {{"DIR\\H.TXT"}, "DIR", "dir", {}},
        {{"HIDDENDIR\\H.TXT"}, "HIDDENDIR", "hiddendir", {}},
        {{"DIR\\SUB\\SDIR\\Y.TXT"}, "DIR\\SUB\\SDIR", "dir/sub/sdir", {}},
        {{"HIDDENDIR\\A.TXT"}, "HIDDENDIR", "hiddendir", {"a.txt"}},
        {{"DIR\\HSUB\\X.TXT"}, "DIR\\HSUB", "dir/hsub", {"x.txt"}},
        {{"READONLY.TXT"}, dos, "", {"readonly.txt"}},
        {{"UNARCHIVED.TXT"}, dos, "", {"unarchived.txt"}},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const std::string& arg : c.args)
            what += " " + arg;
        SCOPED_TRACE("specs:" + what);
        long long total = 0;
        for (const std::string& file : c.files)
            total += sizes.at(c.below.empty() ? file : c.below + "/" + file);
        Outcome r = run(root, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, listing(c.files, total, c.prefix, c.below));
    }
}

} // namespace
