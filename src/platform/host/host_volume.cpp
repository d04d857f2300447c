#include "platform/host/host_volume.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/diagnostics.h"
#include "platform/host/host_listing.h"
#include "platform/host/host_path.h"
#include "platform/host/host_search.h"
#include "platform/name_match.h"

namespace {

constexpr ULONG DRIVE_C = 3;
constexpr HDIR SINGLE_MATCH = SearchTable<HostVolume::Search>::SINGLE_MATCH;

bool is_every_name(const char* pattern) {
    return std::strcmp(pattern, "*.*") == 0;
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

// The entry named in the directory; an empty name stands for the directory itself, as ".".
// ERROR_FILE_NOT_FOUND, errno saying why, when there is none; ERROR_NO_MORE_FILES when there
// is one and the mask leaves it out.
APIRET lookup(int directory, const char* name, ULONG mask, FILEFINDBUF3* match) {
    bool is_directory = true;
    std::int64_t size = 0;
    char spelling[NAME_LIMIT + 1];
    const char* found = *name ? name : ".";
    if (*name && !status_of(directory, name, &is_directory, &size)) {
        int error = errno;
        if (error != ENOENT || !find_spelling(directory, name, false, spelling) ||
            !status_of(directory, spelling, &is_directory, &size)) {
            errno = error;
            return ERROR_FILE_NOT_FOUND;
        }
        found = spelling;
    }
    ULONG attributes;
    if (!admit(directory, found, is_directory, mask, &attributes))
        return ERROR_NO_MORE_FILES;
    fill(match, found, std::strlen(found), attributes, size);
    return NO_ERROR;
}

// Puts the first length bytes of prefix before the match's name; false when the name would
// pass the limit.
bool add_name_prefix(FILEFINDBUF3* match, const char* prefix, std::size_t length) {
    if (length + match->cchName > NAME_LIMIT)
        return false;
    std::memmove(match->achName + length, match->achName, match->cchName + 1u);
    std::memcpy(match->achName, prefix, length);
    match->cchName = static_cast<unsigned char>(match->cchName + length);
    return true;
}

} // namespace
namespace {

// Whether the spec is the path of the entry that the search yielded last.
bool names_last(const HostVolume::Search* search, const char* spec, std::size_t length) {
    return length == search->prefix_length + search->last.cchName &&
           std::memcmp(spec, search->prefix, search->prefix_length) == 0 &&
           std::memcmp(spec + search->prefix_length, search->last.achName, search->last.cchName) ==
               0;
}

// Whether the directory part is that of the entry the search yielded last, a directory.
bool names_child_of_last(const HostVolume::Search* search, const char* spec,
                         std::size_t directory_length) {
    std::size_t named = search->prefix_length + search->last.cchName;
    return (search->last.attrFile & FILE_DIRECTORY) && directory_length == named + 1 &&
           is_separator(spec[named]) &&
           std::memcmp(spec, search->prefix, search->prefix_length) == 0 &&
           std::memcmp(spec + search->prefix_length, search->last.achName, search->last.cchName) ==
               0;
}

// Trailing separators off the first length bytes of text.
std::size_t trimmed_length(const char* text, std::size_t length) {
    while (length > 0 && is_separator(text[length - 1]))
        --length;
    return length;
}

// A spec's search that finds no entry by the name it looks for, or can't reach the directory it
// looks in, leaves out what its user asked for, and says so. A pattern that matches nothing, or
// only entries that the mask leaves out, is an answer (ERROR_NO_MORE_FILES), said nowhere.
APIRET nothing_there(bool searched, const char* spec, APIRET rc, int error) {
    if (searched && rc != ERROR_NO_MORE_FILES)
        clib::report_inaccessible(spec, error);
    return rc;
}

} // namespace

HostVolume::HostVolume() : HostVolume(default_read_ahead_workers()) {}

HostVolume::HostVolume(unsigned read_ahead_workers)
    : own_read_ahead(std::make_unique<ReadAhead>(read_ahead_workers, walk_enters)),
      read_ahead(*own_read_ahead), drive(DRIVE_C) {}

HostVolume::HostVolume(HostVolume& c_drive, ULONG drive, int root)
    : read_ahead(c_drive.read_ahead), drive(drive), root(root) {
    struct stat status;
    if (fstat(root, &status) == 0) {
        root_identity = PathFloor{status.st_dev, status.st_ino};
        floor = &root_identity;
    }
}

// Innermost first, as the read-ahead needs: a walk's root, once closed, holds nothing below it.
HostVolume::~HostVolume() {
    while (Search* search = searches.innermost())
        find_close(search->handle);
    if (root >= 0)
        close(root);
}

void HostVolume::query_current_disk(ULONG* drive_number, ULONG* drive_map) {
    *drive_number = drive;
    *drive_map = 1u << (drive - 1);
}

APIRET HostVolume::set_default_disk(ULONG drive_number) {
    return drive_number == drive ? NO_ERROR : ERROR_INVALID_DRIVE;
}

APIRET HostVolume::query_current_dir(ULONG drive_number, char* buffer, ULONG* length) {
    if (drive_number != 0 && drive_number != drive)
        return ERROR_INVALID_DRIVE;
    if (root >= 0)
        return current_dir_at_root(buffer, length);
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
    // Text holding a 0x5C byte of a name reads two ways; only a path of one reading stands for
    // the working directory.
    directory_reported = size <= sizeof reported && !std::memchr(path, '\\', size - 1);
    if (directory_reported) {
        std::memcpy(reported, buffer, size);
        reported_length = size - 1;
    }
    return NO_ERROR;
}

// Whether the directory part is "C:\", the working directory as just reported and a separator.
bool HostVolume::names_reported_directory(const char* spec, std::size_t directory_length) const {
    std::size_t expected = reported_length ? 3 + reported_length + 1 : 3;
    return directory_length == expected && (spec[0] == 'C' || spec[0] == 'c') && spec[1] == ':' &&
           spec[2] == '\\' && std::memcmp(spec + 3, reported, reported_length) == 0 &&
           (!reported_length || spec[expected - 1] == '\\');
}

APIRET HostVolume::find_first(const char* spec, std::size_t directory_length, ULONG mask,
                              FILEFINDBUF3* match, HDIR* handle) {
    bool after_report = directory_reported;
    directory_reported = false;
    std::size_t length = strnlen(spec, CCHMAXPATH);
    if (length > PATH_CHARS)
        return ERROR_FILENAME_EXCED_RANGE;
    // A caller that says where its directory part ends searches it, and drops the dot-names
    // it finds; a status read or a directory test names its entry.
    bool searched = directory_length != DIRECTORY_BY_SCAN;
    if (searched && directory_length > length)
        return ERROR_INVALID_PARAMETER;
    bool follow_root = walks_recent_link(spec, length, directory_length);
    if (APIRET rc; answer_known(spec, length, directory_length, mask, match, &rc)) {
        if (rc == NO_ERROR)
            *handle = SINGLE_MATCH;
        return rc;
    }
    if (directory_length == DIRECTORY_BY_SCAN)
        directory_length = scanned_directory_length(spec, length);
    if (mask == FILE_ALL_ATTRIBUTES && is_every_name(spec + directory_length))
        return open_walk(spec, directory_length, follow_root, match, handle);
    // Nothing but a drive names nothing.
    if (length == (length >= 2 && spec[1] == ':' ? 2u : 0u))
        return ERROR_FILE_NOT_FOUND;
    return find_along_path(spec, length, directory_length, searched, after_report, mask, match,
                           handle);
}

// A lookup that the volume answers from what it has just read: the same lookup made last, or
// a status read of the entry the innermost search has just yielded, a walk's next step. A
// walk's entries carry no descriptor to read attributes through.
bool HostVolume::answer_known(const char* spec, std::size_t length, std::size_t directory_length,
                              ULONG mask, FILEFINDBUF3* match, APIRET* rc) {
    if (recent.valid) {
        if (answer_recent(spec, length, directory_length, mask, match)) {
            *rc = NO_ERROR;
            return true;
        }
        recent.valid = false;
    }
    Search* innermost = searches.innermost();
    if (!innermost || !names_last(innermost, spec, length) ||
        (innermost->listing.fd < 0 && reads_attributes(mask)))
        return false;
    ULONG attributes;
    if (!admit(innermost->listing.fd, host_name(innermost),
               innermost->last.attrFile & FILE_DIRECTORY, mask, &attributes)) {
        *rc = ERROR_NO_MORE_FILES;
        return true;
    }
    copy_match(match, innermost->last);
    match->attrFile = attributes;
    *rc = NO_ERROR;
    return true;
}

// Opens the spec's directory part by its path and finds the name or pattern after it there,
// read as one code-page-932 name first, then with its 0x5C bytes as separators.
APIRET HostVolume::find_along_path(const char* spec, std::size_t length,
                                   std::size_t directory_length, bool searched, bool after_report,
                                   ULONG mask, FILEFINDBUF3* match, HDIR* handle) {
    const char* rest = spec + directory_length;
    std::size_t rest_length = length - directory_length;
    int budget = LOOKUP_BUDGET;
    // A name looked up where the working directory was just reported to be is looked up in it.
    bool name_only = !has_wildcard(rest);
    bool in_reported =
        after_report && name_only && names_reported_directory(spec, directory_length);
    int directory =
        in_reported ? AT_FDCWD
                    : open_directory_part(spec, directory_length,
                                          name_only ? SPEC_PATH_FLAGS : SPEC_LIST_FLAGS, &budget);
    if (!in_reported && directory < 0)
        return nothing_there(searched, spec, ERROR_PATH_NOT_FOUND, errno);
    // A search that starts takes over its directory; every other outcome leaves it here.
    APIRET rc = find_in(directory, spec, rest, rest_length, rest, 0, searched, mask, match, handle);
    if (rc == NO_ERROR && *handle != SINGLE_MATCH)
        return rc;
    if (rc == NO_ERROR) {
        keep_recent(spec, length, directory_length, mask, *match);
        if (searched)
            say_if_unlistable(directory, std::string_view(spec, directory_length), *match);
    }
    int error = errno;
    bool entries_there = rc == ERROR_NO_MORE_FILES;
    if (rc != NO_ERROR)
        rc = find_as_utf8(rc, directory, spec, rest, rest_length, searched, mask, match, handle,
                          &budget, &entries_there);
    if (!in_reported)
        close(directory);
    if (rc == NO_ERROR)
        return rc;
    return entries_there ? ERROR_NO_MORE_FILES : nothing_there(searched, spec, rc, error);
}

// The name found nothing as one name: its 0x5C bytes are separators, as in a UTF-8 name. A
// code-page-932 name can still follow a UTF-8 one, so each is tried as the last, from the
// end. rc is the outcome of the name read as one, kept when no reading does better;
// *entries_there is set when a reading meets an entry that the mask or the dot rule leaves out.
APIRET HostVolume::find_as_utf8(APIRET rc, int directory, const char* spec, const char* rest,
                                std::size_t rest_length, bool searched, ULONG mask,
                                FILEFINDBUF3* match, HDIR* handle, int* budget,
                                bool* entries_there) {
    for (long separator = last_separator_byte(rest, rest_length); rc != NO_ERROR && separator >= 0;
         separator = last_separator_byte(rest, static_cast<std::size_t>(separator))) {
        auto directories = static_cast<std::size_t>(separator);
        const char* name = rest + directories + 1;
        int below =
            open_directory(directory, rest, directories,
                           has_wildcard(name) ? SPEC_LIST_FLAGS : SPEC_PATH_FLAGS, budget, floor);
        if (below < 0)
            continue;
        if (*name) {
            rc = find_in(below, spec, name, rest_length - directories - 1, rest, directories + 1,
                         searched, mask, match, handle);
        } else if (std::size_t itself = trimmed_length(rest, directories);
                   itself > 0 && itself <= NAME_LIMIT &&
                   (rc = lookup(below, "", mask, match)) == NO_ERROR) {
            fill(match, rest, itself, match->attrFile, match->cbFile);
            *handle = SINGLE_MATCH;
            // Reported under its path without the separator, which names the link when it ends
            // in one: the lister's status read and walk of that path, which come next, are of
            // the directory all the same.
            int budget_left = *budget;
            int unfollowed =
                open_directory(directory, rest, itself, PATH_FLAGS, &budget_left, floor);
            if (unfollowed >= 0) {
                close(unfollowed);
            } else {
                std::size_t named = static_cast<std::size_t>(rest - spec) + itself;
                keep_recent(spec, named, static_cast<std::size_t>(rest - spec), mask, *match);
                recent.through_link = true;
            }
        }
        if (rc != NO_ERROR || *handle == SINGLE_MATCH)
            close(below);
        *entries_there = *entries_there || rc == ERROR_NO_MORE_FILES;
    }
    return rc;
}

// Opens the directory that the first directory_length bytes of the spec name. A path below
// the innermost search's directory is resolved from the descriptor it holds, and the entry it
// yielded last, as it is spelled on the host, names the first directory below it.
int HostVolume::open_directory_part(const char* spec, std::size_t directory_length, int flags,
                                    int* budget) {
    if (Search* search = searches.innermost();
        search && search->listing.fd >= 0 && directory_length >= search->prefix_length &&
        std::memcmp(spec, search->prefix, search->prefix_length) == 0) {
        const char* text = spec + search->prefix_length;
        std::size_t text_length = directory_length - search->prefix_length;
        std::size_t named = search->last.cchName;
        if ((search->last.attrFile & FILE_DIRECTORY) && text_length > named &&
            std::memcmp(text, search->last.achName, named) == 0 && is_separator(text[named])) {
            bool deeper = !only_separators(text, named, text_length);
            int child = openat(search->listing.fd, host_name(search), deeper ? PATH_FLAGS : flags);
            if (child < 0 || !deeper)
                return child;
            int fd = open_directory(child, text + named, text_length - named, flags, budget, floor);
            close(child);
            return fd;
        }
        if (search->name_prefix_length == 0)
            return open_directory(search->listing.fd, text, text_length, flags, budget, floor);
    }
    const char* text = spec;
    std::size_t text_length = directory_length;
    if (text_length >= 2 && spec[1] == ':') {
        char letter = static_cast<char>('A' + drive - 1);
        if (spec[0] != letter && spec[0] != letter - 'A' + 'a') {
            errno = ENODEV;
            return -1;
        }
        text += 2;
        text_length -= 2;
    }
    // Another drive's paths all start at its root, its current directory.
    if (root >= 0)
        return open_directory(root, text, text_length, flags, budget, floor);
    if (text_length == 0 || !is_separator(*text))
        return open_directory(AT_FDCWD, text, text_length, flags, budget);
    return open_from_root(text, text_length, flags, budget);
}

// Finds the name or pattern in the open directory, reported after the first prefix_length
// bytes of name_prefix. A name never holds '/', and one past the limit is never reported.
APIRET HostVolume::find_in(int directory, const char* spec, const char* rest,
                           std::size_t rest_length, const char* name_prefix,
                           std::size_t prefix_length, bool searched, ULONG mask,
                           FILEFINDBUF3* match, HDIR* handle) {
    if (prefix_length + rest_length > NAME_LIMIT) {
        errno = ENAMETOOLONG;
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (std::memchr(rest, '/', rest_length)) {
        errno = ENOENT;
        return ERROR_FILE_NOT_FOUND;
    }
    if (has_wildcard(rest))
        return open_search(directory, spec, static_cast<std::size_t>(rest - spec) - prefix_length,
                           name_prefix, prefix_length, rest, mask, match, handle);
    // ".." at a drive's root names the root itself.
    bool at_root = floor && is_dot_dot(rest, rest_length) && at_floor(directory, *floor);
    APIRET rc = lookup(directory, at_root ? "" : rest, mask, match);
    if (rc != NO_ERROR)
        return rc;
    if (at_root)
        fill(match, rest, rest_length, match->attrFile, match->cbFile);
    // Below a name prefix the lister can't see a dot-name for what it is. A search drops it,
    // as the lister would; a directory test keeps a dot-named directory, since a spec that
    // names a directory lists it, and drops a dot-named file, which the search after it would.
    bool dropped = match->achName[0] == '.' && (searched || !(match->attrFile & FILE_DIRECTORY));
    if (prefix_length && dropped)
        return ERROR_NO_MORE_FILES;
    if (prefix_length && !add_name_prefix(match, name_prefix, prefix_length)) {
        errno = ENAMETOOLONG;
        return ERROR_FILE_NOT_FOUND;
    }
    *handle = SINGLE_MATCH;
    return NO_ERROR;
}

// A search of the spec's directory part, unstarted; null when no slot or memory is left. A
// walk's search needs no listing buffer of its own.
HostVolume::Search* HostVolume::new_search(const char* spec, std::size_t prefix_length, ULONG mask,
                                           bool walk, APIRET* rc) {
    bool slot_free = searches.has_room();
    auto* search =
        slot_free
            ? static_cast<Search*>(std::malloc(walk ? offsetof(Search, buffer) : sizeof(Search)))
            : nullptr;
    if (!search) {
        *rc = slot_free ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NO_MORE_SEARCH_HANDLES;
        errno = slot_free ? ENOMEM : EMFILE;
        return nullptr;
    }
    search->mask = mask;
    search->walk = nullptr;
    search->below_match = false;
    search->failure = 0;
    search->listing = Listing{-1, nullptr, 0};
    search->every_name = true;
    search->prefix_length = prefix_length;
    std::memcpy(search->prefix, spec, prefix_length);
    search->prefix[prefix_length] = 0;
    search->name_prefix_length = 0;
    return search;
}

// Takes the first match and the slot of a search that has yielded one.
APIRET HostVolume::start_search(Search* search, FILEFINDBUF3* match, HDIR* handle) {
    *handle = searches.add(search);
    copy_match(match, search->last);
    return NO_ERROR;
}

// Starts a search of the open directory, which it takes over when it yields a first match;
// prefix_length bytes of the spec come before the names it reports.
APIRET HostVolume::open_search(int directory, const char* spec, std::size_t prefix_length,
                               const char* name_prefix, std::size_t name_prefix_length,
                               const char* pattern, ULONG mask, FILEFINDBUF3* match, HDIR* handle) {
    APIRET rc;
    Search* search = new_search(spec, prefix_length, mask, false, &rc);
    if (!search)
        return rc;
    search->listing = Listing{directory, search->buffer, sizeof search->buffer};
    search->name_prefix_length = name_prefix_length;
    std::memcpy(search->last.achName, name_prefix, name_prefix_length);
    std::strcpy(search->pattern, pattern);
    search->every_name = is_every_name(pattern);
    // Every name straight in the directory: the directories among them are walked next, so
    // the read-ahead lists it, from a descriptor of its own, and reads ahead below it. Its
    // status reads for the matches save the lister as many as the directory holds entries.
    if (search->every_name && name_prefix_length == 0) {
        int own = fcntl(directory, F_DUPFD_CLOEXEC, 0);
        if (own >= 0) {
            bool closed = prefix_length > 0 && is_separator(spec[prefix_length - 1]);
            search->walk = read_ahead.open_root(own, prefix_length - closed);
        }
    }
    if (!advance(read_ahead, search)) {
        if (search->walk)
            read_ahead.close(search->walk);
        std::free(search);
        return ERROR_NO_MORE_FILES;
    }
    return start_search(search, match, handle);
}

// A search that lists its directory whole, under the mask that admits every entry, as a walk
// does, is answered from the read-ahead. The directory of the innermost walk's last entry is
// its child there, read ahead already; any other directory starts a walk of its own, whose
// path for the lister is the directory part without its closing separator.
// Whether the spec is a walk of the directory that the recent lookup reached through a link: its
// path, a separator and "*.*".
bool HostVolume::walks_recent_link(const char* spec, std::size_t length,
                                   std::size_t directory_length) const {
    std::size_t named = recent.spec_length;
    return recent.valid && recent.through_link && length == named + 4 &&
           (directory_length == DIRECTORY_BY_SCAN || directory_length == named + 1) &&
           std::memcmp(spec, recent.spec, named) == 0 && is_separator(spec[named]) &&
           is_every_name(spec + named + 1);
}

APIRET HostVolume::open_walk(const char* spec, std::size_t directory_length, bool follow_root,
                             FILEFINDBUF3* match, HDIR* handle) {
    APIRET rc;
    bool closed = directory_length > 0 && is_separator(spec[directory_length - 1]);
    std::string_view path(spec, directory_length - closed);
    Search* search = new_search(spec, directory_length, FILE_ALL_ATTRIBUTES, true, &rc);
    if (!search) {
        clib::report_unreadable(path, errno);
        return rc;
    }
    search->below_match = true;
    Search* parent = searches.innermost();
    int error = 0;
    if (parent && parent->walk && names_child_of_last(parent, spec, directory_length)) {
        search->walk = read_ahead.open_child(parent->walk, &error);
    } else {
        int budget = LOOKUP_BUDGET;
        int fd = open_directory_part(spec, directory_length,
                                     follow_root ? SPEC_LIST_FLAGS : LIST_FLAGS, &budget);
        error = fd < 0 && !has_gone(errno) ? errno : 0;
        if (fd >= 0 && !(search->walk = read_ahead.open_root(fd, path.size())))
            error = ENOMEM;
    }
    if (!search->walk) {
        // A directory that has gone or been replaced meanwhile is no loss; one that can't be
        // opened is.
        if (error != 0 && !has_gone(error))
            clib::report_unreadable(path, error);
        std::free(search);
        return ERROR_PATH_NOT_FOUND;
    }
    if (!advance(read_ahead, search)) {
        read_ahead.close(search->walk);
        std::free(search);
        return ERROR_NO_MORE_FILES;
    }
    return start_search(search, match, handle);
}

// The match of the recent lookup, when the spec and its directory part are the same and the
// lookup read attributes if this mask needs them; false otherwise.
bool HostVolume::answer_recent(const char* spec, std::size_t length, std::size_t directory_length,
                               ULONG mask, FILEFINDBUF3* match) const {
    if (length != recent.spec_length || std::memcmp(spec, recent.spec, length) != 0)
        return false;
    if (directory_length == DIRECTORY_BY_SCAN)
        directory_length = scanned_directory_length(spec, length);
    if (directory_length != recent.directory_length)
        return false;
    bool needs_attributes = reads_attributes(mask);
    if (needs_attributes && !recent.attributes_read)
        return false;
    ULONG attributes =
        needs_attributes ? recent.match.attrFile : recent.match.attrFile & FILE_DIRECTORY;
    if (!mask_admits(mask, attributes))
        return false;
    copy_match(match, recent.match);
    match->attrFile = attributes;
    return true;
}

void HostVolume::keep_recent(const char* spec, std::size_t length, std::size_t directory_length,
                             ULONG mask, const FILEFINDBUF3& match) {
    recent.valid = true;
    recent.attributes_read = reads_attributes(mask);
    recent.through_link = false;
    recent.spec_length = length;
    recent.directory_length = directory_length;
    std::memcpy(recent.spec, spec, length);
    copy_match(&recent.match, match);
}

APIRET HostVolume::find_next(HDIR handle, FILEFINDBUF3* match) {
    recent.valid = false;
    if (handle == SINGLE_MATCH)
        return ERROR_NO_MORE_FILES;
    Search* search = searches.find(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    if (!advance(read_ahead, search))
        return ERROR_NO_MORE_FILES;
    copy_match(match, search->last);
    return NO_ERROR;
}

APIRET HostVolume::find_close(HDIR handle) {
    if (handle == HDIR_CREATE || handle == SINGLE_MATCH)
        return NO_ERROR;
    Search* search = searches.find(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    searches.remove(search);
    if (search->walk)
        read_ahead.close(search->walk);
    if (search->listing.fd >= 0)
        close(search->listing.fd);
    std::free(search);
    return NO_ERROR;
}
