/*
 * Turns the raw records of an SMB directory into the entries a search reports. A source is started
 * either as a listing on a connection or as a walk read ahead; next_record hides which of the two
 * it is, and end_source closes either. advance pulls records through it, filters them and leaves
 * the hit in the search's last entry, which begin_walk_source later consults to tell whether a new
 * directory lies below a walk already open. Errors stay in the source until the records run out,
 * and are reported then.
 */
#include "platform/smb/smb_search.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/diagnostics.h"
#include "platform/name_match.h"

namespace {

// Works from the path already stored in the source, so that next_record can call it again for the
// same directory. It leaves received alone: only begin_source clears it, which limits the repeat
// to one. With no connection to be had, the source starts out ended, with the error set.
void begin_listing(SmbVolume& volume, SmbVolume::Source* source) {
    source->used = source->next = 0;
    source->error = 0;
    source->ended = false;
    source->connection = volume.connection_for_listing(&source->generation, &source->error);
    if (!source->connection) {
        source->ended = true;
        return;
    }
    source->listing = source->connection->begin(source->path, source->path_length);
}

} // namespace

void begin_source(SmbVolume& volume, SmbVolume::Source* source, const char* path,
                  std::size_t length) {
    source->received = false;
    source->path_length = length < sizeof source->path ? length : sizeof source->path - 1;
    std::memcpy(source->path, path, source->path_length);
    source->path[source->path_length] = 0;
    begin_listing(volume, source);
}

namespace {

// Whether the drive path is that of the entry the walk yielded last.
bool names_last_of(const SmbVolume::Search* walk, const char* path, std::size_t length) {
    // With the walk in "DIR" and its last entry "SUB", the path must have 3 + 1 + 3 = 7 bytes and
    // read "DIR\SUB". At the root head is 0, no separator is counted, and the path must equal the
    // name.
    const SmbVolume::Source& source = walk->source;
    std::size_t head = source.path_length;
    std::size_t name = walk->last.cchName;
    return length == head + (head > 0) + name && std::memcmp(path, source.path, head) == 0 &&
           (head == 0 || path[head] == '\\') &&
           std::memcmp(path + length - name, walk->last.achName, name) == 0;
}

// The next entry of a walk read ahead, as a connection gives its record.
bool next_read_ahead(SmbVolume& volume, SmbVolume::Source* source, const smb::Record** record) {
    ReadAhead& read_ahead = volume.walks();
    const ListedEntry* entry;
    if (source->ended || !read_ahead.next(source->walk, &entry)) {
        if (!source->ended)
            source->error = read_ahead.failure(source->walk);
        source->ended = true;
        return false;
    }
    // The entry is rebuilt as a record in the source's own buffer, so it holds only until the next
    // call. The directory flag, kept apart in the entry, goes back into the attributes, and the
    // name is copied with its NUL.
    auto* out = reinterpret_cast<smb::Record*>(source->buffer);
    out->size = entry->size;
    out->attributes = entry->attributes | (entry->is_directory ? FILE_DIRECTORY : 0);
    out->name_length = entry->length;
    std::memcpy(out->name, entry->name, entry->length + 1u);
    *record = out;
    return true;
}

} // namespace

void begin_walk_source(SmbVolume& volume, SmbVolume::Source* source, const char* path,
                       std::size_t length) {
    source->used = source->next = 0;
    source->error = 0;
    source->ended = false;
    ReadAhead& read_ahead = volume.walks();
    const SmbVolume::Search* outer = volume.innermost_search();
    if (outer && outer->source.walk && (outer->last.attrFile & FILE_DIRECTORY) &&
        names_last_of(outer, path, length)) {
        // Continuing the outer walk is possible only for the directory it yielded last; any other
        // path starts a walk of its own from the root.
        source->walk = read_ahead.open_child(outer->source.walk, &source->error);
    } else if (length < sizeof source->path) {
        // Its path as the lister has it: the drive's letter, a colon and a backslash before it.
        source->walk = read_ahead.open_root(path, length > 0 ? 3 + length : 2);
        if (!source->walk)
            source->error = length < 256 ? ENOMEM : ENAMETOOLONG;
    } else {
        source->error = ENAMETOOLONG;
    }
    if (!source->walk) {
        source->ended = true;
        return;
    }
    source->path_length = length;
    std::memcpy(source->path, path, length);
    source->path[length] = 0;
}

