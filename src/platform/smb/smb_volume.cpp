#include "platform/smb/smb_volume.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/diagnostics.h"
#include "platform/name_match.h"
#include "platform/smb/smb_search.h"

namespace {

constexpr HDIR SINGLE_MATCH = SearchTable<SmbVolume::Search>::SINGLE_MATCH;

// Whether the error is the answer that there is no such entry or directory, which a status
// read or a directory test asks about without its being a loss.
bool says_absent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

// A spec's search that finds nothing by the name it looks for, or can't reach its directory,
// leaves out what its user asked for and says so; a status read or a directory test that finds
// nothing is an answer, unless the drive could not be asked.
APIRET nothing_there(bool searched, const char* spec, APIRET rc, int error) {
    if (rc != ERROR_NO_MORE_FILES && (searched || !says_absent(error)))
        clib::report_inaccessible(spec, error);
    return rc;
}

// Index of the last separator byte in text[0, length), or -1: every one separates, over SMB.
long last_separator(const char* text, std::size_t length) {
    for (std::size_t i = length; i > 0; --i)
        if (is_separator(text[i - 1]))
            return static_cast<long>(i - 1);
    return -1;
}

// The drive path of the spec's first `through` bytes; false when it can't be one.
bool path_of(const char* spec, std::size_t through, char* path, std::size_t* length) {
    return drive_path(spec, through, path, CCHMAXPATH, length);
}

} // namespace

SmbVolume::SmbVolume(const smb::DriveTarget& target, std::unique_ptr<smb::Connection> connection)
    : target(target), connection(std::move(connection)) {}

SmbVolume::~SmbVolume() {
    while (Search* search = searches.innermost())
        find_close(search->handle);
    // Its workers, which may be logging in from the target, end before the target is cleared.
    read_ahead.reset();
    explicit_bzero(&target, sizeof target);
}

ReadAhead& SmbVolume::walks() {
    if (!read_ahead)
        read_ahead = std::make_unique<ReadAhead>(&path_source, default_path_workers(), walk_enters);
    return *read_ahead;
}

pid_t SmbVolume::connection_process() const {
    return connection ? connection->process() : -1;
}

smb::Connection* SmbVolume::connection_for_listing(std::uint32_t* generation, int* error) {
    if (lost == 0 && (!connection || connection->broken())) {
        // Slower, never shorter: one fresh connection in place of one that died. Listings open
        // on the old one end with ECONNRESET as they are read next.
        connection.reset();
        ++connection_generation;
        smb::Error why;
        connection = smb::Connection::start(target, &why);
        if (!connection)
            lost = why.code != 0 ? why.code : ECONNRESET;
    }
    *generation = connection_generation;
    if (lost != 0) {
        *error = lost;
        return nullptr;
    }
    return connection.get();
}

namespace {

bool says_server_gone(int error) {
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case ENOTCONN:
    case EPIPE:
        return true;
    default:
        return false;
    }
}

} // namespace

void SmbVolume::listing_failed(std::uint32_t listing_generation, int error) {
    if (lost == 0 && current(listing_generation) && connection && !connection->broken() &&
        says_server_gone(error))
        lost = error;
}

void SmbVolume::query_current_disk(ULONG* drive, ULONG* drive_map) {
    // The drive map knows the letters; a volume alone is no drive of its own.
    *drive = 0;
    *drive_map = 0;
}

APIRET SmbVolume::set_default_disk(ULONG) {
    return NO_ERROR;
}

APIRET SmbVolume::query_current_dir(ULONG, char* buffer, ULONG* length) {
    if (*length < 1) {
        *length = 1;
        return ERROR_BUFFER_OVERFLOW;
    }
    buffer[0] = 0;
    return NO_ERROR;
}

