// The SMB volume against a real smbd: a private server on 127.0.0.1 shares a temporary tree,
// smbclient builds it and sets its attributes through the server, and what the volume's searches
// report must be what smbclient itself shows: the same names, sizes and attribute letters, the
// share's options (hidden dot files, vetoed and mangled names) applied. Then the faults: a server
// that can't be reached, a refused login, a missing share, credentials that others may read, a
// URL with a password, and a connection or a server that dies in the middle of a walk.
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
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/host/host_volume.h"
#include "platform/smb/smb_connection.h"
#include "platform/smb/smb_drive.h"
#include "platform/smb/smb_volume.h"
#include "samba_server.h"
#include "support/host_tree.h"

namespace {

using namespace std::chrono_literals;

struct Found {
    std::string name;
    ULONG attributes;
    long long size;
    bool operator==(const Found&) const = default;
};

[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const Found& f) {
    return out << f.name << " " << std::hex << f.attributes << std::dec << " " << f.size;
}

// Every match of the search, in order.
std::vector<Found> search(Volume& volume, const std::string& spec, ULONG mask,
                          std::size_t directory_length = DIRECTORY_BY_SCAN) {
    std::vector<Found> found;
    FILEFINDBUF3 match{};
    HDIR handle = HDIR_CREATE;
    if (volume.find_first(spec.c_str(), directory_length, mask, &match, &handle) != NO_ERROR)
        return found;
    do
        found.push_back({std::string(match.achName, match.cchName), match.attrFile, match.cbFile});
    while (volume.find_next(handle, &match) == NO_ERROR);
    volume.find_close(handle);
    return found;
}

// The walk as the lister makes it: each directory listed whole, its subdirectories entered
// while its search stays open; every entry but dot-names, as "PATH ATTRIBUTES SIZE".
void walk(Volume& volume, const std::string& directory, std::vector<std::string>* lines,
          const std::function<void()>& between = {}) {
    FILEFINDBUF3 match{};
    HDIR handle = HDIR_CREATE;
    std::string spec = directory + "\\*.*";
    if (volume.find_first(spec.c_str(), directory.size() + 1, FILE_ALL_ATTRIBUTES, &match,
                          &handle) != NO_ERROR)
        return;
    do {
        std::string name(match.achName, match.cchName);
        if (name[0] == '.')
            continue;
        std::string path = directory + "\\" + name;
        char line[600];
        std::snprintf(line, sizeof line, "%s %02x %lld", path.c_str(), match.attrFile,
                      static_cast<long long>(match.cbFile));
        lines->push_back(line);
        if (between)
            between();
        if (match.attrFile & FILE_DIRECTORY)
            walk(volume, path, lines, between);
    } while (volume.find_next(handle, &match) == NO_ERROR);
    volume.find_close(handle);
}

// What goes to standard error meanwhile, in a file.
class StandardError {
  public:
    StandardError() {
        std::fflush(stderr);
        char templ[] = "/tmp/sizelist_stderr_XXXXXX";
        file = mkstemp(templ);
        unlink(templ);
        saved = dup(2);
        dup2(file, 2);
    }
    ~StandardError() {
        restore();
        close(file);
    }
    std::string text() {
        restore();
        std::string out;
        char chunk[4096];
        ssize_t got;
        lseek(file, 0, SEEK_SET);
        while ((got = read(file, chunk, sizeof chunk)) > 0)
            out.append(chunk, static_cast<std::size_t>(got));
        return out;
    }

  private:
    void restore() {
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
    }
    int file = -1;
    int saved = -1;
};

// The attribute bits of smbclient's letters.
ULONG letters_bits(const std::string& letters) {
    ULONG bits = 0;
    for (char c : letters)
        bits |= c == 'D'   ? FILE_DIRECTORY
                : c == 'A' ? FILE_ARCHIVED
                : c == 'H' ? FILE_HIDDEN
                : c == 'S' ? FILE_SYSTEM
                : c == 'R' ? FILE_READONLY
                           : 0;
    return bits;
}

class SmbVolumeTest : public HostTreeTest {
  protected:
    void SetUp() override {
        HostTreeTest::SetUp();
        smb::set_helper_path(SIZELIST_SMB_HELPER_PATH);
        unsetenv("SIZELIST_SMB_AUTH");
        start_server("");
    }

