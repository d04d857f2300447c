#include "platform/host/host_path.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/host/host_listing.h"
#include "platform/mbcs.h"
#include "platform/name_match.h"

namespace {

// Shared by the lookups that ignore case; they never nest.
alignas(8) char scan_buffer[8192];

// Opens the subdirectory by its exact spelling, else by a spelling that differs in case. ".."
// at the floor is the floor itself.
int open_component(int directory, const char* name, int flags, int* budget,
                   const PathFloor* floor) {
    if (--*budget < 0)
        return -1;
    if (floor && is_dot_dot(name, std::strlen(name)) && at_floor(directory, *floor))
        name = ".";
    int fd = openat(directory, name, flags);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR))
        return fd;
    // What the exact spelling met is the reason, whatever the search for another found.
    int error = errno;
    char spelling[NAME_LIMIT + 1];
    if (!find_spelling(directory, name, true, spelling)) {
        errno = error;
        return -1;
    }
    return openat(directory, spelling, flags);
}

std::size_t next_separator(const char* text, std::size_t from, std::size_t length) {
    while (from < length && !is_separator(text[from]))
        ++from;
    return from;
}

// Cleared once the kernel turns openat2 away.
std::atomic<bool> whole_paths{true};

// Opens the directory in one openat2 when each component has exactly that spelling, which is
// what the lookup by components finds first then; -1 otherwise, for that lookup to decide.
// Links resolve as in any path (the flags decide for the last component); magic links of
// /proc do not, as they are no names of the tree. The call spends one of the budget.
int open_exact(int base, bool from_root, const char* text, std::size_t length, int flags,
               int* budget) {
#ifdef SYS_openat2
    if (*budget <= 0 || !whole_paths.load(std::memory_order_relaxed))
        return -1;
    --*budget;
    char path[PATH_MAX];
    std::size_t used = 0;
    if (from_root)
        path[used++] = '/';
    for (std::size_t at = 0; at < length;) {
        while (at < length && is_separator(text[at]))
            ++at;
        std::size_t end = next_separator(text, at, length);
        if (end == at)
            break;
        if (end - at > NAME_LIMIT || used + (end - at) + 2 > sizeof path)
            return -1;
        if (used && path[used - 1] != '/')
            path[used++] = '/';
        std::memcpy(path + used, text + at, end - at);
        used += end - at;
        at = end;
    }
    if (!used)
        path[used++] = '.';
    path[used] = 0;
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, base, path, &how, sizeof how);
    if (fd < 0 && errno == ENOSYS)
        whole_paths.store(false, std::memory_order_relaxed);
    return static_cast<int>(fd);
#else
    (void)base, (void)from_root, (void)text, (void)length, (void)flags, (void)budget;
    return -1;
#endif
}

// Whether text[0, length) holds a ".." component.
bool holds_dot_dot(const char* text, std::size_t length) {
    for (std::size_t at = 0; at < length;) {
        std::size_t end = next_separator(text, at, length);
        if (is_dot_dot(text + at, end - at))
            return true;
        at = end + 1;
    }
    return false;
}

// Opens the name that starts at text[at], joined to the components after it through their
// separators for as long as that opens nothing; *end is where the name that opened ends. When
// none opens, errno is why the name alone did not, the reading that a user meant most often.
int open_joined(int directory, const char* text, std::size_t at, std::size_t length, int flags,
                int* budget, std::size_t* end, const PathFloor* floor) {
    int first_error = 0;
    char name[NAME_LIMIT + 1];
    // From the byte after the start, which may be a name's own backslash.
    std::size_t stop = next_separator(text, at + 1, length);
    while (stop - at <= NAME_LIMIT) {
        std::memcpy(name, text + at, stop - at);
        name[stop - at] = 0;
        bool last = only_separators(text, stop, length);
        int child = open_component(directory, name, last ? flags : SPEC_PATH_FLAGS, budget, floor);
        if (child >= 0) {
            *end = stop;
            return child;
        }
        if (first_error == 0)
            first_error = errno;
        if (stop == length)
            break;
        stop = next_separator(text, stop + 1, length);
    }
    errno = first_error != 0 ? first_error : ENAMETOOLONG;
    return -1;
}

} // namespace

