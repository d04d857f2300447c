#include "platform/host_volume.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_attributes.h"
#include "platform/mbcs.h"
#include "platform/name_match.h"

namespace {

constexpr ULONG DRIVE_C = 3;
constexpr std::size_t NAME_LIMIT = 255;
constexpr std::size_t NO_SPLIT = static_cast<std::size_t>(-1);
// Every lookup of a single name shares this handle: it has yielded its one match, so there
// is nothing to advance and nothing to release.
constexpr HDIR SINGLE_MATCH = 1;
// Handles are generation * MAX_SEARCHES + slot, so a handle closed twice never reaches the
// search that took its slot; the largest generation keeps clear of HDIR_CREATE.
constexpr ULONG LAST_GENERATION = 0xFFFFFFFFu / HostVolume::MAX_SEARCHES - 1;
// Per open search: big enough for a few hundred entries a read, small enough that a walk
// a hundred levels deep stays within a few MiB.
constexpr std::size_t LISTING_BUFFER = 16384;
// Directory lookups one spec may cost while its components are tried joined in different ways.
constexpr int LOOKUP_BUDGET = 1024;

// Links are never followed: O_NOFOLLOW with O_DIRECTORY refuses a link as not a directory.
constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

struct Listing {
    int fd;
    char* buffer;
    std::size_t capacity;
    std::size_t used;
    std::size_t next;
};

struct Entry {
    const char* name;
    unsigned char type;
};

// The next entry of the listing; false at the end and on a read failure.
bool next_entry(Listing* listing, Entry* entry) {
    constexpr std::size_t header = offsetof(dirent64, d_name);
    if (listing->next >= listing->used) {
        ssize_t got = getdents64(listing->fd, listing->buffer, listing->capacity);
        if (got <= 0)
            return false;
        listing->used = static_cast<std::size_t>(got);
        listing->next = 0;
    }
    const char* record = listing->buffer + listing->next;
    unsigned short length;
    std::memcpy(&length, record + offsetof(dirent64, d_reclen), sizeof length);
    if (length <= header || length > listing->used - listing->next)
        return false;
    listing->next += length;
    entry->type = static_cast<unsigned char>(record[offsetof(dirent64, d_type)]);
    entry->name = record + header;
    return true;
}

// Status of the entry spelled exactly so, without following a link: a directory has size 0.
bool status_of(int directory, const char* name, bool* is_directory, std::int64_t* size) {
    struct ::stat status;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    *is_directory = S_ISDIR(status.st_mode);
    *size = *is_directory ? 0 : status.st_size;
    return true;
}

// The entry's attributes, and whether the mask lets it through. The host keeps read-only,
// hidden, system and archived only in user.DOSATTRIB, which is read only where the mask could
// exclude by it: the searches of a walk admit hidden and system entries and pay nothing.
bool admit(int directory, const char* name, bool is_directory, ULONG mask, ULONG* attributes) {
    constexpr ULONG HIDDEN_OR_SYSTEM = FILE_HIDDEN | FILE_SYSTEM;
    *attributes = is_directory ? FILE_DIRECTORY : FILE_NORMAL;
    ULONG kept;
    if ((mask & HIDDEN_OR_SYSTEM) != HIDDEN_OR_SYSTEM && read_dos_attrib(directory, name, &kept))
        *attributes |= kept;
    return mask_admits(mask, *attributes);
}

void fill(FILEFINDBUF3* match, const char* name, std::size_t length, ULONG attributes,
          std::int64_t size) {
    match->oNextEntryOffset = 0;
    match->cbFile = size;
    match->attrFile = attributes;
    match->cchName = static_cast<unsigned char>(length);
    std::memcpy(match->achName, name, length);
    match->achName[length] = 0;
}

// Shared by the lookups that ignore case; they never nest.
alignas(8) char scan_buffer[8192];

// The host spelling of an entry of the directory whose name equals name but for the case of
// a-z, into spelling; only a directory when want_directory.
bool find_spelling(int directory, const char* name, bool want_directory, char* spelling) {
    int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Listing listing{fd, scan_buffer, sizeof scan_buffer, 0, 0};
    Entry entry;
    bool found = false;
    while (!found && next_entry(&listing, &entry)) {
        std::size_t length = std::strlen(entry.name);
        if (length > NAME_LIMIT || !names_equal(name, entry.name))
            continue;
        if (want_directory && entry.type != DT_DIR) {
            bool is_directory = false;
            std::int64_t size;
            if (entry.type != DT_UNKNOWN || !status_of(fd, entry.name, &is_directory, &size) ||
                !is_directory)
                continue;
        }
        std::memcpy(spelling, entry.name, length + 1);
        found = true;
    }
    close(fd);
    return found;
}

// Opens the subdirectory by its exact spelling, else by a spelling that differs in case.
int open_component(int directory, const char* name, int flags, int* budget) {
    if (--*budget < 0)
        return -1;
    int fd = openat(directory, name, flags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    char spelling[NAME_LIMIT + 1];
    if (!find_spelling(directory, name, true, spelling))
        return -1;
    return openat(directory, spelling, flags);
}

std::size_t next_separator(const char* text, std::size_t from, std::size_t length) {
    while (from < length && !is_separator(text[from]))
        ++from;
    return from;
}

bool only_separators(const char* text, std::size_t from, std::size_t length) {
    while (from < length && is_separator(text[from]))
        ++from;
    return from == length;
}

// Opens the directory that the first length bytes of text name below base, the last one
// with final_flags. Empty components are skipped. A component that isn't a directory is
// tried again joined to the next through the separator, so that a host name holding a
// backslash, or a double-byte character ending in 0x5C, is still reached. The first exact
// bytes, when not 0, are taken as one component. Each lookup spends one of the budget, so
// that no spec, however it is made, costs more than the budget's worth of calls.
int open_directory(int base, const char* text, std::size_t length, std::size_t exact,
                   int final_flags, int* budget) {
    int fd = -1;
    std::size_t at = 0;
    char name[NAME_LIMIT + 1];
    for (;;) {
        while (at < length && is_separator(text[at]))
            ++at;
        if (at == length)
            break;
        std::size_t end = exact ? exact : next_separator(text, at, length);
        exact = 0;
        int child = -1;
        while (end - at <= NAME_LIMIT) {
            std::memcpy(name, text + at, end - at);
            name[end - at] = 0;
            bool last = only_separators(text, end, length);
            child =
                open_component(fd < 0 ? base : fd, name, last ? final_flags : PATH_FLAGS, budget);
            if (child >= 0 || end == length)
                break;
            end = next_separator(text, end + 1, length);
        }
        if (fd >= 0)
            close(fd);
        if (child < 0)
            return -1;
        fd = child;
        at = end;
    }
    return fd >= 0 ? fd : openat(base, ".", final_flags);
}

// The entry named in the directory; an empty name stands for the directory itself, as ".".
APIRET lookup(int directory, const char* name, ULONG mask, FILEFINDBUF3* match) {
    bool is_directory = true;
    std::int64_t size = 0;
    char spelling[NAME_LIMIT + 1];
    const char* found = *name ? name : ".";
    if (*name && !status_of(directory, name, &is_directory, &size)) {
        if (errno != ENOENT || !find_spelling(directory, name, false, spelling) ||
            !status_of(directory, spelling, &is_directory, &size))
            return ERROR_FILE_NOT_FOUND;
        found = spelling;
    }
    ULONG attributes;
    if (!admit(directory, found, is_directory, mask, &attributes))
        return ERROR_FILE_NOT_FOUND;
    fill(match, found, std::strlen(found), attributes, size);
    return NO_ERROR;
}

// Index of the last separator in text[from, end) that is a character of its own in code
// page 932, not the second byte of a pair, or NO_SPLIT.
std::size_t last_character_separator(const char* text, std::size_t from, std::size_t end) {
    std::size_t last = NO_SPLIT;
    for (std::size_t i = from; i < end; ++i) {
        if (clib::is_lead_byte(static_cast<unsigned char>(text[i])))
            ++i;
        else if (is_separator(text[i]))
            last = i;
    }
    return last;
}

// Index of the last separator in text[from, end), or NO_SPLIT.
std::size_t last_separator(const char* text, std::size_t from, std::size_t end) {
    while (end > from)
        if (is_separator(text[--end]))
            return end;
    return NO_SPLIT;
}

} // namespace

struct HostVolume::Search {
    HDIR handle;
    Search* outer;
    ULONG mask;
    Listing listing;
    std::size_t prefix_length;
    char prefix[CCHMAXPATH];
    char pattern[NAME_LIMIT + 1];
    // The entry yielded last, which answers a lookup of its own path.
    FILEFINDBUF3 last;
    alignas(8) char buffer[LISTING_BUFFER];
};

namespace {

// The next entry that the pattern and the mask let through, into the search's last entry.
// An entry whose status can't be read, because it has gone meanwhile, is passed over.
bool advance(HostVolume::Search* search) {
    Entry entry;
    while (next_entry(&search->listing, &entry)) {
        std::size_t length = std::strlen(entry.name);
        if (length > NAME_LIMIT || !pattern_matches(search->pattern, entry.name))
            continue;
        bool is_directory = entry.type == DT_DIR;
        std::int64_t size = 0;
        if (!is_directory && !status_of(search->listing.fd, entry.name, &is_directory, &size))
            continue;
        ULONG attributes;
        if (!admit(search->listing.fd, entry.name, is_directory, search->mask, &attributes))
            continue;
        fill(&search->last, entry.name, length, attributes, size);
        return true;
    }
    return false;
}

} // namespace

HostVolume::HostVolume() = default;

// Every search still reads on the calling thread, whatever the count.
HostVolume::HostVolume(unsigned) {}

HostVolume::~HostVolume() {
    for (Search* search : slots)
        if (search)
            find_close(search->handle);
}

void HostVolume::query_current_disk(ULONG* drive, ULONG* drive_map) {
    *drive = DRIVE_C;
    *drive_map = 1u << (DRIVE_C - 1);
}

APIRET HostVolume::set_default_disk(ULONG drive) {
    return drive == DRIVE_C ? NO_ERROR : ERROR_INVALID_DRIVE;
}

APIRET HostVolume::query_current_dir(ULONG drive, char* buffer, ULONG* length) {
    if (drive != 0 && drive != DRIVE_C)
        return ERROR_INVALID_DRIVE;
    char host[4096];
    if (!::getcwd(host, sizeof host) || host[0] != '/')
        return ERROR_PATH_NOT_FOUND;
    const char* path = host + 1;
    std::size_t size = std::strlen(path) + 1;
    if (size > *length) {
        *length = static_cast<ULONG>(size);
        return ERROR_BUFFER_OVERFLOW;
    }
    for (std::size_t i = 0; i < size; ++i)
        buffer[i] = path[i] == '/' ? '\\' : path[i];
    return NO_ERROR;
}

APIRET HostVolume::find_first(const char* spec, ULONG mask, FILEFINDBUF3* match, HDIR* handle) {
    std::size_t length = strnlen(spec, CCHMAXPATH);
    if (length > PATH_CHARS)
        return ERROR_FILENAME_EXCED_RANGE;
    // A path below the directory of the innermost search, a walk's next step, is resolved
    // from the descriptor that search holds.
    if (innermost && innermost->prefix_length &&
        std::strncmp(spec, innermost->prefix, innermost->prefix_length) == 0)
        return find_in(innermost->listing.fd, spec, spec + innermost->prefix_length,
                       &innermost->last, mask, match, handle);
    const char* text = spec;
    if (length >= 2 && spec[1] == ':') {
        if (spec[0] != 'C' && spec[0] != 'c')
            return ERROR_PATH_NOT_FOUND;
        text += 2;
    }
    if (!is_separator(*text))
        return find_in(AT_FDCWD, spec, text, nullptr, mask, match, handle);
    int root = open("/", PATH_FLAGS);
    if (root < 0)
        return ERROR_PATH_NOT_FOUND;
    APIRET rc = find_in(root, spec, text, nullptr, mask, match, handle);
    close(root);
    return rc;
}

// Finds text below base. The hint, the entry the innermost search yielded last, is one
// component as it is spelled, backslashes and all, and a lookup of itself needs no call.
APIRET HostVolume::find_in(int base, const char* spec, const char* text, const FILEFINDBUF3* hint,
                           ULONG mask, FILEFINDBUF3* match, HDIR* handle) {
    std::size_t length = std::strlen(text);
    if (length == 0)
        return ERROR_FILE_NOT_FOUND;
    std::size_t exact = 0;
    if (hint && length >= hint->cchName && std::memcmp(text, hint->achName, hint->cchName) == 0 &&
        (length == hint->cchName || is_separator(text[hint->cchName])))
        exact = hint->cchName;
    if (exact == length) {
        ULONG attributes;
        if (!admit(base, hint->achName, hint->attrFile & FILE_DIRECTORY, mask, &attributes))
            return ERROR_FILE_NOT_FOUND;
        *match = *hint;
        match->attrFile = attributes;
        *handle = SINGLE_MATCH;
        return NO_ERROR;
    }
    int budget = LOOKUP_BUDGET;
    // A single name is looked for first where code page 932 puts the last separator, as the
    // lister splits its specs, so that a name ending in a double-byte character with the
    // second byte 0x5C is found as itself. A search keeps to the last separator byte: its
    // caller joins the matches to the text before that byte.
    std::size_t character_split = last_character_separator(text, exact, length);
    std::size_t name_at = character_split == NO_SPLIT ? 0 : character_split + 1;
    if (!has_wildcard(text + name_at) && name_at != length &&
        find_split(base, spec, text, static_cast<unsigned>(name_at), exact, mask, match, handle,
                   &budget) == NO_ERROR)
        return NO_ERROR;
    // Otherwise the final component starts after the last separator byte. It never moves
    // further back: what is found is reported under the text before that separator, so it
    // must be an entry of the directory that text names. A host name holding a backslash
    // byte is still reached by a walk, whose paths come with the entry they name.
    std::size_t split = last_separator(text, exact, length);
    return find_split(base, spec, text, split == NO_SPLIT ? 0 : split + 1, exact, mask, match,
                      handle, &budget);
}

APIRET HostVolume::find_split(int base, const char* spec, const char* text,
                              unsigned directory_length, unsigned exact, ULONG mask,
                              FILEFINDBUF3* match, HDIR* handle, int* budget) {
    const char* name = text + directory_length;
    if (std::strlen(name) > NAME_LIMIT)
        return ERROR_FILENAME_EXCED_RANGE;
    bool wildcard = has_wildcard(name);
    int directory = base;
    if (directory_length || wildcard) {
        directory = open_directory(base, text, directory_length, exact,
                                   wildcard ? LIST_FLAGS : PATH_FLAGS, budget);
        if (directory < 0)
            return ERROR_PATH_NOT_FOUND;
    }
    if (wildcard)
        return open_search(directory, spec, static_cast<unsigned>(name - spec), name, mask, match,
                           handle);
    APIRET rc = lookup(directory, name, mask, match);
    if (directory != base)
        close(directory);
    if (rc == NO_ERROR)
        *handle = SINGLE_MATCH;
    return rc;
}

// Starts a search of the open directory, which it takes over; prefix_length bytes of the spec
// come before the pattern.
APIRET HostVolume::open_search(int directory, const char* spec, unsigned prefix_length,
                               const char* pattern, ULONG mask, FILEFINDBUF3* match, HDIR* handle) {
    unsigned slot = 0;
    while (slot < MAX_SEARCHES && slots[slot])
        ++slot;
    auto* search =
        slot < MAX_SEARCHES ? static_cast<Search*>(std::malloc(sizeof(Search))) : nullptr;
    if (!search) {
        close(directory);
        return slot < MAX_SEARCHES ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NO_MORE_SEARCH_HANDLES;
    }
    search->mask = mask;
    search->listing = Listing{directory, search->buffer, sizeof search->buffer, 0, 0};
    search->prefix_length = prefix_length;
    std::memcpy(search->prefix, spec, prefix_length);
    search->prefix[prefix_length] = 0;
    std::strcpy(search->pattern, pattern);
    if (!advance(search)) {
        close(directory);
        std::free(search);
        return ERROR_NO_MORE_FILES;
    }
    generation = generation >= LAST_GENERATION ? 1 : generation + 1;
    search->handle = generation * MAX_SEARCHES + slot;
    search->outer = innermost;
    innermost = search;
    slots[slot] = search;
    *match = search->last;
    *handle = search->handle;
    return NO_ERROR;
}

HostVolume::Search* HostVolume::search_of(HDIR handle) const {
    Search* search = slots[handle % MAX_SEARCHES];
    return search && search->handle == handle ? search : nullptr;
}

APIRET HostVolume::find_next(HDIR handle, FILEFINDBUF3* match) {
    if (handle == SINGLE_MATCH)
        return ERROR_NO_MORE_FILES;
    Search* search = search_of(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    if (!advance(search))
        return ERROR_NO_MORE_FILES;
    *match = search->last;
    return NO_ERROR;
}

APIRET HostVolume::find_close(HDIR handle) {
    if (handle == HDIR_CREATE || handle == SINGLE_MATCH)
        return NO_ERROR;
    Search* search = search_of(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    Search** link = &innermost;
    while (*link != search)
        link = &(*link)->outer;
    *link = search->outer;
    slots[handle % MAX_SEARCHES] = nullptr;
    close(search->listing.fd);
    std::free(search);
    return NO_ERROR;
}
