// File status, directory listings, searches and the current directory, built on the
// Control Program calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/volume.h"

namespace clib {

#ifdef S_IFDIR
#error "the host's status header defines S_IFDIR as a macro; keep it out of this file's users"
#endif
inline constexpr unsigned S_IFDIR = 0040000;

struct stat {
    unsigned st_mode;
    std::int64_t st_size;
};

// 0 and the status of the one entry the path names; -1, record untouched, for an empty
// path, a wildcard in it, or anything but exactly one entry found. The path of the entry that
// readdir gave last (its listing's path, a backslash and its name) is that entry, as listed.
int stat(const char* path, struct stat* record);

// The name points into the listing's own find buffer, so no entry is copied on its way up; its
// length comes with it, as the volume knows it.
struct dirent {
    const char* d_name;
    std::size_t d_namlen;
};

struct DIR;

// Null on failure and for a path of LISTABLE_PATH_LIMIT bytes or more.
DIR* opendir(const char* path);
// Next entry in the file system's order, . and .. included where reported; null at the end
// or on failure. Valid until the next call on the same listing.
dirent* readdir(DIR* listing);
int closedir(DIR* listing);

// Drive letter, colon, backslash and current directory, copied as strncpy copies, so
// terminated only when shorter than size. Null when the directory can't be read.
char* getcwd(char* buffer, int size);

struct find_record {
    // Set by the caller before search_first: how many bytes of the path are the directory
    // searched, so that the volume splits the path where the caller will join its matches.
    std::size_t directory_length = DIRECTORY_BY_SCAN;
    HDIR handle;
    ULONG attrib;
    std::int64_t size;
    char name[256];
};

// 0 with the first match in the record, else the OS/2 code.
int search_first(const char* path, unsigned mask, find_record* record);
int search_next(find_record* record);
int search_close(find_record* record);

} // namespace clib