    void start_server(const std::string& options) {
        if (std::string reason = server.start(root, options); !reason.empty()) {
            ASSERT_FALSE(server.running()) << reason;
            GTEST_SKIP() << reason;
        }
    }

    std::unique_ptr<Volume> open(const std::string& url, std::string* reason = nullptr) {
        char why[256] = "";
        std::unique_ptr<Volume> volume = open_smb_drive(url.c_str(), why, sizeof why);
        if (reason)
            *reason = why;
        else
            EXPECT_TRUE(volume) << why;
        return volume;
    }

    void client(const std::string& commands) {
        std::string out;
        ASSERT_TRUE(server.client(commands, &out)) << out;
    }

    // smbclient's own listing of the directory (a share path, '\' between components): each
    // entry's name and the attribute bits of its letters.
    std::map<std::string, ULONG> smbclient_attributes(const std::string& directory) {
        std::string out;
        std::string pattern = directory.empty() ? "*" : directory + "\\*";
        EXPECT_TRUE(server.client("ls \"" + pattern + "\"", &out)) << out;
        std::map<std::string, ULONG> entries;
        static const std::regex line(R"(^  (.*?) +([DAHSRN]*) +(\d+)  \w{3} \w{3} .*$)");
        std::istringstream in(out);
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_match(text, m, line))
                entries[m[1]] = letters_bits(m[2]);
        }
        return entries;
    }

    SambaServer server;
};

struct Made {
    const char* path;
    long size; // -1: a directory
    const char* modes;
};

const Made TREE[] = {
    {"plain.txt", 1, ""},        {"unarchived.txt", 2, "-a"}, {"readonly.txt", 4, "+r"},
    {"hidden.txt", 8, "+h"},     {"system.txt", 16, "+s"},    {"dir", -1, ""},
    {"dir/f.txt", 32, ""},       {"dir/h.txt", 64, "+h"},     {"dir/hsub", -1, "+h"},
    {"dir/hsub/x.txt", 128, ""}, {"archdir", -1, "+a"},       {"rodir", -1, "+r"},
    {"sysdir", -1, "+s"},        {"sysdir/f.txt", 256, "+s"},
};

// Makes TREE through the server, as a client of the share makes it.
class SmbTreeTest : public SmbVolumeTest {
  protected:
    void make_tree() {
        std::string make;
        std::string modes;
        for (const Made& m : TREE) {
            make += m.size < 0 ? "mkdir " + std::string(m.path) + "; "
                               : "put " + server.payload(m.size) + " " + m.path + "; ";
            if (*m.modes)
                modes += "setmode " + std::string(m.path) + " " + m.modes + "; ";
        }
        client(make + modes);
    }
};

