#include "platform/host/host_search.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

#include "platform/diagnostics.h"
#include "platform/host/dos_attributes.h"
#include "platform/name_match.h"

// The entry's attributes, and whether the mask lets it through. The host keeps read-only,
// hidden, system and archived only in user.DOSATTRIB, which is read only where the mask could
// exclude by it: the searches of a walk admit hidden and system entries and pay nothing.
bool reads_attributes(ULONG mask) {
    constexpr ULONG HIDDEN_OR_SYSTEM = FILE_HIDDEN | FILE_SYSTEM;
    return (mask & HIDDEN_OR_SYSTEM) != HIDDEN_OR_SYSTEM;
}

bool admit(int directory, const char* name, bool is_directory, ULONG mask, ULONG* attributes) {
    *attributes = is_directory ? FILE_DIRECTORY : FILE_NORMAL;
    ULONG kept;
    if (reads_attributes(mask) && read_dos_attrib(directory, name, &kept))
        *attributes |= kept;
    return mask_admits(mask, *attributes);
}

const char* host_name(const HostVolume::Search* search) {
    return search->last.achName + search->name_prefix_length;
}

bool has_gone(int error) {
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

namespace {

// Whether the directory `name` in `directory` holds an entry the lister would list, or can't be
// read to tell.
bool lists_entries(int directory, const char* name) {
    int fd = openat(directory, name, LIST_FLAGS);
    if (fd < 0)
        return true;
    alignas(8) char buffer[2048];
    Listing listing{fd, buffer, sizeof buffer};
    ListingEntry entry;
    bool holds = false;
    while (!holds && next_entry(&listing, &entry))
        holds = entry.name[0] != '.';
    close(fd);
    return holds || listing.error != 0;
}

// Whether the entry, at a path of that length, is a directory the lister can't list: its path
// leaves no room for "\*.*".
bool beyond_listing(const FILEFINDBUF3& entry, std::size_t path_length) {
    return (entry.attrFile & FILE_DIRECTORY) && path_length >= LISTABLE_PATH_LIMIT;
}

// The search's directory as the lister spells it: its directory part without the closing
// separator.
std::string_view directory_of(const HostVolume::Search* search) {
    std::size_t length = search->prefix_length;
    if (length > 0 && is_separator(search->prefix[length - 1]))
        --length;
    return {search->prefix, length};
}

// Whether the directory that the search yielded last holds an entry the lister would list.
bool holds_listed_entries(ReadAhead& read_ahead, HostVolume::Search* search) {
    if (search->walk) {
        ReadAhead::Directory* child = read_ahead.open_child(search->walk);
        if (!child)
            return true;
        const ListedEntry* entry;
        bool holds = false;
        while (!holds && read_ahead.next(child, &entry))
            holds = entry->name[0] != '.';
        read_ahead.close(child);
        return holds;
    }
    return lists_entries(search->listing.fd, host_name(search));
}

// The lister passes over an entry whose path would pass the limit of a path, or of its child
// buffer below a match, and can't list a directory whose path leaves no room for "\*.*". That
// is said here, where the entry is known; the entry is still yielded, for the lister to pass
// over by its own rules.
void say_if_out_of_reach(ReadAhead& read_ahead, HostVolume::Search* search) {
    const FILEFINDBUF3& last = search->last;
    if (last.achName[0] == '.')
        return;
    std::size_t length = search->prefix_length + last.cchName;
    std::string_view head(search->prefix, search->prefix_length);
    std::string_view name(last.achName, last.cchName);
    // A walk's prefix is its directory's path and a separator.
    if (search->below_match ? !walk_reaches(search->prefix_length - 1, last.cchName)
                            : length > PATH_CHARS) {
        clib::report_too_long(head, name);
        return;
    }
    if (beyond_listing(last, length) && holds_listed_entries(read_ahead, search))
        clib::report_unlistable(head, name);
}

// The next entry of a search answered from the read-ahead: a walk, which admits every entry,
// or a search for every name, which has a descriptor and applies its mask.
bool next_read_ahead(ReadAhead& read_ahead, HostVolume::Search* search) {
    const ListedEntry* entry;
    ULONG attributes;
    do {
        if (!read_ahead.next(search->walk, &entry)) {
            if (int failure = read_ahead.failure(search->walk); failure && !has_gone(failure))
                clib::report_unreadable(directory_of(search), failure);
            return false;
        }
        attributes = entry->is_directory ? FILE_DIRECTORY : FILE_NORMAL;
    } while (search->listing.fd >= 0 && !admit(search->listing.fd, entry->name, entry->is_directory,
                                               search->mask, &attributes));
    FILEFINDBUF3& last = search->last;
    last.oNextEntryOffset = 0;
    last.cbFile = entry->size;
    last.attrFile = attributes;
    last.cchName = entry->length;
    std::memcpy(last.achName, entry->name, entry->length + 1u);
    return true;
}

// The next entry of a search that reads its own listing on the calling thread: one for a
// pattern, or below a name prefix.
bool next_listed(HostVolume::Search* search) {
    ListingEntry entry;
    std::size_t prefix = search->name_prefix_length;
    while (next_entry(&search->listing, &entry)) {
        std::size_t length = std::strlen(entry.name);
        if (prefix + length > NAME_LIMIT || (prefix && entry.name[0] == '.') ||
            (!search->every_name && !pattern_matches(search->pattern, entry.name)))
            continue;
        bool is_directory = entry.type == DT_DIR;
        std::int64_t size = 0;
        if (!is_directory && !status_of(search->listing.fd, entry.name, &is_directory, &size)) {
            if (errno != ENOENT && search->failure == 0)
                search->failure = errno;
            continue;
        }
        ULONG attributes;
        if (!admit(search->listing.fd, entry.name, is_directory, search->mask, &attributes))
            continue;
        FILEFINDBUF3& last = search->last;
        last.oNextEntryOffset = 0;
        last.cbFile = size;
        last.attrFile = attributes;
        last.cchName = static_cast<unsigned char>(prefix + length);
        std::memcpy(last.achName + prefix, entry.name, length + 1);
        return true;
    }
    if (int failure = search->failure != 0 ? search->failure : search->listing.error)
        clib::report_unreadable(directory_of(search), failure);
    return false;
}

} // namespace

void say_if_unlistable(int directory, std::string_view head, const FILEFINDBUF3& match) {
    if (match.achName[0] != '.' && beyond_listing(match, head.size() + match.cchName) &&
        lists_entries(directory, match.achName))
        clib::report_unlistable(head, std::string_view(match.achName, match.cchName));
}

bool advance(ReadAhead& read_ahead, HostVolume::Search* search) {
    if (!(search->walk ? next_read_ahead(read_ahead, search) : next_listed(search)))
        return false;
    say_if_out_of_reach(read_ahead, search);
    return true;
}
