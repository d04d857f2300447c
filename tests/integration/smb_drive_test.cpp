// The program through an SMB drive (SIZELIST_DRIVE_S=smb://127.0.0.1:PORT/share) against a
// private smbd: a drive that can't be used is one line and exit status 1 before anything is
// listed, and a server or a connection process lost in the middle of a walk never gives a
// short total without saying what it passed over, while the specs after it are listed in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "program_run.h"
#include "samba_server.h"
#include "temp_tree.h"

namespace {

class SmbDriveTest : public TreeTest {
  protected:
    void SetUp() override {
        TreeTest::SetUp();
        unsetenv("SIZELIST_SMB_AUTH");
        if (std::string reason = server.start(root); !reason.empty()) {
            ASSERT_FALSE(server.running()) << reason;
            GTEST_SKIP() << reason;
        }
        setenv("SIZELIST_DRIVE_S", server.url().c_str(), 1);
    }

    void TearDown() override {
        unsetenv("SIZELIST_DRIVE_S");
        unsetenv("SIZELIST_SMB_AUTH");
        server.stop();
        TreeTest::TearDown();
    }

    SambaServer server;
};

TEST_F(SmbDriveTest, ADriveThatCantBeUsedIsOneLineBeforeAnythingIsListed) {
    file("f.txt", 3);
    std::string auth = server.state + "/auth";
    std::string account_out;
    bool account = server.add_account("right-password", &account_out);
    const struct {
        std::string url;
        std::string auth_text; // "": no SIZELIST_SMB_AUTH
        mode_t mode;
        std::string says;
    } cases[] = {
        {"smb://alice:secret@127.0.0.1/share", "", 0, "SIZELIST_SMB_AUTH"},
        {"smb://127.0.0.1", "", 0, "no share"},
        {"smb://127.0.0.1:1/share", "", 0, "Connection refused"},
        {server.url() + "x", "", 0, "cannot open"},
        {server.url(), "username = " + server.user + "\npassword = secret\n", 0644, "chmod 600"},
        {server.url(), "username = " + server.user + "\npassword = secret\n", 0600,
         "refused the login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.says);
        if (c.says == "refused the login" && !account)
            continue;
        setenv("SIZELIST_DRIVE_S", c.url.c_str(), 1);
        if (!c.auth_text.empty()) {
            std::ofstream(auth) << c.auth_text;
            ASSERT_EQ(chmod(auth.c_str(), c.mode), 0);
            setenv("SIZELIST_SMB_AUTH", auth.c_str(), 1);
        } else {
            unsetenv("SIZELIST_SMB_AUTH");
        }
        Outcome r = run(root, {"S:\\*.*", "f.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(lines[0].starts_with("sizelist: SIZELIST_DRIVE_S: ")) << r.err;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
    }
    if (!account)
        GTEST_SKIP() << "the refused login was not tried: " << account_out;
}

// A directory in the share as the drive's root, its URL's blank written %20: specs from the
// drive's root and from its current directory, which is that root, both list it; a name holding
// '%' is a name like any other.
TEST_F(SmbDriveTest, ADirectoryInTheShareIsTheDrivesRoot) {
    dir("my dir");
    dir("my dir/sub");
    file("my dir/a%b.txt", 3);
    file("my dir/sub/c.txt", 5);
    file("outside.txt", 7);
    setenv("SIZELIST_DRIVE_S", (server.url() + "/my%20dir").c_str(), 1);
    for (const char* spec : {"S:\\*.*", "S:*.*", "S:"}) {
        SCOPED_TRACE(spec);
        Outcome r = run(root, {spec});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, listing({"a%b.txt", "sub/c.txt"}, 8, "S:", "my dir"));
    }
    Outcome r = run(root, {"S:\\A%B.TXT", "S:\\..\\OUTSIDE.TXT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "S:\\A%B.TXT\r\nTotal File Size : 3\r\n");
    expect_reports(r.err, {"cannot access 'S:\\..\\OUTSIDE.TXT'"}, "above the drive's root");
}

// Entries near the path limit through the share are listed and said as through a host drive of
// the same directory: the lister's paths hold the drive prefix, which the volume's specs lack.
TEST_F(SmbDriveTest, PathsNearTheLimitAreSaidAsThroughAHostDrive) {
    std::string deep =
        std::string(60, 'd') + "/" + std::string(60, 'd') + "/" + std::string(60, 'd');
    dir(std::string(60, 'd'));
    dir(std::string(60, 'd') + "/" + std::string(60, 'd'));
    dir(deep);
    // The lister's paths of these files are 252 to 265 bytes long, across the limit of 259.
    for (std::size_t length = 66; length < 80; ++length)
        file(deep + "/" + std::string(length, 'f'), 1);
    dir(deep + "/" + std::string(66, 'e'));
    file(deep + "/" + std::string(66, 'e') + "/g", 2);
    setenv("SIZELIST_DRIVE_D", root.c_str(), 1);
    Outcome host = run(root, {"D:"});
    unsetenv("SIZELIST_DRIVE_D");
    Outcome share = run(root, {"S:"});
    auto as_share = [](std::string text) {
        for (std::size_t at = 0; (at = text.find("D:\\", at)) != std::string::npos; at += 3)
            text[at] = 'S';
        return text;
    };
    EXPECT_EQ(host.status, 1);
    EXPECT_NE(host.err.find("left out"), std::string::npos) << host.err;
    EXPECT_EQ(share.status, host.status);
    EXPECT_EQ(share.out, as_share(host.out));
    EXPECT_EQ(share.err, as_share(host.err));
}

// The program started with its output read as it comes, so that something can happen to it in
// the middle of its walk.
class Running {
  public:
    Running(const std::string& cwd, const std::vector<std::string>& args) {
        std::vector<std::string> words;
        if (const char* wrapper = getenv("SIZELIST_WRAPPER")) {
            std::istringstream in(wrapper);
            for (std::string word; in >> word;)
                words.push_back(word);
        }
        words.push_back(SIZELIST_PATH);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        int out_pipe[2];
        int err_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            if (chdir(cwd.c_str()) != 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0)
                _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out_pipe[1]);
        close(err_pipe[1]);
        out_fd = out_pipe[0];
        err_fd = err_pipe[0];
    }

    // Reads until standard output has given something; false when it ended first.
    bool wait_for_output() {
        while (out.empty())
            if (!read_some())
                return false;
        return true;
    }

    // The connection processes the program has started, as they are now.
    std::vector<pid_t> connection_processes() const {
        std::vector<pid_t> found;
        DIR* proc = opendir("/proc");
        while (dirent* entry = proc ? readdir(proc) : nullptr) {
            pid_t candidate = std::atoi(entry->d_name);
            if (candidate <= 0)
                continue;
            std::ifstream status("/proc/" + std::string(entry->d_name) + "/status");
            std::string line;
            std::string name;
            pid_t parent = 0;
            while (std::getline(status, line)) {
                if (line.starts_with("Name:\t"))
                    name = line.substr(6);
                else if (line.starts_with("PPid:\t"))
                    parent = std::atoi(line.c_str() + 6);
            }
            if (parent == pid && name == "sizelist-smb")
                found.push_back(candidate);
        }
        if (proc)
            closedir(proc);
        return found;
    }

    // Reads both streams to their ends and waits for the program: its exit status.
    int finish() {
        while (read_some()) {
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string out;
    std::string err;
    pid_t pid = -1;

  private:
    // Reads what either stream has; false once both have ended.
    bool read_some() {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (out_fd < 0 && err_fd < 0)
            return false;
        if (poll(fds, 2, -1) < 0)
            return errno == EINTR;
        int* descriptors[2] = {&out_fd, &err_fd};
        std::string* texts[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (*descriptors[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            ssize_t got = read(*descriptors[i], chunk, sizeof chunk);
            if (got > 0) {
                texts[i]->append(chunk, static_cast<std::size_t>(got));
            } else {
                close(*descriptors[i]);
                *descriptors[i] = -1;
            }
        }
        return true;
    }

    int out_fd = -1;
    int err_fd = -1;
};

// A tree of many small directories, long enough to walk that the walk is still going when the
// first lines come out.
class SmbDriveWalkTest : public SmbDriveTest {
  protected:
    void SetUp() override {
        SmbDriveTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (int d = 0; d < 40; ++d) {
            std::string top = "d";
            top += std::to_string(d);
            dir(top);
            for (int s = 0; s < 25; ++s) {
                std::string sub = top + "/s" + std::to_string(s);
                dir(sub);
                for (int f = 0; f < 10; ++f)
                    file(sub + "/f" + std::to_string(f), 1);
            }
        }
        file("marker.txt", 7);
        // Another drive, on a server of its own, sharing d0: whatever befalls S:, it is listed
        // in full after it.
        if (std::string reason = other.start(root + "/d0"); !reason.empty()) {
            ASSERT_FALSE(other.running()) << reason;
            GTEST_SKIP() << reason;
        }
        setenv("SIZELIST_DRIVE_T", other.url().c_str(), 1);
    }

    void TearDown() override {
        unsetenv("SIZELIST_DRIVE_T");
        other.stop();
        SmbDriveTest::TearDown();
    }

    SambaServer other;

    static constexpr int FILES = 40 * 25 * 10 + 1;

    // Runs the walk of S:, then T:'s and a spec of C:, does `act` once the first lines are out,
    // and checks what came: every file of S: listed, or what was passed over said and exit
    // status 1; T: and the C: spec listed in full; the total the sum of what is listed.
    void expect_said_or_whole(const std::function<void(Running&)>& act) {
        Running running(root, {"S:\\*.*", "T:\\*.*", dos + "\\MARKER.TXT"});
        ASSERT_GT(running.pid, 0);
        ASSERT_TRUE(running.wait_for_output()) << running.err;
        act(running);
        int status = running.finish();
        std::vector<std::string> lines;
        ASSERT_TRUE(split_lines(running.out, &lines)) << running.out;
        ASSERT_GE(lines.size(), 2u);
        int listed = 0;
        int on_t = 0;
        long long total = 7;
        for (const std::string& line : lines) {
            listed += line.starts_with("S:\\D") || line == "S:\\MARKER.TXT";
            on_t += line.starts_with("T:\\S");
            total += line.starts_with("S:\\D") || line.starts_with("T:\\S") ? 1
                     : line == "S:\\MARKER.TXT"                             ? 7
                                                                            : 0;
        }
        EXPECT_EQ(on_t, 25 * 10);
        EXPECT_EQ(lines[lines.size() - 2], dos + "\\MARKER.TXT");
        EXPECT_EQ(lines.back(), "Total File Size : " + std::to_string(total));
        if (listed < FILES) {
            EXPECT_EQ(status, 1);
            EXPECT_NE(running.err.find("sizelist: cannot read directory 'S:\\"), std::string::npos)
                << running.err;
        } else {
            EXPECT_EQ(status, 0) << running.err;
            EXPECT_EQ(running.err, "");
        }
    }
};

// Whether the process has ended: gone, or a zombie that no one has reaped yet.
bool has_ended(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:\t"))
            return line[7] == 'Z' || line[7] == 'X';
    return true;
}

// The connection processes never outlive the program, even one killed outright.
TEST_F(SmbDriveWalkTest, ConnectionProcessesEndWithTheProgram) {
    Running running(root, {"S:\\*.*"});
    ASSERT_GT(running.pid, 0);
    ASSERT_TRUE(running.wait_for_output()) << running.err;
    std::vector<pid_t> connections = running.connection_processes();
    ASSERT_FALSE(connections.empty());
    kill(running.pid, SIGKILL);
    running.finish();
    // They get SIGKILL as their parent dies; a few seconds is far more than that takes.
    for (int waited = 0; waited < 1000; ++waited) {
        if (std::all_of(connections.begin(), connections.end(), has_ended))
            break;
        usleep(10000);
    }
    for (pid_t connection : connections)
        EXPECT_TRUE(has_ended(connection)) << connection;
}

TEST_F(SmbDriveWalkTest, AServerStoppedMidWalkIsSaid) {
    expect_said_or_whole([&](Running&) { server.stop(); });
}

TEST_F(SmbDriveWalkTest, AConnectionProcessKilledMidWalkIsSaidOrReplaced) {
    expect_said_or_whole([&](Running& running) {
        std::vector<pid_t> connections = running.connection_processes();
        EXPECT_FALSE(connections.empty());
        for (pid_t connection : connections)
            kill(connection, SIGKILL);
    });
}

} // namespace