TEST_F(SmbTreeTest, ReportsTheAttributesSmbclientShows) {
    make_tree();
    if (HasFatalFailure())
        return;
    auto volume = open(server.url());
    ASSERT_TRUE(volume);

    // Every entry of each directory, under the mask that admits all, against smbclient's
    // letters; sizes against the tree's.
    for (const char* directory : {"", "dir", "dir\\hsub", "sysdir"}) {
        SCOPED_TRACE(std::string("directory '") + directory + "'");
        std::map<std::string, ULONG> expected = smbclient_attributes(directory);
        ASSERT_FALSE(expected.empty());
        std::string spec = *directory ? std::string(directory) + "\\*.*" : "*.*";
        std::map<std::string, ULONG> reported;
        for (const Found& f : search(*volume, spec, FILE_ALL_ATTRIBUTES)) {
            reported[f.name] = f.attributes;
            for (const Made& m : TREE) {
                if (m.size >= 0 && std::string(directory).empty() && f.name == m.path) {
                    EXPECT_EQ(f.size, m.size) << f.name;
                }
            }
        }
        EXPECT_EQ(reported, expected);
    }

    // The mask a spec's directory is searched with leaves out hidden and system entries, and
    // the directory test sees a directory's further attributes.
    std::set<std::string> names;
    for (const Found& f : search(*volume, "*", FILE_DIRECTORY, 0))
        names.insert(f.name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "plain.txt", "unarchived.txt",
                                            "readonly.txt", "dir", "archdir", "rodir"}));
    const struct {
        const char* spec;
        ULONG attributes; // ~0: nothing found
    } lookups[] = {
        {"DIR", FILE_DIRECTORY},
        {"\\Dir", FILE_DIRECTORY},
        {"ARCHDIR", FILE_DIRECTORY | FILE_ARCHIVED},
        {"RODIR", FILE_DIRECTORY | FILE_READONLY},
        {"SYSDIR", ~0u},
        {"HIDDEN.TXT", ~0u},
        {"DIR\\HSUB", ~0u},
        {"dir\\hsub\\X.TXT", FILE_ARCHIVED},
        {"DIR\\", FILE_DIRECTORY},
        {"dir\\..\\PLAIN.TXT", FILE_ARCHIVED},
        {"NOSUCH.TXT", ~0u},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.spec);
        std::vector<Found> found = search(*volume, l.spec, FILE_DIRECTORY);
        if (l.attributes == ~0u) {
            EXPECT_TRUE(found.empty());
        } else {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].attributes, l.attributes);
        }
    }
    // Found ignoring case, reported as the server spells it.
    std::vector<Found> found = search(*volume, "Dir\\F.TXT", FILE_DIRECTORY);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "f.txt");
    // A directory named after a directory part that ends before it, with its closing
    // backslash, as a spec's directory test may name it: reported under its name without it.
    for (const auto& [spec, name, attributes] :
         {std::tuple{"DIR\\", "DIR", FILE_DIRECTORY},
          {"\\Dir\\", "\\Dir", FILE_DIRECTORY},
          {"ARCHDIR\\", "ARCHDIR", FILE_DIRECTORY | FILE_ARCHIVED}}) {
        SCOPED_TRACE(spec);
        found = search(*volume, spec, FILE_DIRECTORY, 0);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].name, name);
        EXPECT_EQ(found[0].attributes, attributes);
    }
}

