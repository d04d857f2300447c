#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
        std::size_t child_length = path_length + 1 + entry->d_namlen;
        if (child_length >= capacity || child_length > PATH_CHARS)
            continue;
        // The directory's path, a backslash and the name, from the lengths known: the path is
        // written again for each entry, since a file's line upper-cases it in the buffer.
        std::memcpy(child, path, path_length);
        child[path_length] = '\\';
        std::memcpy(child + path_length + 1, entry->d_name, entry->d_namlen + 1);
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

#if defined(__SSE2__)
// As upper_single_byte_words, sixteen bytes at a time, and the last bytes of a run that
// reaches the end with one more block over the run's last sixteen: a letter upper-cased twice
// is upper-cased once, and no byte of the run is a pair's second byte. Adding 0x80 - 'a' takes
// a-z, and only them, to the signed bytes below -102.
std::size_t upper_single_byte_blocks(unsigned char* p, std::size_t i, std::size_t length) {
    constexpr std::size_t BLOCK = 16;
    const __m128i to_letters = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m128i past_z = _mm_set1_epi8(static_cast<char>(0x80 - 'a' + 'z' + 1 - 0x100));
    const __m128i case_bit = _mm_set1_epi8(0x20);
    auto upper_block = [&](std::size_t at) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        if (_mm_movemask_epi8(block) != 0)
            return false;
        __m128i letters = _mm_cmplt_epi8(_mm_add_epi8(block, to_letters), past_z);
        block = _mm_xor_si128(block, _mm_and_si128(letters, case_bit));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + at), block);
        return true;
    };
    std::size_t start = i;
    while (length - i >= BLOCK && upper_block(i))
        i += BLOCK;
    if (i < length && length - i < BLOCK && length - start >= BLOCK && upper_block(length - BLOCK))
        return length;
    return upper_single_byte_words(p, i, length);
}
#endif

// A run of single-byte characters from i, as fast as the processor allows.
std::size_t upper_single_byte_run(unsigned char* p, std::size_t i, std::size_t length) {
#if defined(__SSE2__)
    return upper_single_byte_blocks(p, i, length);
#else
    return upper_single_byte_words(p, i, length);
#endif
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
    std::size_t i = upper_single_byte_run(p, 0, length);
    while (i < length) {
        if (clib::is_lead_byte(p[i])) {
            if (i + 1 == length)
                break;
            i += 2;
        } else {
            p[i] = static_cast<unsigned char>(clib::toupper(p[i]));
            ++i;
        }
        i = upper_single_byte_run(p, i, length);
    }
    return path;
}

} // namespace sizelist
