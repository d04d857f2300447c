#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lister.h"
#include "platform/diagnostics.h"
#include "platform/file_services.h"
#include "platform/output.h"

namespace sizelist {

unsigned __int128 total_size = 0;

namespace {

// The default spec: the current directory and "*.*". Null when the directory can't be read
// or its path is too long for the spec to fit. Only the root ("C:\\") ends in a separator
// of its own: a last byte 0x5C elsewhere is the second byte of a double-byte character, or
// part of a host name, and the separator still goes after it.
char* make_default_spec(char* directory_part) {
    if (!clib::getcwd(directory_part, 256) || !std::memchr(directory_part, 0, 256))
        return nullptr;
    std::size_t length = std::strlen(directory_part);
    std::strcpy(directory_part + length, length == 3 ? "*.*" : "\\*.*");
    std::size_t size = std::strlen(directory_part) + 1;
    auto* spec = static_cast<char*>(std::malloc(size));
    if (!spec) {
        errno = ENOMEM;
        return nullptr;
    }
    return static_cast<char*>(std::memcpy(spec, directory_part, size));
}

// The total line. Past what a long holds, the total is written out from its own digits.
void print_total() {
    if (total_size <= LONG_MAX) {
        clib::printf("Total File Size : %ld\n", static_cast<long>(total_size));
        return;
    }
    char digits[40]; // 2^128 has 39 digits
    char* first = digits + sizeof digits;
    *--first = 0;
    for (unsigned __int128 rest = total_size; rest != 0; rest /= 10)
        *--first = static_cast<char>('0' + static_cast<int>(rest % 10));
    clib::printf("Total File Size : %s\n", first);
}

// Joins two strings into the search buffer; false when the result would pass the path limit.
bool join(char* search_buffer, const char* head, const char* tail) {
    std::size_t head_length = std::strlen(head);
    std::size_t tail_length = std::strlen(tail);
    if (head_length + tail_length > PATH_CHARS)
        return false;
    std::memcpy(search_buffer, head, head_length);
    std::memcpy(search_buffer + head_length, tail, tail_length + 1);
    return true;
}

// A spec that can't be searched is refused, and says so: a total without it would look
// complete. The reason is the path limit unless reading the current directory failed first.
void refuse(const char* spec, int error = ENAMETOOLONG, const char* tail = "") {
    clib::report_inaccessible(spec, tail, error);
}

// Searches the directory part for the pattern part and visits every match.
void list_matches(char* directory_part, char* search_buffer, const char* pattern_part) {
    std::size_t length = std::strlen(directory_part);
    if (length == 0 || directory_part[length - 1] != '\\') {
        if (length + 1 > PATH_CHARS) {
            refuse(directory_part);
            return;
        }
        directory_part[length] = '\\';
        directory_part[length + 1] = 0;
    }
    if (!join(search_buffer, directory_part, pattern_part)) {
        refuse(directory_part, ENAMETOOLONG, pattern_part);
        return;
    }
    clib::find_record match;
    match.directory_length = std::strlen(directory_part);
    if (clib::search_first(search_buffer, FILE_DIRECTORY, &match) != 0)
        return;
    do {
        if (match.name[0] == '.')
            continue;
        if (join(search_buffer, directory_part, match.name))
            visit_path(search_buffer);
    } while (clib::search_next(&match) == 0);
    clib::search_close(&match);
}

void list_spec(char* directory_part, char* search_buffer, char* pattern_part, char* spec) {
    errno = ENAMETOOLONG;
    if (resolve_spec(directory_part, pattern_part, spec) != 0) {
        refuse(spec, errno);
        return;
    }
    list_matches(directory_part, search_buffer, pattern_part);
}

// The default spec is split where it was joined, before "*.*". Read back as code page 932, a
// current directory whose name ends in a lead byte, as many UTF-8 names do, would swallow
// the backslash after it and yield the entries of its parent.
void list_default_spec(char* directory_part, char* search_buffer, char* pattern_part,
                       const char* spec) {
    std::size_t directory_length = std::strlen(spec) - 3;
    std::memcpy(directory_part, spec, directory_length);
    directory_part[directory_length] = 0;
    std::strcpy(pattern_part, spec + directory_length);
    list_matches(directory_part, search_buffer, pattern_part);
}

// A run whose output was lost must not look like a success.
int finish_output() {
    int error = clib::stdout_flush();
    if (error == 0)
        return 0;
    clib::error_line({"cannot write standard output: ", std::strerror(error)});
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    char directory_part[CCHMAXPATH];
    char search_buffer[CCHMAXPATH];
    char pattern_part[CCHMAXPATH];

    if (argc <= 1) {
        errno = ENAMETOOLONG;
        if (char* spec = make_default_spec(directory_part)) {
            list_default_spec(directory_part, search_buffer, pattern_part, spec);
            std::free(spec);
        } else {
            refuse(".", errno);
        }
    }
    for (int i = 1; i < argc; ++i)
        list_spec(directory_part, search_buffer, pattern_part, argv[i]);
    print_total();
    return finish_output();
}

} // namespace sizelist