APIRET SmbVolume::find_first(const char* spec, std::size_t directory_length, ULONG mask,
                             FILEFINDBUF3* match, HDIR* handle) {
    std::size_t length = strnlen(spec, CCHMAXPATH);
    if (length > PATH_CHARS)
        return ERROR_FILENAME_EXCED_RANGE;
    bool searched = directory_length != DIRECTORY_BY_SCAN;
    if (searched && directory_length > length)
        return ERROR_INVALID_PARAMETER;
    if (APIRET rc; answer_known(spec, length, directory_length, mask, match, &rc)) {
        if (rc == NO_ERROR)
            *handle = SINGLE_MATCH;
        return rc;
    }
    if (!searched)
        directory_length = static_cast<std::size_t>(last_separator(spec, length) + 1);
    // The name's own directories, after the directory part, come before its reported name.
    std::size_t name_start =
        directory_length +
        static_cast<std::size_t>(
            last_separator(spec + directory_length, length - directory_length) + 1);
    const char* name = spec + name_start;
    if (mask == FILE_ALL_ATTRIBUTES && name_start == directory_length &&
        std::strcmp(name, "*.*") == 0)
        return open_walk(spec, directory_length, match, handle);
    // Nothing but the drive names nothing.
    if (length == 0)
        return ERROR_FILE_NOT_FOUND;
    if (length - name_start > REPORTED_NAME_LIMIT) {
        errno = ENAMETOOLONG;
        return nothing_there(searched, spec, ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG);
    }
    if (has_wildcard(name))
        return open_search(spec, directory_length, name_start, searched, mask, match, handle);
    return lookup(spec, directory_length, name_start, length, searched, mask, match, handle);
}

// The same lookup made last, or a status read of the entry the innermost search yielded last.
bool SmbVolume::answer_known(const char* spec, std::size_t length, std::size_t directory_length,
                             ULONG mask, FILEFINDBUF3* match, APIRET* rc) {
    const FILEFINDBUF3* known = nullptr;
    if (recent.valid && length == recent.spec_length &&
        std::memcmp(spec, recent.spec, length) == 0 &&
        (directory_length == DIRECTORY_BY_SCAN || directory_length == recent.directory_length))
        known = &recent.match;
    else if (Search* search = searches.innermost();
             search && length == search->prefix_length + search->last.cchName &&
             std::memcmp(spec, search->prefix, search->prefix_length) == 0 &&
             std::memcmp(spec + search->prefix_length, search->last.achName,
                         search->last.cchName) == 0 &&
             (directory_length == DIRECTORY_BY_SCAN || directory_length == search->prefix_length))
        known = &search->last;
    if (!known)
        return false;
    *rc = mask_admits(mask, known->attrFile) ? NO_ERROR : ERROR_NO_MORE_FILES;
    if (*rc == NO_ERROR)
        copy_match(match, *known);
    return true;
}

