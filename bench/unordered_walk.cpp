// A parallel walk with no order to keep, for the cold runs to measure what the disk allows:
//
//     unordered_walk DIR [THREADS]
//
// Each thread takes the directory last found, reads its listing and the status of every
// entry, and leaves the subdirectories for any thread to take: no window, no walker, nothing
// printed per entry. THREADS defaults to as many as sizelist's read-ahead uses. Prints the
// files found and their total size.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/read_ahead/read_ahead.h"

namespace {

struct Shared {
    std::mutex lock;
    std::condition_variable more;
    std::vector<std::string> directories;
    unsigned busy = 0;
    unsigned long long files = 0;
    unsigned long long bytes = 0;
};

// The subdirectories of `path`, with the files and bytes beside them added to the counts.
void read_directory(const std::string& path, std::vector<std::string>* found,
                    unsigned long long* files, unsigned long long* bytes) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    alignas(8) char buffer[32768];
    long used;
    while ((used = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < used;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                continue;
            struct stat status;
            if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(status.st_mode)) {
                found->push_back(path + '/' + name);
            } else {
                ++*files;
                *bytes += static_cast<unsigned long long>(status.st_size);
            }
        }
    }
    close(fd);
}

void work(Shared* shared) {
    std::vector<std::string> found;
    unsigned long long files = 0, bytes = 0;
    std::unique_lock<std::mutex> lock(shared->lock);
    for (;;) {
        shared->more.wait(lock, [shared] { return !shared->directories.empty() || !shared->busy; });
        if (shared->directories.empty())
            break;
        std::string path = std::move(shared->directories.back());
        shared->directories.pop_back();
        ++shared->busy;
        lock.unlock();
        read_directory(path, &found, &files, &bytes);
        lock.lock();
        --shared->busy;
        for (std::string& directory : found) {
            shared->directories.push_back(std::move(directory));
            shared->more.notify_one();
        }
        found.clear();
        if (shared->directories.empty() && !shared->busy)
            shared->more.notify_all(); // the walk is over
    }
    shared->files += files;
    shared->bytes += bytes;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: unordered_walk DIR [THREADS]\n");
        return 2;
    }
    unsigned threads = argc == 3 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                 : default_read_ahead_workers();
    if (threads == 0)
        threads = 1;
    Shared shared;
    shared.directories.push_back(argv[1]);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i)
        pool.emplace_back(work, &shared);
    for (std::thread& thread : pool)
        thread.join();
    std::printf("%llu files, %llu bytes\n", shared.files, shared.bytes);
    return 0;
}
