// DOS attributes as file servers for DOS and OS/2 clients keep them on Linux: in the
// extended attribute user.DOSATTRIB of each file and directory.
#pragma once

#include <cstddef>

#include "platform/doscalls.h"

// The bits the extended attribute can give. FILE_DIRECTORY always comes from the entry's
// type, since a stale or forged value must not turn a file into a directory.
inline constexpr ULONG DOS_ATTRIBUTE_BITS =
    FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED;

// Parses a user.DOSATTRIB value of length bytes. True with *attributes set to the value's
// bits among DOS_ATTRIBUTE_BITS; false, *attributes untouched, when the value does not parse
// or says its attributes are not valid.
//
// The value opens with an ASCII string, "0x" and hex digits, or empty, ending in a NUL.
// When nothing follows the NUL, the string's number is the attributes; older servers write
// that string without its NUL, which is taken the same way. Otherwise the string is
// followed, at the next even offset, by a 16-bit version and a 16-bit level equal to it, then, at
// the next multiple of 4, the version's record, all little-endian: version 1 holds the attributes
// first, version 2 after a 32-bit flags word, versions 3 to 5 after a 32-bit word of valid
// flags whose bit 0x1 must be set. Only the bytes up to the attributes need be present.
bool parse_dos_attrib(const unsigned char* value, std::size_t length, ULONG* attributes);

// Reads and parses user.DOSATTRIB of the entry called name (one component) in the open
// directory, which may be an O_PATH descriptor or AT_FDCWD; a link is never followed.
// False, *attributes untouched, when the entry has no such value, the file system keeps
// none, the value is longer than any the format makes, or it does not parse.
bool read_dos_attrib(int directory, const char* name, ULONG* attributes);
