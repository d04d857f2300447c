#include "platform/file_services.h"

#include <cstdlib>
#include <cstring>

#include "platform/name_match.h"

namespace clib {

namespace {

constexpr unsigned S_IFREG_BITS = 0100000;

APIRET find_first(const char* spec, std::size_t directory_length, HDIR* handle, ULONG mask,
                  FILEFINDBUF3* match, ULONG* count) {
    *handle = HDIR_CREATE;
    *count = 1;
    return find_first_in(spec, directory_length, handle, mask, match, count);
}

APIRET find_next(HDIR handle, FILEFINDBUF3* match) {
    ULONG count = 1;
    return DosFindNext(handle, match, sizeof *match, &count);
}

void copy_name(char* to, const FILEFINDBUF3& match) {
    std::memcpy(to, match.achName, match.cchName);
    to[match.cchName] = 0;
}

void take_match(find_record* record, const FILEFINDBUF3& match) {
    record->attrib = match.attrFile;
    record->size = match.cbFile;
    copy_name(record->name, match);
}

// Whether the path ends in the name: the match is the entry the path spells, not one that a
// wildcard in it stands for.
bool ends_in(const char* path, const FILEFINDBUF3& match) {
    std::size_t length = std::strlen(path);
    return length >= match.cchName &&
           std::memcmp(path + length - match.cchName, match.achName, match.cchName) == 0;
}

} // namespace

struct DIR {
    HDIR handle;
    bool first_pending;
    FILEFINDBUF3 match;
    dirent entry;
    // The listing's spec: the directory's path and a backslash, then "*.*".
    std::size_t directory_length;
    char spec[CCHMAXPATH];
};

namespace {

// The listing whose entry readdir gave last, while that entry is current.
DIR* last_listed = nullptr;

// Whether the path is that of the entry readdir gave last: the listing's directory part and
// the entry's name, byte for byte.
bool names_last_listed(const char* path) {
    const DIR* listing = last_listed;
    const FILEFINDBUF3& match = listing->match;
    std::size_t length = std::strlen(path);
    return length == listing->directory_length + match.cchName &&
           std::memcmp(path, listing->spec, listing->directory_length) == 0 &&
           std::memcmp(path + listing->directory_length, match.achName, match.cchName) == 0;
}

void take_status(struct stat* record, const FILEFINDBUF3& match) {
    record->st_mode = (match.attrFile & FILE_DIRECTORY) ? S_IFDIR : S_IFREG_BITS;
    record->st_size = match.cbFile;
}

} // namespace

int stat(const char* path, struct stat* record) {
    if (!*path)
        return -1;
    // A walk reads the status of each entry it is given, by the entry's path: that is the entry
    // the listing holds, as the volume would answer, without asking it again.
    if (last_listed && names_last_listed(path)) {
        take_status(record, last_listed->match);
        return 0;
    }
    FILEFINDBUF3 match;
    HDIR handle;
    ULONG count;
    APIRET rc = find_first(path, DIRECTORY_BY_SCAN, &handle, FILE_ALL_ATTRIBUTES, &match, &count);
    DosFindClose(handle);
    if (rc != NO_ERROR || count != 1)
        return -1;
    // A path holding '*' or '?' names no entry, but for one whose name holds them, as a
    // host's names may: such a file that a walk reaches is listed, not lost.
    // The name's test first: a walk's paths end in their match's name, and it is the cheaper.
    if (!ends_in(path, match) && has_wildcard(path))
        return -1;
    take_status(record, match);
    return 0;
}

DIR* opendir(const char* path) {
    std::size_t length = std::strlen(path);
    if (length >= LISTABLE_PATH_LIMIT)
        return nullptr;
    FILEFINDBUF3 match;
    HDIR handle;
    ULONG count;
    APIRET rc = find_first(path, DIRECTORY_BY_SCAN, &handle, FILE_ALL_ATTRIBUTES, &match, &count);
    DosFindClose(handle);
    if (rc != NO_ERROR)
        return nullptr;

    auto* listing = static_cast<DIR*>(std::malloc(sizeof(DIR)));
    if (!listing)
        return nullptr;
    std::memcpy(listing->spec, path, length);
    std::memcpy(listing->spec + length, "\\*.*", 5);
    listing->directory_length = length + 1;
    // The listing is of the directory the path names, whatever bytes its name ends in.
    rc = find_first(listing->spec, listing->directory_length, &listing->handle, FILE_ALL_ATTRIBUTES,
                    &listing->match, &count);
    if (rc != NO_ERROR) {
        DosFindClose(listing->handle);
        std::free(listing);
        return nullptr;
    }
    listing->first_pending = true;
    listing->entry.d_name = listing->match.achName;
    return listing;
}

dirent* readdir(DIR* listing) {
    last_listed = nullptr;
    if (listing->first_pending)
        listing->first_pending = false;
    else if (find_next(listing->handle, &listing->match) != NO_ERROR)
        return nullptr;
    listing->entry.d_namlen = listing->match.cchName;
    last_listed = listing;
    return &listing->entry;
}

int closedir(DIR* listing) {
    if (last_listed == listing)
        last_listed = nullptr;
    APIRET rc = DosFindClose(listing->handle);
    std::free(listing);
    return rc == NO_ERROR ? 0 : -1;
}

char* getcwd(char* buffer, int size) {
    if (size <= 0)
        return nullptr;
    ULONG drive = 0;
    ULONG drive_map = 0;
    DosQueryCurrentDisk(&drive, &drive_map);
    char path[3 + CCHMAXPATH];
    ULONG length = CCHMAXPATH;
    if (DosQueryCurrentDir(0, path + 3, &length) != NO_ERROR)
        return nullptr;
    path[0] = static_cast<char>(drive + 0x40);
    path[1] = ':';
    path[2] = '\\';
    std::strncpy(buffer, path, static_cast<std::size_t>(size));
    return buffer;
}

int search_first(const char* path, unsigned mask, find_record* record) {
    FILEFINDBUF3 match;
    ULONG count;
    APIRET rc = find_first(path, record->directory_length, &record->handle, mask, &match, &count);
    if (rc != NO_ERROR && rc != ERROR_EAS_DIDNT_FIT)
        return static_cast<int>(rc);
    take_match(record, match);
    return 0;
}

int search_next(find_record* record) {
    FILEFINDBUF3 match;
    APIRET rc = find_next(record->handle, &match);
    if (rc != NO_ERROR)
        return static_cast<int>(rc);
    take_match(record, match);
    return 0;
}

int search_close(find_record* record) {
    return static_cast<int>(DosFindClose(record->handle));
}

} // namespace clib
