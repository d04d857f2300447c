// Turning the directory part of an OS/2 path into an open host directory. Names are the
// host's bytes; a component is found by its exact spelling first, then ignoring the case of
// a-z. Every component before the last is resolved as the kernel resolves a path, links
// followed; the last is opened with the caller's flags.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>

#include "platform/volume.h"

inline constexpr std::size_t NAME_LIMIT = 255;

// A walk's own opens below a match never follow a link, so that every walk ends inside its
// tree: O_NOFOLLOW with O_DIRECTORY refuses a link as not a directory.
inline constexpr int PATH_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The directories a spec spells are reached as its user reaches them in a shell: a link on
// the way, the directory part's last component included, is followed.
inline constexpr int SPEC_PATH_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;
inline constexpr int SPEC_LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Directory lookups one search may cost while components are tried joined in different ways.
inline constexpr int LOOKUP_BUDGET = 1024;

// Whether text[from, length) holds nothing but separators.
bool only_separators(const char* text, std::size_t from, std::size_t length);

// Bytes of the path that are its directory part when no caller says: through the last
// separator that is a character of its own in code page 932, else through a drive prefix.
std::size_t scanned_directory_length(const char* path, std::size_t length);

// Index of the last separator byte in text[0, length), whatever comes before it, or -1.
long last_separator_byte(const char* text, std::size_t length);

// The host spelling of an entry of the directory whose name equals name but for the case of
// a-z, into spelling (NAME_LIMIT + 1 bytes); when want_directory, only a directory or a link
// to one.
bool find_spelling(int directory, const char* name, bool want_directory, char* spelling);

// The directory that a path's ".." can't climb above: a drive's root, by its identity. The
// host's own root needs none, the kernel's ".." stopping there.
struct PathFloor {
    dev_t device;
    ino_t inode;
};

// Whether the component is "..".
bool is_dot_dot(const char* name, std::size_t length);

// Whether the directory is the floor.
bool at_floor(int directory, const PathFloor& floor);

// Opens the directory that the first length bytes of text name below base, component by
// component: the last with flags, those before it following links. A ".." component that
// would climb from the floor, when one is given, stays there.
// Empty components are skipped, and text of separators alone names base itself. A component
// that isn't a directory is tried again joined to the next through the separator, and then
// with the backslashes that come before it in its run of separators but the first, so that a
// host name holding a backslash anywhere, or a double-byte character ending in 0x5C, is
// reached. Each lookup spends one of the budget, so that no path costs more than the budget's
// worth. -1 when a component can't be opened.
int open_by_components(int base, const char* text, std::size_t length, int flags, int* budget,
                       const PathFloor* floor = nullptr);

// As open_by_components, but in one system call when every component has the exact spelling
// given, the common case, which open_by_components would find first (with a floor, only when
// the path holds no "..").
int open_directory(int base, const char* text, std::size_t length, int flags, int* budget,
                   const PathFloor* floor = nullptr);

// As open_directory below the host's root.
int open_from_root(const char* text, std::size_t length, int flags, int* budget);
