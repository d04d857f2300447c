/*
 * Gives each test a scratch tree under /tmp, built by helpers that take paths relative to root,
 * and deletes it afterwards.
 */
#include "support/host_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int remove_entry(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path);
}

} // namespace

int open_descriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    // The descriptor opendir itself holds is counted too, so only differences between two counts
    // are meaningful.
    while (dirent* entry = readdir(fds))
        count += entry->d_name[0] != '.';
    closedir(fds);
    return count;
}

void HostTreeTest::SetUp() {
    char templ[] = "/tmp/host_tree_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    // mkdtemp creates the directory with mode 0700, which shuts other users out.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
}

void HostTreeTest::TearDown() {
    for (const std::string& path : locked)
        chmod((root + "/" + path).c_str(), 0755);
    // FTW_DEPTH reaches a directory after its contents, as remove needs it empty; FTW_PHYS keeps
    // symbolic links from being followed.
    nftw(root.c_str(), remove_entry, 64, FTW_DEPTH | FTW_PHYS);
}

void HostTreeTest::file(const std::string& path, off_t size) {
    int fd = open((root + "/" + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

void HostTreeTest::dir(const std::string& path) {
    ASSERT_EQ(mkdir((root + "/" + path).c_str(), 0755), 0) << path;
}

void HostTreeTest::link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + path).c_str()), 0) << path;
}

void HostTreeTest::lock_out(const std::string& path) {
    ASSERT_EQ(chmod((root + "/" + path).c_str(), 0), 0) << path;
    locked.push_back(path);
}