// The same searches of the same tree, through the volume and through C:'s host volume, whose
// attributes the same server wrote: the same outcome, the same matches under the same names.
// C: gives a match's further attributes only under a mask that could exclude by them.
TEST_F(SmbTreeTest, SearchesAsTheHostVolumeDoes) {
    make_tree();
    if (HasFatalFailure())
        return;
    auto volume = open(server.url());
    ASSERT_TRUE(volume);
    HostVolume host(0);
    std::string c_root = "C:" + root;
    for (char& c : c_root)
        if (c == '/')
            c = '\\';
    const char* const specs[] = {
        "*",
        "*.*",
        "*.TXT",
        "?LAIN.TXT",
        "plain.txt",
        "PLAIN.TXT",
        "HIDDEN.TXT",
        "SYSTEM.TXT",
        "DIR",
        "DIR\\",
        "DIR\\*",
        "dir\\F.TXT",
        "DIR\\H.TXT",
        "DIR\\HSUB",
        "DIR\\HSUB\\",
        "DIR\\HSUB\\*",
        "DIR\\..\\PLAIN.TXT",
        "DIR\\.\\F.TXT",
        "DIR\\.",
        "ARCHDIR",
        "ARCHDIR\\",
        "RODIR\\",
        "SYSDIR",
        "SYSDIR\\*",
        "NOSUCH",
        "NOSUCH\\*",
        "PLAIN.TXT\\*",
        "DIR\\NOSUCH",
        "DIR\\*.NONE",
        "sysdir\\F.TXT",
    };
    std::size_t matched = 0;
    for (const char* relative : specs) {
        for (bool from_root : {false, true}) {
            std::string smb_spec = (from_root ? "\\" : "") + std::string(relative);
            std::string c_spec = c_root + "\\" + relative;
            for (ULONG mask : {FILE_DIRECTORY, FILE_ALL_ATTRIBUTES}) {
                for (bool scanned : {true, false}) {
                    SCOPED_TRACE(smb_spec + " mask " + std::to_string(mask) +
                                 (scanned ? " scanned" : " from its last separator"));
                    std::size_t cut = smb_spec.find_last_of('\\');
                    std::size_t smb_length = scanned                    ? DIRECTORY_BY_SCAN
                                             : cut == std::string::npos ? 0
                                                                        : cut + 1;
                    std::size_t c_length = scanned ? DIRECTORY_BY_SCAN
                                                   : c_spec.size() - (smb_spec.size() - smb_length);
                    StandardError err;
                    std::vector<Found> through_smb = search(*volume, smb_spec, mask, smb_length);
                    std::vector<Found> through_c = search(host, c_spec, mask, c_length);
                    err.text();
                    if (mask == FILE_ALL_ATTRIBUTES)
                        for (Found& f : through_smb)
                            f.attributes &= FILE_DIRECTORY;
                    std::sort(through_smb.begin(), through_smb.end(),
                              [](const Found& a, const Found& b) { return a.name < b.name; });
                    std::sort(through_c.begin(), through_c.end(),
                              [](const Found& a, const Found& b) { return a.name < b.name; });
                    EXPECT_EQ(through_smb, through_c);
                    matched += through_c.size();
                }
            }
        }
    }
    // Enough of the table finds something for the comparison to say much.
    EXPECT_GT(matched, 150u);
}

TEST_F(SmbVolumeTest, AppliesTheSharesOptions) {
    server.stop();
    start_server("hide dot files = yes\nveto files = /vetoed.txt/\nmangled names = yes\n"
                 "hide files = /shy*/\n");
    if (IsSkipped() || HasFatalFailure())
        return;
    file("vetoed.txt", 3);
    file("kept.txt", 5);
    file(".dotfile", 7);
    file("shy.txt", 11);
    // A name that a Windows client can't hold: the server shows it by a mangled one.
    file("what?.txt", 9);
    auto volume = open(server.url());
    ASSERT_TRUE(volume);
    std::map<std::string, Found> reported;
    for (const Found& f : search(*volume, "*.*", FILE_ALL_ATTRIBUTES))
        reported[f.name] = f;
    std::map<std::string, ULONG> shown = smbclient_attributes("");
    std::map<std::string, ULONG> as_reported;
    for (const auto& [name, f] : reported)
        as_reported[name] = f.attributes;
    EXPECT_EQ(as_reported, shown);
    EXPECT_EQ(reported.count("vetoed.txt"), 0u);
    EXPECT_EQ(reported.count("what?.txt"), 0u);
    ASSERT_EQ(reported.count(".dotfile"), 1u);
    EXPECT_TRUE(reported[".dotfile"].attributes & FILE_HIDDEN);
    // What the share hides is hidden over the protocol, though the disk says nothing of it,
    // so a spec's directory leaves it out and a walk lists it.
    ASSERT_EQ(reported.count("shy.txt"), 1u);
    EXPECT_TRUE(reported["shy.txt"].attributes & FILE_HIDDEN);
    EXPECT_TRUE(search(*volume, "SHY.TXT", FILE_DIRECTORY).empty());
    EXPECT_EQ(search(*volume, "SHY.TXT", FILE_ALL_ATTRIBUTES).size(), 1u);
    // The mangled name stands for the file, whose size it reports.
    std::vector<Found> mangled;
    for (const auto& [name, f] : reported)
        if (name.find('~') != std::string::npos)
            mangled.push_back(f);
    ASSERT_EQ(mangled.size(), 1u);
    EXPECT_EQ(mangled[0].size, 9);
    EXPECT_EQ(search(*volume, mangled[0].name, FILE_DIRECTORY).size(), 1u);
}