// A name looked up in its directory's listing: its exact bytes first, then ignoring case. An
// empty name stands for the directory itself, reported as ".".
APIRET SmbVolume::lookup(const char* spec, std::size_t directory_length, std::size_t name_start,
                         std::size_t length, bool searched, ULONG mask, FILEFINDBUF3* match,
                         HDIR* handle) {
    recent.valid = false;
    char path[CCHMAXPATH];
    std::size_t path_length;
    const char* name = spec + name_start;
    bool itself = name_start == length;
    if (!path_of(spec, name_start, path, &path_length))
        return nothing_there(searched, spec, ERROR_PATH_NOT_FOUND, ENAMETOOLONG);
    auto source = std::unique_ptr<Source>(new (std::nothrow) Source);
    if (!source)
        return nothing_there(searched, spec, ERROR_NOT_ENOUGH_MEMORY, ENOMEM);
    begin_source(*this, source.get(), path, path_length);
    const smb::Record* record;
    FILEFINDBUF3 exact{};
    FILEFINDBUF3 other{};
    bool found_exact = false;
    bool found_other = false;
    while (!found_exact && next_record(*this, source.get(), &record)) {
        const char* wanted = itself ? "." : name;
        bool same = std::strcmp(record->name, wanted) == 0;
        if (!same && (itself || found_other || !names_equal(record->name, wanted)))
            continue;
        FILEFINDBUF3& into = same ? exact : other;
        into.cbFile = (record->attributes & FILE_DIRECTORY) ? 0 : record->size;
        into.attrFile = record->attributes & FILE_ALL_ATTRIBUTES;
        into.cchName = static_cast<unsigned char>(record->name_length);
        std::memcpy(into.achName, record->name, record->name_length + 1u);
        (same ? found_exact : found_other) = true;
    }
    end_source(*this, source.get());
    int error = source->error;
    if (!found_exact && !found_other) {
        // The root lists no "." on some servers: it is a directory of no further attribute.
        if (itself && error == 0 && path_length == 0) {
            exact = FILEFINDBUF3{};
            exact.attrFile = FILE_DIRECTORY;
            exact.cchName = 1;
            exact.achName[0] = '.';
            found_exact = true;
        } else if (error != 0) {
            return nothing_there(searched, spec, ERROR_PATH_NOT_FOUND, error);
        } else {
            return nothing_there(searched, spec, ERROR_FILE_NOT_FOUND, ENOENT);
        }
    }
    FILEFINDBUF3& found = found_exact ? exact : other;
    std::size_t name_prefix = name_start - directory_length;
    // Below a name prefix the lister can't see a dot-name for what it is: a search drops it,
    // and a directory test keeps a dot-named directory only.
    bool dropped = found.achName[0] == '.' && (searched || !(found.attrFile & FILE_DIRECTORY));
    if (!itself && name_prefix && dropped)
        return ERROR_NO_MORE_FILES;
    if (!mask_admits(mask, found.attrFile))
        return ERROR_NO_MORE_FILES;
    if (name_prefix + found.cchName > REPORTED_NAME_LIMIT)
        return nothing_there(searched, spec, ERROR_FILE_NOT_FOUND, ENAMETOOLONG);
    if (itself && name_prefix) {
        // A directory named after the directory part, with its closing separators, is
        // reported under its name without them, as the host volume reports it.
        std::size_t named = name_prefix;
        while (named > 0 && is_separator(spec[directory_length + named - 1]))
            --named;
        if (named == 0)
            return nothing_there(searched, spec, ERROR_FILE_NOT_FOUND, ENOENT);
        std::memcpy(found.achName, spec + directory_length, named);
        found.achName[named] = 0;
        found.cchName = static_cast<unsigned char>(named);
    } else {
        std::memmove(found.achName + name_prefix, found.achName, found.cchName + 1u);
        std::memcpy(found.achName, spec + directory_length, name_prefix);
        found.cchName = static_cast<unsigned char>(found.cchName + name_prefix);
    }
    copy_match(match, found);
    recent.valid = true;
    recent.spec_length = length;
    recent.directory_length = directory_length;
    std::memcpy(recent.spec, spec, length);
    copy_match(&recent.match, found);
    *handle = SINGLE_MATCH;
    return NO_ERROR;
}

SmbVolume::Search* SmbVolume::new_search(const char* spec, std::size_t prefix_length, ULONG mask,
                                         APIRET* rc) {
    bool slot_free = searches.has_room();
    Search* search = slot_free ? new (std::nothrow) Search : nullptr;
    if (!search) {
        *rc = slot_free ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NO_MORE_SEARCH_HANDLES;
        errno = slot_free ? ENOMEM : EMFILE;
        return nullptr;
    }
    search->mask = mask;
    search->below_match = false;
    search->every_name = true;
    search->failure = 0;
    search->records_seen = false;
    search->prefix_length = prefix_length;
    std::memcpy(search->prefix, spec, prefix_length);
    search->prefix[prefix_length] = 0;
    search->name_prefix_length = 0;
    search->pattern[0] = 0;
    return search;
}

