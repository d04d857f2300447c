// Host directories as drives behind the drive map, in the test's process: they read ahead on
// C:'s threads, and a drive's walk lists what C:'s walk of the same directory lists.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/drives/drive_map.h"
#include "platform/host/host_volume.h"
#include "support/host_tree.h"
#include "support/model_run.h"

namespace {

// Threads of this process now.
int threads() {
    DIR* tasks = opendir("/proc/self/task");
    int count = 0;
    while (dirent* entry = tasks ? readdir(tasks) : nullptr)
        count += entry->d_name[0] != '.';
    if (tasks)
        closedir(tasks);
    return count;
}

class HostDrive : public HostTreeTest {
  protected:
    int open_root(const std::string& path) {
        return open((root + "/" + path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    // Directories enough that the walk has work for several workers.
    void make_wide_tree() {
        dir("d");
        for (int i = 0; i < 40; ++i) {
            std::string sub = "d/s" + std::to_string(i);
            dir(sub);
            dir(sub + "/in");
            file(sub + "/f.txt", i);
            file(sub + "/in/g.txt", 100 + i);
        }
        file("d/top.txt", 7);
    }
};

TEST_F(HostDrive, DrivesStartNoThreadsOfTheirOwn) {
    dir("d");
    dir("e");
    HostVolume c_drive(4);
    int before = threads();
    HostVolume d_drive(c_drive, 4, open_root("d"));
    HostVolume e_drive(c_drive, 5, open_root("e"));
    EXPECT_EQ(threads(), before);
}

// The same directory walked as D:'s root, on C:'s read-ahead, and through C:, gives the same
// lines under their own prefixes, whatever the number of workers.
TEST_F(HostDrive, ADrivesWalkIsCsWalkOfItsDirectory) {
    make_wide_tree();
    std::string c_prefix;
    for (char c : "C:" + root + "/d")
        c_prefix += c == '/' ? '\\' : c;
    for (unsigned workers : {0u, 4u}) {
        HostVolume c_drive(workers);
        DriveMap map(c_drive);
        ASSERT_TRUE(map.map_drive(4, std::make_unique<HostVolume>(c_drive, 4, open_root("d")),
                                  DriveMap::SpecForm::as_written));
        std::string through_c = run_lister(map, {c_prefix}).output;
        std::string through_d = run_lister(map, {"D:\\"}).output;
        ASSERT_NE(through_c.find("G.TXT"), std::string::npos);
        std::string upper_prefix = c_prefix;
        for (char& c : upper_prefix)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        for (std::size_t at; (at = through_c.find(upper_prefix)) != std::string::npos;)
            through_c.replace(at, upper_prefix.size(), "D:");
        EXPECT_EQ(through_d, through_c) << workers << " workers";
    }
}

// A drive's current directory is its root, and the drive is its own default.
TEST_F(HostDrive, ADrivesCurrentDirectoryIsItsRoot) {
    dir("d");
    HostVolume c_drive(0);
    HostVolume d_drive(c_drive, 4, open_root("d"));
    char buffer[CCHMAXPATH] = "left over";
    ULONG length = sizeof buffer;
    ASSERT_EQ(d_drive.query_current_dir(0, buffer, &length), NO_ERROR);
    EXPECT_STREQ(buffer, "");
    length = sizeof buffer;
    EXPECT_EQ(d_drive.query_current_dir(3, buffer, &length), ERROR_INVALID_DRIVE);
    ULONG drive = 0, drives = 0;
    d_drive.query_current_disk(&drive, &drives);
    EXPECT_EQ(drive, 4u);
    EXPECT_EQ(drives, 1u << 3);
    EXPECT_EQ(d_drive.set_default_disk(4), NO_ERROR);
    EXPECT_EQ(d_drive.set_default_disk(3), ERROR_INVALID_DRIVE);
}

} // namespace