TEST_F(SmbVolumeTest, RefusesWhatCannotBeUsedInOneLine) {
    std::string reason;
    const struct {
        std::string url;
        std::string says;
    } refused[] = {
        {"smb://user:secret@127.0.0.1/share", "SIZELIST_SMB_AUTH"},
        {"smb://user@127.0.0.1/share", "SIZELIST_SMB_AUTH"},
        {"http://127.0.0.1/share", "smb://"},
        {"smb://127.0.0.1", "no share"},
        {"smb:///share", "no server"},
        {"smb://127.0.0.1:0/share", "port"},
        {"smb://127.0.0.1:99999/share", "port"},
        {"smb://127.0.0.1/sh are", "malformed"},
        {"smb://127.0.0.1/share/../x", "malformed"},
        {"smb://127.0.0.1:" + std::to_string(server.port) + "/nosuchshare", "nosuchshare"},
        {"smb://127.0.0.1:" + std::to_string(server.port) + "/share/nosuchdir", "nosuchdir"},
        {"smb://127.0.0.1:1/share", "Connection refused"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.url);
        EXPECT_FALSE(open(r.url, &reason));
        EXPECT_NE(reason.find(r.says), std::string::npos) << reason;
        EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
        EXPECT_EQ(reason.find("secret"), std::string::npos) << reason;
    }
}

