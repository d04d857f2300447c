// Walks a tree over ReadAhead as the lister would and prints what it saw:
//
//     read_ahead_walk DIR [WORKERS] [--list]
//
// WORKERS defaults to default_read_ahead_workers(). Prints the entries listed (dot-names
// excepted, as the lister skips them), the files and their total size, and the wall time;
// with --list also every path, depth first, to compare runs.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "platform/read_ahead/memory_limit.h"
#include "platform/read_ahead/read_ahead.h"

namespace {

struct Totals {
    unsigned long long entries = 0;
    unsigned long long files = 0;
    long long size = 0;
};

bool enters(const char* name, std::size_t length, std::size_t parent_length) {
    return name[0] != '.' && length <= 254 && parent_length + 1 + length <= 255;
}

void walk(ReadAhead& reader, ReadAhead::Directory* directory, std::string& path, bool list,
          Totals* totals) {
    const ListedEntry* entry;
    while (reader.next(directory, &entry)) {
        if (entry->name[0] == '.')
            continue;
        ++totals->entries;
        std::size_t length = path.size();
        path += '/';
        path.append(entry->name, entry->length);
        if (entry->is_directory) {
            if (ReadAhead::Directory* child = reader.open_child(directory)) {
                walk(reader, child, path, list, totals);
                reader.close(child);
            }
        } else {
            ++totals->files;
            totals->size += entry->size;
            if (list)
                std::printf("%s %lld\n", path.c_str(), static_cast<long long>(entry->size));
        }
        path.resize(length);
    }
}

} // namespace

int main(int argc, char** argv) {
    limit_malloc_arenas(); // as the program does, so that the walk is measured as it runs there
    if (argc < 2) {
        std::fprintf(stderr, "usage: read_ahead_walk DIR [WORKERS] [--list]\n");
        return 2;
    }
    unsigned workers = default_read_ahead_workers();
    bool list = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--list") == 0)
            list = true;
        else
            workers = static_cast<unsigned>(std::strtoul(argv[i], nullptr, 10));
    }
    auto start = std::chrono::steady_clock::now();
    ReadAhead reader(workers, enters);
    int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::string path = argv[1];
    Totals totals;
    ReadAhead::Directory* root = reader.open_root(fd, path.size() + 2);
    if (root) {
        walk(reader, root, path, list, &totals);
        reader.close(root);
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(list ? stderr : stdout,
                 "workers %u (started %u): %llu entries, %llu files, %lld bytes, %.3f s\n", workers,
                 reader.workers(), totals.entries, totals.files, totals.size, seconds);
    return 0;
}