bool is_dot_dot(const char* name, std::size_t length) {
    return length == 2 && name[0] == '.' && name[1] == '.';
}

bool at_floor(int directory, const PathFloor& floor) {
    struct stat status;
    return fstat(directory, &status) == 0 && status.st_dev == floor.device &&
           status.st_ino == floor.inode;
}

bool only_separators(const char* text, std::size_t from, std::size_t length) {
    while (from < length && is_separator(text[from]))
        ++from;
    return from == length;
}

std::size_t scanned_directory_length(const char* path, std::size_t length) {
    std::size_t directory_length = length >= 2 && path[1] == ':' ? 2 : 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (clib::is_lead_byte(static_cast<unsigned char>(path[i])))
            ++i;
        else if (is_separator(path[i]))
            directory_length = i + 1;
    }
    return directory_length;
}

long last_separator_byte(const char* text, std::size_t length) {
    while (length > 0)
        if (is_separator(text[--length]))
            return static_cast<long>(length);
    return -1;
}

bool find_spelling(int directory, const char* name, bool want_directory, char* spelling) {
    // Nothing to read the directory for: a name without letters has no other spelling.
    if (!has_other_spellings(name))
        return false;
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Listing listing{fd, scan_buffer, sizeof scan_buffer, 0, 0};
    ListingEntry entry;
    bool found = false;
    while (!found && next_entry(&listing, &entry)) {
        std::size_t length = std::strlen(entry.name);
        if (length > NAME_LIMIT || !names_equal(name, entry.name))
            continue;
        if (want_directory && entry.type != DT_DIR) {
            bool is_directory = false;
            std::int64_t size;
            if ((entry.type != DT_UNKNOWN && entry.type != DT_LNK) ||
                !status_of(fd, entry.name, &is_directory, &size, true) || !is_directory)
                continue;
        }
        std::memcpy(spelling, entry.name, length + 1);
        found = true;
    }
    close(fd);
    return found;
}

int open_directory(int base, const char* text, std::size_t length, int flags, int* budget,
                   const PathFloor* floor) {
    // The kernel's ".." climbs past any floor: a path that holds one goes by components.
    int whole = floor && holds_dot_dot(text, length)
                    ? -1
                    : open_exact(base, false, text, length, flags, budget);
    return whole >= 0 ? whole : open_by_components(base, text, length, flags, budget, floor);
}

int open_from_root(const char* text, std::size_t length, int flags, int* budget) {
    int whole = open_exact(AT_FDCWD, true, text, length, flags, budget);
    if (whole >= 0)
        return whole;
    int root = open("/", PATH_FLAGS);
    if (root < 0)
        return -1;
    int fd = open_by_components(root, text, length, flags, budget);
    close(root);
    return fd;
}

int open_by_components(int base, const char* text, std::size_t length, int flags, int* budget,
                       const PathFloor* floor) {
    int fd = -1;
    std::size_t at = 0;
    for (;;) {
        std::size_t run = at;
        while (at < length && is_separator(text[at]))
            ++at;
        if (at == length)
            break;
        int directory = fd < 0 ? base : fd;
        std::size_t end = at;
        int child = open_joined(directory, text, at, length, flags, budget, &end, floor);
        int error = errno;
        // A host name may begin with backslashes, which then read as more of the run of
        // separators before it: tried once the run read as separators alone finds nothing.
        for (std::size_t start = at; child < 0 && start > run + 1 && text[start - 1] == '\\';)
            child = open_joined(directory, text, --start, length, flags, budget, &end, floor);
        if (fd >= 0)
            close(fd);
        if (child < 0) {
            errno = error;
            return -1;
        }
        fd = child;
        at = end;
    }
    return fd >= 0 ? fd : openat(base, ".", flags);
}
