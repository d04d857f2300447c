#include "platform/host/host_arguments.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/doscalls.h"
#include "platform/mbcs.h"

namespace {

// "." or "..", the whole argument or its last component after a '/'.
bool ends_in_dot_name(const char* argument, std::size_t length) {
    std::size_t dots = 0;
    while (dots < length && dots < 3 && argument[length - 1 - dots] == '.')
        ++dots;
    return (dots == 1 || dots == 2) && (length == dots || argument[length - 1 - dots] == '/');
}

// Whether the argument names a directory by its form: a dot name, or a closing '/' after
// anything but slashes (a lone "/" is the root, which the lister takes as it is).
bool names_directory(const char* argument, std::size_t length) {
    if (ends_in_dot_name(argument, length))
        return true;
    if (length == 0 || argument[length - 1] != '/')
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (argument[i] != '/')
            return true;
    return false;
}

// A relative argument written with '/': not from the root, and no drive letter.
bool is_relative_path(const char* argument, std::size_t length) {
    return length && argument[0] != '/' && !(length >= 2 && argument[1] == ':') &&
           std::memchr(argument, '/', length);
}

const char USAGE[] =
    "Usage: sizelist [spec ...]\n"
    "Lists every file each spec matches, and every file below each directory it matches,\n"
    "as an upper-cased path (a full one for an absolute spec or none, a relative one for a\n"
    "relative spec), then the sum of their sizes. Without a spec: the current directory.\n"
    "A spec is a directory or file path, written with / or \\, whose last component may hold\n"
    "the wildcards * and ?; a leading / is the root of drive C:. Quote every spec that holds\n"
    "\\, * or ?, so that the shell leaves it alone.\n"
    "Links in a spec's path are followed; below a match no link is.\n"
    "The host's root is drive C:, the working directory its current directory.\n"
    "SIZELIST_DRIVE_D to SIZELIST_DRIVE_Z map drives D: to Z:, each to an absolute directory\n"
    "as its root, which a spec's .. never climbs above, or to smb://HOST[:PORT]/SHARE[/PATH].\n"
    "Every other drive's current directory is its root. A value that can't be used is said\n"
    "and nothing is listed; a spec on a drive that isn't mapped names nothing.\n"
    "An SMB drive logs in as the file SIZELIST_SMB_AUTH names says (username = ...,\n"
    "password = ...; one others may read is refused), else as a guest or by Kerberos ticket.\n"
    "What can't be listed (a spec naming nothing, an unreadable directory, a path past\n"
    "259 bytes) is said on standard error, and the exit status is then 1; else 0.\n"
    "Example: sizelist 'src/*.cpp' docs\n"
    "         SIZELIST_DRIVE_D=/srv/data sizelist 'D:\\*.TXT'\n"
    "More: man sizelist\n";

const char VERSION_LINE[] = "sizelist " SIZELIST_VERSION "\n";
const char WITH_SMB[] = "SMB drives: built in\n";
const char WITHOUT_SMB[] = "SMB drives: not built in\n";

} // namespace

bool host_spec(const char* argument, std::size_t length, char* spec, std::size_t capacity) {
    if (capacity == 0)
        return false;
    std::size_t out = 0;
    auto put = [&](char byte) {
        if (out + 1 >= capacity)
            return false;
        spec[out++] = byte;
        return true;
    };
    bool fits = true;
    if (length && argument[0] == '/')
        fits = put('C') && put(':');
    bool closing = names_directory(argument, length);
    // A closing run of '/' is left to the closing "\*.*".
    std::size_t end = length;
    while (closing && end > 0 && argument[end - 1] == '/')
        --end;
    for (std::size_t i = 0; fits && i < end; ++i) {
        if (argument[i] != '/')
            fits = put(argument[i]);
        else if (i == 0 || argument[i - 1] != '/')
            fits = put('\\');
    }
    if (fits && closing)
        fits = put('\\') && put('*') && put('.') && put('*');
    // put keeps room for the terminator, which the lister's reading of the spec needs.
    spec[out] = 0;
    if (fits && is_relative_path(argument, length) && !clib::mb_find_char(spec, '\\')) {
        fits = out + 2 < capacity;
        if (fits) {
            std::memmove(spec + 2, spec, out);
            spec[0] = '.';
            spec[1] = '\\';
            out += 2;
        }
    }
    spec[fits ? out : 0] = 0;
    return fits;
}

char** host_specs(int argc, char** argv) {
    auto count = static_cast<std::size_t>(argc > 0 ? argc : 0);
    std::size_t size = (count + 1) * sizeof(char*);
    for (std::size_t i = 1; i < count; ++i)
        size += strnlen(argv[i], CCHMAXPATH) + HOST_SPEC_GROWTH + 1;
    auto specs = static_cast<char**>(std::malloc(size));
    if (!specs)
        return nullptr;
    char* text = reinterpret_cast<char*>(specs + count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t length = strnlen(argv[i], CCHMAXPATH);
        if (i == 0 || length > PATH_CHARS) {
            specs[i] = argv[i];
            continue;
        }
        std::size_t capacity = length + HOST_SPEC_GROWTH + 1;
        host_spec(argv[i], length, text, capacity);
        specs[i] = text;
        text += capacity;
    }
    specs[count] = nullptr;
    return specs;
}

HostRequest host_request(int argc, char** argv) {
    if (argc != 2)
        return HostRequest::list;
    if (std::strcmp(argv[1], "--help") == 0)
        return HostRequest::help;
    if (std::strcmp(argv[1], "--version") == 0)
        return HostRequest::version;
    return HostRequest::list;
}

int answer_request(HostRequest request, bool smb_drives) {
    if (request == HostRequest::help) {
        std::fputs(USAGE, stdout);
    } else {
        std::fputs(VERSION_LINE, stdout);
        std::fputs(smb_drives ? WITH_SMB : WITHOUT_SMB, stdout);
    }
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return 0;
    std::fprintf(stderr, "sizelist: cannot write standard output: %s\n", std::strerror(errno));
    return 1;
}
