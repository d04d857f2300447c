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
static_assert(CHILD_ROOM == WALK_NAME_LIMIT + 2, "the volumes read ahead what this buffer holds");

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

constexpr std::uint64_t ONES = 0x0101010101010101u;
constexpr std::uint64_t HIGH_BITS = 0x80 * ONES;

// The word with its letters a-z upper-cased; no byte of it may have its high bit set. Then a
// byte's high bit is set by adding 0x80 - 'a' where it is at least 'a', and by adding
// 0x80 - 'z' - 1 where it is above 'z': where exactly one of the two is set lies a letter.
std::uint64_t upper_word(std::uint64_t word) {
    std::uint64_t letters =
        ((word + (0x80 - 'a') * ONES) ^ (word + (0x80 - 'z' - 1) * ONES)) & HIGH_BITS;
    return word ^ (letters >> 2);
}

// Upper-cases from i, the start of a character, sixteen and then eight bytes at a time while
// no byte can be part of a pair (none has its high bit set); returns where it stopped.
std::size_t upper_single_byte_words(unsigned char* p, std::size_t i, std::size_t length) {
    std::uint64_t words[2];
    while (length - i >= sizeof words) {
        std::memcpy(words, p + i, sizeof words);
        if ((words[0] | words[1]) & HIGH_BITS)
            break;
        words[0] = upper_word(words[0]);
        words[1] = upper_word(words[1]);
        std::memcpy(p + i, words, sizeof words);
        i += sizeof words;
    }
    if (length - i >= sizeof words[0]) {
        std::memcpy(words, p + i, sizeof words[0]);
        if (words[0] & HIGH_BITS)
            return i;
        words[0] = upper_word(words[0]);
        std::memcpy(p + i, words, sizeof words[0]);
        i += sizeof words[0];
    }
    return i;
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
    total_size += static_cast<std::uint64_t>(status.st_size);
    upper_path(path);
    clib::printf("%s\n", path);
}

char* upper_path(char* path) {
    auto* p = reinterpret_cast<unsigned char*>(path);
    std::size_t length = std::strlen(path);
    std::size_t i = upper_single_byte_words(p, 0, length);
    while (i < length) {
        if (clib::is_lead_byte(p[i])) {
            if (i + 1 == length)
                break;
            i += 2;
        } else {
            p[i] = static_cast<unsigned char>(clib::toupper(p[i]));
            ++i;
        }
        i = upper_single_byte_words(p, i, length);
    }
    return path;
}

} // namespace sizelist
