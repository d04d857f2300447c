#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lister.h"
#include "platform/file_services.h"
#include "platform/mbcs.h"
#include "platform/output.h"

namespace sizelist {

namespace {

constexpr std::size_t CHILD_ROOM = 256;

void visit_directory(const char* path, std::size_t path_length) {
    std::size_t capacity = path_length + CHILD_ROOM;
    auto* child = static_cast<char*>(std::malloc(capacity));
    if (!child)
        return;
    clib::DIR* listing = clib::opendir(path);
    if (!listing) {
        std::free(child);
        return;
    }
    while (clib::dirent* entry = clib::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        // A child path past the buffer or the path limit is refused: its entry is skipped.
        std::size_t child_length = path_length + 1 + std::strlen(entry->d_name);
        if (child_length >= capacity || child_length > PATH_CHARS)
            continue;
        clib::sprintf(child, "%s\\%s", path, entry->d_name);
        visit_path(child);
    }
    clib::closedir(listing);
    std::free(child);
}

} // namespace

void visit_path(char* path) {
    struct clib::stat status;
    if (clib::stat(path, &status) != 0)
        return;
    if (status.st_mode & clib::S_IFDIR) {
        visit_directory(path, std::strlen(path));
        return;
    }
    total_size += status.st_size;
    upper_path(path);
    clib::printf("%s\n", path);
}

char* upper_path(char* path) {
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH_BITS = 0x80 * ONES;
    auto* p = reinterpret_cast<unsigned char*>(path);
    std::size_t length = std::strlen(path);
    std::size_t i = 0;
    while (i < length) {
        // Eight single-byte characters at a time while no byte can be part of a pair: a
        // byte's high bit is set where it is at least 'a', and where it is above 'z'.
        std::uint64_t word;
        if (i + 8 <= length && (std::memcpy(&word, p + i, 8), (word & HIGH_BITS) == 0)) {
            std::uint64_t letters =
                ((word + (0x80 - 'a') * ONES) ^ (word + (0x80 - 'z' - 1) * ONES)) & HIGH_BITS;
            word ^= letters >> 2;
            std::memcpy(p + i, &word, 8);
            i += 8;
            continue;
        }
        if (clib::is_lead_byte(p[i])) {
            if (i + 1 == length)
                break;
            i += 2;
            continue;
        }
        p[i] = static_cast<unsigned char>(clib::toupper(p[i]));
        ++i;
    }
    return path;
}

} // namespace sizelist