bool next_record(SmbVolume& volume, SmbVolume::Source* source, const smb::Record** record) {
    if (source->walk)
        return next_read_ahead(volume, source, record);
    // Loops because a batch may hold no records without being the last. A last batch may also
    // carry records: ended is looked at only when those have been used up.
    while (source->next == source->used) {
        if (source->ended)
            return false;
        smb::Batch batch;
        if (volume.current(source->generation)) {
            batch =
                source->connection->read(source->listing, source->buffer, sizeof source->buffer);
        } else {
            // A connection that was replaced took its listings with it.
            batch.ended = true;
            batch.error = ECONNRESET;
        }
        // Setting received before the new start makes this a single retry: a second ECONNRESET
        // falls through and ends the listing. Once records have been given out there is no retry,
        // as a fresh listing would repeat them.
        if (batch.ended && batch.error == ECONNRESET && !source->received) {
            // Slower, never shorter: nothing of the listing had come, so it is asked again.
            source->received = true;
            begin_listing(volume, source);
            continue;
        }
        if (batch.ended && batch.error != 0)
            volume.listing_failed(source->generation, batch.error);
        source->received = true;
        source->used = batch.bytes;
        source->next = 0;
        source->ended = batch.ended;
        source->error = batch.error;
    }
    *record = reinterpret_cast<const smb::Record*>(source->buffer + source->next);
    // Steps over the padding too: a 5-byte name takes 14 + 5 + 1 = 20 bytes, rounded up to 24. The
    // record points into the buffer, which the next batch overwrites.
    source->next += smb::record_size(**record);
    return true;
}

// May be called on a source that has already ended, and then does nothing more to the connection,
// since an ended listing's id is no longer valid. The source's error is kept for callers that look
// at it afterwards.
void end_source(SmbVolume& volume, SmbVolume::Source* source) {
    if (source->walk) {
        volume.walks().close(source->walk);
        source->walk = nullptr;
        source->ended = true;
        return;
    }
    if (!source->ended && source->connection && volume.current(source->generation))
        source->connection->abandon(source->listing);
    source->ended = true;
}

// Builds the path from the drive's root with single backslashes and no leading or closing one:
// "\DIR\.\SUB\..\*.TXT" becomes "DIR\*.TXT", and the root is "". When it returns false, path has
// no closing NUL and path_length is not set.
bool drive_path(const char* text, std::size_t length, char* path, std::size_t size,
                std::size_t* path_length) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < length;) {
        while (i < length && is_separator(text[i]))
            ++i;
        std::size_t start = i;
        while (i < length && !is_separator(text[i]))
            ++i;
        std::string_view component(text + start, i - start);
        if (component.empty() || component == ".")
            continue;
        if (component == "..") {
            // Drops the last component, then the backslash before it: from "DIR\SUB" used goes
            // from 7 to 4 and then to 3. At the root nothing is left to drop, so ".." stays there.
            while (used > 0 && path[used - 1] != '\\')
                --used;
            if (used > 0)
                --used;
            continue;
        }
        if (used + (used > 0) + component.size() >= size)
            return false;
        if (used > 0)
            path[used++] = '\\';
        std::memcpy(path + used, component.data(), component.size());
        used += component.size();
    }
    path[used] = 0;
    *path_length = used;
    return true;
}