TEST_F(SmbVolumeTest, LogsInAsTheCredentialsFileSays) {
    std::string out;
    if (!server.add_account("right-password", &out))
        GTEST_SKIP() << "no account could be added: " << out;
    std::string auth = server.state + "/auth";
    auto write_auth = [&](const std::string& text, mode_t mode) {
        FILE* f = std::fopen(auth.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ASSERT_EQ(chmod(auth.c_str(), mode), 0);
    };
    setenv("SIZELIST_SMB_AUTH", auth.c_str(), 1);
    std::string reason;

    write_auth("username = " + server.user + "\npassword = right-password\n", 0600);
    {
        std::unique_ptr<Volume> volume = open(server.url(), &reason);
        ASSERT_TRUE(volume) << reason;
        EXPECT_FALSE(search(*volume, "*.*", FILE_DIRECTORY, 0).empty());
        // The password went over the socket: the connection process's arguments and environment
        // don't hold it.
        pid_t process = static_cast<SmbVolume*>(volume.get())->connection_process();
        for (const char* part : {"cmdline", "environ"}) {
            std::ifstream in("/proc/" + std::to_string(process) + "/" + part);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            EXPECT_FALSE(text.empty()) << part;
            EXPECT_EQ(text.find("right-password"), std::string::npos) << part;
        }
    }

    write_auth("username = " + server.user + "\npassword = wrong-password\n", 0600);
    EXPECT_FALSE(open(server.url(), &reason));
    EXPECT_NE(reason.find("refused the login"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("wrong-password"), std::string::npos) << reason;

    write_auth("username = " + server.user + "\npassword = right-password\n", 0640);
    EXPECT_FALSE(open(server.url(), &reason));
    EXPECT_NE(reason.find("chmod 600"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("right-password"), std::string::npos) << reason;

    write_auth("password = right-password\n", 0600);
    EXPECT_FALSE(open(server.url(), &reason));
    EXPECT_NE(reason.find("username"), std::string::npos) << reason;

    setenv("SIZELIST_SMB_AUTH", (server.state + "/none").c_str(), 1);
    EXPECT_FALSE(open(server.url(), &reason));
    EXPECT_NE(reason.find("No such file"), std::string::npos) << reason;
    unsetenv("SIZELIST_SMB_AUTH");
}

// A tree of a few directories to walk, one of them too big for one batch of records, and the
// walk's lines as the server lists them.
class SmbWalkTest : public SmbVolumeTest {
  protected:
    void SetUp() override {
        SmbVolumeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (const char* d : {"a", "a/b", "c", "c/d", "e"}) {
            dir(d);
            for (int i = 0; i < 3; ++i)
                file(std::string(d) + "/f" + std::to_string(i), i + 1);
        }
        dir("big");
        for (int i = 0; i < BIG; ++i)
            file("big/a_name_long_enough_to_fill_batches_" + std::to_string(i), 1);
        volume = open(server.url());
        ASSERT_TRUE(volume);
        walk(*volume, "", &whole);
        ASSERT_EQ(whole.size(), 21u + BIG);
    }
    static constexpr int BIG = 1000;
    std::unique_ptr<Volume> volume;
    std::vector<std::string> whole;
};

// The connection processes that this process started, but the volume's own: those that the
// read-ahead reads walks on, each worker's and the walker's.
std::vector<pid_t> read_ahead_connections(pid_t own) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == own)
            continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(in, text);
        std::size_t open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && state != 'Z' &&
            text.compare(open + 1, close - open - 1, "sizelist-smb") == 0)
            found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// What a walk cut short by a fault left: either the whole walk, said nowhere, or fewer lines
// with what was passed over said.
void expect_whole_or_said(const std::vector<std::string>& lines,
                          const std::vector<std::string>& whole, const std::string& said) {
    if (lines == whole) {
        EXPECT_EQ(said, "");
        return;
    }
    EXPECT_LT(lines.size(), whole.size());
    EXPECT_NE(said.find("cannot read directory"), std::string::npos) << said;
    EXPECT_TRUE(clib::passed_over_anything());
}

// Walks are read ahead on connections of their own: killed in the middle of a walk, they are
// made up for by the walker's connecting again, and the walk loses nothing.
TEST_F(SmbWalkTest, ConnectionsKilledMidWalkAreMadeUpFor) {
    auto* smb_volume = static_cast<SmbVolume*>(volume.get());
    StandardError err;
    std::vector<std::string> lines;
    unsigned killed = 0;
    walk(*volume, "", &lines, [&] {
        if (!killed && lines.back().starts_with("\\big\\"))
            for (pid_t pid : read_ahead_connections(smb_volume->connection_process()))
                killed += kill(pid, SIGKILL) == 0;
    });
    EXPECT_GE(killed, 1u);
    expect_whole_or_said(lines, whole, err.text());
    lines.clear();
    walk(*volume, "", &lines);
    EXPECT_EQ(lines, whole);
}

// The volume's own connection, killed, is replaced when it is next used, and loses nothing.
TEST_F(SmbWalkTest, AConnectionKilledBetweenListingsLosesNothing) {
    auto* smb_volume = static_cast<SmbVolume*>(volume.get());
    StandardError err;
    pid_t first = smb_volume->connection_process();
    kill(first, SIGKILL);
    std::vector<std::string> lines;
    walk(*volume, "", &lines);
    EXPECT_EQ(lines, whole);
    EXPECT_EQ(search(*volume, "A*", FILE_DIRECTORY, 0).size(), 1u);
    EXPECT_EQ(err.text(), "");
    EXPECT_NE(smb_volume->connection_process(), first);
}

TEST_F(SmbWalkTest, AServerStoppedMidWalkIsSaid) {
    StandardError err;
    std::vector<std::string> lines;
    walk(*volume, "", &lines, [&] {
        if (lines.size() == 2)
            server.stop();
    });
    expect_whole_or_said(lines, whole, err.text());
    // The drive is lost: what is asked of it next is said at once.
    StandardError again;
    EXPECT_TRUE(search(*volume, "*.*", FILE_DIRECTORY, 0).empty());
    EXPECT_NE(again.text().find("cannot access"), std::string::npos);
}

// More directories than the read-ahead holds at once, so that a walk stopped early has some
// still to list.
class SmbWideWalkTest : public SmbVolumeTest {
  protected:
    void SetUp() override {
        SmbVolumeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        for (int d = 0; d < DIRECTORIES; ++d) {
            std::string name = "d";
            name += std::to_string(d);
            dir(name);
            file(name + "/f", 1);
        }
        volume = open(server.url());
        ASSERT_TRUE(volume);
        walk(*volume, "", &whole);
        ASSERT_EQ(whole.size(), 2u * DIRECTORIES);
    }
    static constexpr int DIRECTORIES = 800;
    std::unique_ptr<Volume> volume;
    std::vector<std::string> whole;
};

// The server stopped once the walk has begun: what can't be listed any more is said for each
// directory, and what was listed is what the whole walk lists, in its order, less that.
TEST_F(SmbWideWalkTest, AServerStoppedMidWalkSaysEveryDirectoryLeftOut) {
    StandardError err;
    std::vector<std::string> lines;
    walk(*volume, "", &lines, [&] {
        if (lines.size() == 2)
            server.stop();
    });
    std::string said = err.text();
    ASSERT_LT(lines.size(), whole.size());
    auto at = whole.begin();
    for (const std::string& line : lines)
        at = std::find(at, whole.end(), line);
    EXPECT_TRUE(at != whole.end()) << "not in the whole walk's order";
    EXPECT_TRUE(clib::passed_over_anything());
    // Each directory whose file is missing is said.
    for (std::size_t i = 0; i + 1 < whole.size(); i += 2) {
        const std::string& directory = whole[i];
        bool listed = std::find(lines.begin(), lines.end(), whole[i + 1]) != lines.end();
        bool entered = std::find(lines.begin(), lines.end(), directory) != lines.end();
        std::string path = directory.substr(0, directory.find(' '));
        if (entered && !listed) {
            EXPECT_NE(said.find("cannot read directory '" + path + "'"), std::string::npos)
                << path << "\n"
                << said.substr(0, 2000);
        }
    }
}

// Every read-ahead connection killed in the middle of a wide walk: the walker connects again,
// the workers' listings are taken up where they were left, and nothing is lost.
TEST_F(SmbWideWalkTest, ConnectionsKilledMidWalkLoseNothing) {
    auto* smb_volume = static_cast<SmbVolume*>(volume.get());
    StandardError err;
    std::vector<std::string> lines;
    unsigned killed = 0;
    walk(*volume, "", &lines, [&] {
        if (lines.size() == 100)
            for (pid_t pid : read_ahead_connections(smb_volume->connection_process()))
                killed += kill(pid, SIGKILL) == 0;
    });
    EXPECT_GE(killed, 1u);
    EXPECT_EQ(lines, whole);
    EXPECT_EQ(err.text(), "");
}

// What a connection process sends is checked before it is believed: a reply that no sound
// process sends makes the connection broken, its listing ended with ECONNRESET, and nothing of
// the reply is taken as records.
TEST(SmbConnection, GivesUpOnRepliesNoConnectionProcessSends) {
    smb::set_helper_path(GARBLING_CONNECTION_PROCESS);
    for (const char* mode : {"overrun", "nul", "too-much", "exit"}) {
        SCOPED_TRACE(mode);
        setenv("FAKE_REPLY", mode, 1);
        smb::DriveTarget target{};
        std::strcpy(target.root_url, "smb://127.0.0.1/share");
        smb::Error error;
        std::unique_ptr<smb::Connection> connection = smb::Connection::start(target, &error);
        ASSERT_TRUE(connection) << error.message;
        smb::ListingId listing = connection->begin("dir", 3);
        alignas(8) unsigned char buffer[smb::MIN_READ_BUFFER];
        smb::Batch batch = connection->read(listing, buffer, sizeof buffer);
        EXPECT_TRUE(batch.ended);
        EXPECT_EQ(batch.records, 0u);
        EXPECT_EQ(batch.error, ECONNRESET);
        EXPECT_TRUE(connection->broken());
        // Every listing after it ends the same way, without asking the process again.
        batch = connection->read(connection->begin("", 0), buffer, sizeof buffer);
        EXPECT_TRUE(batch.ended);
        EXPECT_EQ(batch.error, ECONNRESET);
    }
    unsetenv("FAKE_REPLY");
    smb::set_helper_path(SIZELIST_SMB_HELPER_PATH);
}

} // namespace
