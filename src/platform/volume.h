// The file system behind the Control Program calls: drives, current directories and searches.
// The calls validate their arguments and hand the rest to the active volume.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/doscalls.h"

// A search spec whose caller does not say where its directory part ends: it ends after the
// last backslash that is a character of its own, as a spec is split.
inline constexpr std::size_t DIRECTORY_BY_SCAN = static_cast<std::size_t>(-1);

// Either byte separates a path's components on every volume: '\\' as on OS/2, '/' as a Unix
// shell writes paths.
inline bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// A directory is listed only by a path shorter than this, so that the path, a backslash and
// "*.*" still fit the path limit.
inline constexpr std::size_t LISTABLE_PATH_LIMIT = 256;
// A walked directory's child buffer holds its path, a backslash and a name of at most this many
// bytes (the lister's rule, which the volumes follow to read ahead only what it will enter).
inline constexpr std::size_t WALK_NAME_LIMIT = 254;

// Whether a walk lists the entry of this name in a directory whose path has parent_length
// bytes: the name fits the child buffer and the path the path limit.
inline bool walk_reaches(std::size_t parent_length, std::size_t name_length) {
    return name_length <= WALK_NAME_LIMIT && parent_length + 1 + name_length <= PATH_CHARS;
}

// Whether a walk lists the subdirectory of this name: it reaches it, and its path leaves room
// for a listing of it.
inline bool walk_lists_directory(std::size_t parent_length, std::size_t name_length) {
    return walk_reaches(parent_length, name_length) &&
           parent_length + 1 + name_length < LISTABLE_PATH_LIMIT;
}

// Whether the lister enters a subdirectory that it lists: one that is no dot-name and that a
// walk lists. What the volumes read ahead.
inline bool walk_enters(const char* name, std::size_t name_length, std::size_t parent_length) {
    return name[0] != '.' && walk_lists_directory(parent_length, name_length);
}

// What query_current_dir gives for a drive whose current directory is its root: nothing, in a
// buffer of *length bytes.
inline APIRET current_dir_at_root(char* buffer, ULONG* length) {
    if (*length < 1) {
        *length = 1;
        return ERROR_BUFFER_OVERFLOW;
    }
    buffer[0] = 0;
    return NO_ERROR;
}

// The match's fields and its name, without the unused rest of the name buffer.
inline void copy_match(FILEFINDBUF3* to, const FILEFINDBUF3& from) {
    std::memcpy(to, &from, offsetof(FILEFINDBUF3, achName) + from.cchName + 1u);
}

class Volume {
  public:
    virtual ~Volume() = default;

    // Number of the default drive (1 = A) and the map of drives present (bit 0 = A).
    virtual void query_current_disk(ULONG* drive, ULONG* drive_map) = 0;
    // Makes the drive the default; a number naming no drive changes nothing.
    virtual APIRET set_default_disk(ULONG drive) = 0;
    // Current directory of the drive (0 = default) without drive and leading backslash.
    // When it does not fit in *length bytes, writes nothing, sets *length to the size needed
    // and returns ERROR_BUFFER_OVERFLOW.
    virtual APIRET query_current_dir(ULONG drive, char* buffer, ULONG* length) = 0;
    // Starts a search; on NO_ERROR the first match is in *match and *handle is open.
    // On failure *handle is left as it was. The first directory_length bytes of the spec are
    // the directory searched (DIRECTORY_BY_SCAN: where a scan puts it); every match is
    // reported under the name that follows them.
    virtual APIRET find_first(const char* spec, std::size_t directory_length, ULONG mask,
                              FILEFINDBUF3* match, HDIR* handle) = 0;
    APIRET find_first(const char* spec, ULONG mask, FILEFINDBUF3* match, HDIR* handle) {
        return find_first(spec, DIRECTORY_BY_SCAN, mask, match, handle);
    }
    // Next match, or ERROR_NO_MORE_FILES at the end.
    virtual APIRET find_next(HDIR handle, FILEFINDBUF3* match) = 0;
    // Ends a search; harmless on HDIR_CREATE or a handle already closed.
    virtual APIRET find_close(HDIR handle) = 0;
};

// The volume the calls use. Null until one is set; the calls then fail.
Volume* active_volume();
void set_active_volume(Volume* volume);

// DosFindFirst for a caller that knows where the spec's directory part ends.
APIRET find_first_in(const char* spec, std::size_t directory_length, HDIR* phdir, ULONG mask,
                     FILEFINDBUF3* match, ULONG* count);