namespace {

// The search's directory as the lister spells it: its directory part without the closing
// separator.
std::string_view directory_of(const SmbVolume::Search* search) {
    std::size_t length = search->prefix_length;
    if (length > 0 && is_separator(search->prefix[length - 1]))
        --length;
    return {search->prefix, length};
}

// Whether the directory the search yielded last holds an entry the lister would list.
bool holds_listed_entries(SmbVolume& volume, const SmbVolume::Search* search) {
    // The joined path may hold a doubled separator, which drive_path removes. Doubt counts as yes:
    // a path that does not fit or a listing that fails gives true, so the directory is still
    // reported. Names that start with '.' do not count.
    char path[CCHMAXPATH + REPORTED_NAME_LIMIT + 2];
    std::size_t length;
    std::size_t head = search->prefix_length;
    char joined[CCHMAXPATH + REPORTED_NAME_LIMIT + 2];
    std::memcpy(joined, search->prefix, head);
    joined[head] = '\\';
    std::memcpy(joined + head + 1, search->last.achName, search->last.cchName);
    if (!drive_path(joined, head + 1 + search->last.cchName, path, sizeof path, &length))
        return true;
    auto source = std::make_unique<SmbVolume::Source>();
    begin_source(volume, source.get(), path, length);
    const smb::Record* record;
    bool holds = false;
    while (!holds && next_record(volume, source.get(), &record))
        holds = record->name[0] != '.';
    end_source(volume, source.get());
    return holds || source->error != 0;
}

// As the host volume says them: an entry the lister passes over for the path limit, and a
// directory whose path leaves no room for a listing of it. The lister's paths hold the drive
// prefix too, which the volume's specs lack.
void say_if_out_of_reach(SmbVolume& volume, const SmbVolume::Search* search) {
    const FILEFINDBUF3& last = search->last;
    if (last.achName[0] == '.')
        return;
    std::size_t head_length = clib::report_prefix().size() + search->prefix_length;
    std::size_t length = head_length + last.cchName;
    std::string_view head(search->prefix, search->prefix_length);
    std::string_view name(last.achName, last.cchName);
    if (search->below_match ? !walk_reaches(head_length - 1, last.cchName) : length > PATH_CHARS) {
        clib::report_too_long(head, name);
        return;
    }
    // The listing comes last in the condition because it costs exchanges with the server; it is
    // asked for only when the entry is a directory with too long a path.
    if ((last.attrFile & FILE_DIRECTORY) && length >= LISTABLE_PATH_LIMIT &&
        holds_listed_entries(volume, search))
        clib::report_unlistable(head, name);
}

bool holds_separator(const char* name, std::size_t length) {
    return std::memchr(name, '\\', length) || std::memchr(name, '/', length);
}

} // namespace

bool advance(SmbVolume& volume, SmbVolume::Search* search) {
    const smb::Record* record;
    std::size_t prefix = search->name_prefix_length;
    while (next_record(volume, &search->source, &record)) {
        search->records_seen = true;
        std::size_t length = record->name_length;
        // Names starting with '.' are passed over when the search puts a prefix before each name.
        // The pattern is matched against the server's name alone, without that prefix.
        if ((prefix && record->name[0] == '.') ||
            (!search->every_name && !pattern_matches(search->pattern, record->name)))
            continue;
        // Such a name would be split into components when used in a path. The listing goes on
        // without it, and EIO is kept to be reported at the end.
        if (holds_separator(record->name, length)) {
            if (search->failure == 0)
                search->failure = EIO;
            continue;
        }
        if (prefix + length > REPORTED_NAME_LIMIT) {
            if (record->name[0] != '.')
                clib::report_too_long(std::string_view(search->prefix, search->prefix_length),
                                      std::string_view(record->name, length));
            continue;
        }
        ULONG attributes = record->attributes & FILE_ALL_ATTRIBUTES;
        if (!mask_admits(search->mask, attributes))
            continue;
        FILEFINDBUF3& last = search->last;
        last.oNextEntryOffset = 0;
        last.cbFile = (attributes & FILE_DIRECTORY) ? 0 : record->size;
        last.attrFile = attributes;
        last.cchName = static_cast<unsigned char>(prefix + length);
        // Only the part after the prefix is written, so the prefix must already stand in achName.
        // The NUL is copied along.
        std::memcpy(last.achName + prefix, record->name, length + 1);
        say_if_out_of_reach(volume, search);
        return true;
    }
    // The listing's own error takes precedence over a name that was passed over. records_seen is
    // set before the filters, so a listing cut short is reported even if none of its records
    // matched.
    int error = search->source.error != 0 ? search->source.error : search->failure;
    if (error != 0 && search->records_seen)
        clib::report_unreadable(directory_of(search), error);
    return false;
}
