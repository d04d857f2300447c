#include <cstring>

#include "lister.h"
#include "platform/doscalls.h"
#include "platform/mbcs.h"

namespace sizelist {

namespace {

constexpr std::size_t WORK_BUFFER = 265;

int refuse(char* directory_part, char* pattern_part) {
    directory_part[0] = 0;
    pattern_part[0] = 0;
    return -1;
}

// The working buffer as "L:\" and the default drive's current directory. False when the
// directory can't be read (or is too long): listing the root in its place would be wrong.
bool read_current_dir(char* work, char letter) {
    work[0] = letter;
    work[1] = ':';
    work[2] = '\\';
    work[3] = 0;
    ULONG length = CCHMAXPATH;
    return DosQueryCurrentDir(0, work + 3, &length) == NO_ERROR;
}

// Writes the directory part: the text and, unless it is already closed, one backslash.
bool put_directory(char* directory_part, const char* text, bool closed) {
    std::size_t length = std::strlen(text);
    if (length + (closed ? 0 : 1) > PATH_CHARS)
        return false;
    std::memcpy(directory_part, text, length);
    if (!closed)
        directory_part[length++] = '\\';
    directory_part[length] = 0;
    return true;
}

// The current directory never ends in a separator, so only the root (nothing after "L:\")
// is closed already; a double-byte name ending in 0x5C still gets its separator.
bool take_current_dir(char* directory_part, const char* work) {
    return put_directory(directory_part, work, work[3] == 0);
}

bool default_drive_dir(char* directory_part) {
    ULONG drive = 0;
    ULONG drive_map = 0;
    DosQueryCurrentDisk(&drive, &drive_map);
    char work[WORK_BUFFER];
    return read_current_dir(work, static_cast<char>(drive + 64)) &&
           take_current_dir(directory_part, work);
}

// Reads the current directory of the spec's drive through the default drive, which is
// switched for the query and restored before returning.
bool spec_drive_dir(char* directory_part, const char* spec) {
    ULONG saved = 0;
    ULONG drive_map = 0;
    DosQueryCurrentDisk(&saved, &drive_map);
    // A lower-case letter names its drive too, as users of the command line expect.
    DosSetDefaultDisk(static_cast<ULONG>(clib::toupper(static_cast<unsigned char>(spec[0])) - 64));
    char work[WORK_BUFFER];
    bool ok = read_current_dir(work, spec[0]) && take_current_dir(directory_part, work);
    DosSetDefaultDisk(saved);
    return ok;
}

// Position of the last backslash that is a character of its own, or -1.
long last_backslash(const char* spec) {
    long last = -1;
    for (long i = 0; spec[i]; ++i) {
        auto byte = static_cast<unsigned char>(spec[i]);
        if (clib::is_lead_byte(byte)) {
            if (!spec[i + 1])
                break;
            ++i;
        } else if (byte == '\\') {
            last = i;
        }
    }
    return last;
}

bool is_plain_directory(const char* spec) {
    HDIR handle = HDIR_CREATE;
    ULONG count = 1;
    FILEFINDBUF3 match;
    APIRET rc =
        DosFindFirst(spec, &handle, FILE_DIRECTORY, &match, sizeof match, &count, FIL_STANDARD);
    DosFindClose(handle);
    return rc == NO_ERROR && match.attrFile == FILE_DIRECTORY;
}

void split(char* directory_part, char* pattern_part, const char* spec, long backslash) {
    auto directory_length = static_cast<std::size_t>(backslash + 1);
    std::memcpy(directory_part, spec, directory_length);
    directory_part[directory_length] = 0;
    std::strcpy(pattern_part, spec + directory_length);
}

} // namespace

int resolve_spec(char* directory_part, char* pattern_part, char* spec) {
    if (!spec || !*spec) {
        if (!default_drive_dir(directory_part))
            return refuse(directory_part, pattern_part);
        std::strcpy(pattern_part, "*.*");
        return 0;
    }
    if (std::strlen(spec) > PATH_CHARS)
        return refuse(directory_part, pattern_part);

    clib::mb_upper(spec);

    if (spec[1] == ':' && spec[2] != '\\') {
        if (!spec_drive_dir(directory_part, spec))
            return refuse(directory_part, pattern_part);
        if (spec[2] == 0) {
            std::strcpy(pattern_part, "*.*");
            return 0;
        }
        // A relative path after the drive is split at its last backslash as well, so that the
        // matches are reported under the directory they are in.
        const char* relative = spec + 2;
        long backslash = last_backslash(relative);
        std::size_t length = std::strlen(directory_part);
        auto directory_length = static_cast<std::size_t>(backslash + 1);
        if (length + directory_length > PATH_CHARS)
            return refuse(directory_part, pattern_part);
        std::memcpy(directory_part + length, relative, directory_length);
        directory_part[length + directory_length] = 0;
        std::strcpy(pattern_part, relative + directory_length);
        return 0;
    }

    bool bare = !std::strchr(spec, ':') && !clib::mb_find_char(spec, '\\');
    long backslash = bare ? -1 : last_backslash(spec);
    // A spec with a colon elsewhere and no backslash (a lone colon, AB:C) is taken as a bare
    // name too: the host may hold such a name.
    if (backslash < 0 || (backslash == 0 && spec[1] != ':')) {
        if (!default_drive_dir(directory_part))
            return refuse(directory_part, pattern_part);
        std::strcpy(pattern_part, spec + backslash + 1);
        return 0;
    }

    const char* final_component = spec + backslash + 1;
    if (std::strchr(final_component, '?') || std::strchr(final_component, '*')) {
        split(directory_part, pattern_part, spec, backslash);
        return 0;
    }
    if (is_plain_directory(spec)) {
        if (!put_directory(directory_part, spec, *final_component == 0))
            return refuse(directory_part, pattern_part);
        std::strcpy(pattern_part, "*.*");
        return 0;
    }
    split(directory_part, pattern_part, spec, backslash);
    return 0;
}

} // namespace sizelist