APIRET SmbVolume::start_search(Search* search, FILEFINDBUF3* match, HDIR* handle) {
    *handle = searches.add(search);
    copy_match(match, search->last);
    return NO_ERROR;
}

// A directory listed whole under the mask that admits every entry, as a walk lists it.
APIRET SmbVolume::open_walk(const char* spec, std::size_t directory_length, FILEFINDBUF3* match,
                            HDIR* handle) {
    recent.valid = false;
    bool closed = directory_length > 0 && is_separator(spec[directory_length - 1]);
    std::string_view directory(spec, directory_length - closed);
    APIRET rc;
    Search* search = new_search(spec, directory_length, FILE_ALL_ATTRIBUTES, &rc);
    if (!search) {
        clib::report_unreadable(directory, errno);
        return rc;
    }
    search->below_match = true;
    char path[CCHMAXPATH];
    std::size_t path_length;
    if (!path_of(spec, directory_length, path, &path_length)) {
        clib::report_unreadable(directory, ENAMETOOLONG);
        delete search;
        return ERROR_PATH_NOT_FOUND;
    }
    begin_walk_source(*this, &search->source, path, path_length);
    if (!advance(*this, search)) {
        int error = search->source.error;
        end_source(*this, &search->source);
        delete search;
        // A directory that has gone meanwhile is no loss; one that can't be listed is.
        if (error != 0 && !says_absent(error))
            clib::report_unreadable(directory, error);
        return error != 0 ? ERROR_PATH_NOT_FOUND : ERROR_NO_MORE_FILES;
    }
    return start_search(search, match, handle);
}

// A pattern in the spec's directory, its matches reported after the directories between the
// directory part and it.
APIRET SmbVolume::open_search(const char* spec, std::size_t directory_length,
                              std::size_t name_start, bool searched, ULONG mask,
                              FILEFINDBUF3* match, HDIR* handle) {
    recent.valid = false;
    APIRET rc;
    Search* search = new_search(spec, directory_length, mask, &rc);
    if (!search)
        return nothing_there(searched, spec, rc, errno);
    std::size_t name_prefix = name_start - directory_length;
    search->name_prefix_length = name_prefix;
    std::memcpy(search->last.achName, spec + directory_length, name_prefix);
    std::strcpy(search->pattern, spec + name_start);
    search->every_name = std::strcmp(search->pattern, "*.*") == 0;
    char path[CCHMAXPATH];
    std::size_t path_length;
    if (!path_of(spec, name_start, path, &path_length)) {
        delete search;
        return nothing_there(searched, spec, ERROR_PATH_NOT_FOUND, ENAMETOOLONG);
    }
    begin_source(*this, &search->source, path, path_length);
    if (!advance(*this, search)) {
        int error = search->source.error;
        bool listed = search->records_seen;
        end_source(*this, &search->source);
        delete search;
        if (error != 0 && !listed)
            return nothing_there(searched, spec, ERROR_PATH_NOT_FOUND, error);
        return ERROR_NO_MORE_FILES;
    }
    return start_search(search, match, handle);
}

APIRET SmbVolume::find_next(HDIR handle, FILEFINDBUF3* match) {
    recent.valid = false;
    if (handle == SINGLE_MATCH)
        return ERROR_NO_MORE_FILES;
    Search* search = searches.find(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    if (!advance(*this, search))
        return ERROR_NO_MORE_FILES;
    copy_match(match, search->last);
    return NO_ERROR;
}

APIRET SmbVolume::find_close(HDIR handle) {
    if (handle == HDIR_CREATE || handle == SINGLE_MATCH)
        return NO_ERROR;
    Search* search = searches.find(handle);
    if (!search)
        return ERROR_INVALID_HANDLE;
    searches.remove(search);
    end_source(*this, &search->source);
    delete search;
    return NO_ERROR;
}
