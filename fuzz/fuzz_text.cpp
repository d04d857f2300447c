// Checks the in-place upper-casings and the character search against plain reference models
// written from the byte classes of code page 932, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lister.h"
#include "platform/mbcs.h"

namespace {

// Bytes after the terminator that any of the functions would change or match if it touched
// them: a small letter, a full-width small letter, a pair with a 0x5C trail, a backslash.
constexpr unsigned char CANARY[] = {'a', 0x82, 0x81, 0x95, 0x5C, '\\', 'z', 0x83};

void check(bool holds) {
    if (!holds)
        std::abort();
}

bool lead(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// The text, its terminator and the canary, in a buffer of exactly that size, so that the
// address sanitizer catches any read past the canary.
std::vector<unsigned char> framed(const unsigned char* text, std::size_t length) {
    std::vector<unsigned char> buffer(length + 1 + sizeof CANARY);
    std::memcpy(buffer.data(), text, length);
    std::memcpy(buffer.data() + length + 1, CANARY, sizeof CANARY);
    return buffer;
}

// Single-byte a-z become A-Z; pairs stay whole; a lead byte before the terminator ends it.
void reference_upper_path(unsigned char* p) {
    while (*p) {
        if (lead(*p)) {
            if (!p[1])
                return;
            p += 2;
            continue;
        }
        if (*p >= 0x61 && *p <= 0x7A)
            *p = static_cast<unsigned char>(*p - 0x20);
        ++p;
    }
}

// Only the full-width small letters 0x8281-0x829A change, to their capitals 0x21 below.
void reference_mb_upper(unsigned char* p) {
    while (*p) {
        if (!lead(*p)) {
            ++p;
            continue;
        }
        if (!p[1])
            return;
        if (p[0] == 0x82 && p[1] >= 0x81 && p[1] <= 0x9A)
            p[1] = static_cast<unsigned char>(p[1] - 0x21);
        p += 2;
    }
}

// Offset of the first character whose value is c, or -1.
long reference_find(const unsigned char* text, unsigned c) {
    for (const unsigned char* p = text; *p;) {
        bool pair = lead(*p);
        if (pair && !p[1])
            return -1;
        unsigned value = pair ? (unsigned{p[0]} << 8 | p[1]) : p[0];
        if (value == c)
            return p - text;
        p += pair ? 2 : 1;
    }
    return -1;
}

// Whether offset is where a character begins, counting from the start of the text.
bool character_start(const unsigned char* text, long offset) {
    long at = 0;
    while (at < offset)
        at += lead(text[at]) && text[at + 1] ? 2 : 1;
    return at == offset;
}

void check_conversion(const std::vector<unsigned char>& input, char* (*convert)(char*),
                      void (*reference)(unsigned char*)) {
    std::vector<unsigned char> got = input;
    std::vector<unsigned char> want = input;
    char* text = reinterpret_cast<char*>(got.data());
    std::size_t length = std::strlen(text);
    check(convert(text) == text);
    reference(want.data());
    check(std::strlen(text) == length);
    check(std::memcmp(got.data() + length + 1, CANARY, sizeof CANARY) == 0);
    check(got == want);
}

void check_find(const std::vector<unsigned char>& input, unsigned c) {
    const char* text = reinterpret_cast<const char*>(input.data());
    const char* found = clib::mb_find_char(text, c);
    long want = reference_find(input.data(), c);
    if (want < 0) {
        check(found == nullptr);
        return;
    }
    check(found == text + want);
    check(character_start(input.data(), want));
    auto* at = reinterpret_cast<const unsigned char*>(found);
    check((lead(at[0]) ? (unsigned{at[0]} << 8 | at[1]) : at[0]) == c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first two bytes choose the character searched for (a high byte of 0 gives a
    // single-byte character); the rest, up to a zero byte, is the text.
    unsigned c = size >= 2 ? (unsigned{data[0]} << 8 | data[1]) : 0x5C;
    const unsigned char* text = size >= 2 ? data + 2 : data;
    std::size_t rest = size >= 2 ? size - 2 : size;
    auto* zero = static_cast<const unsigned char*>(std::memchr(text, 0, rest));
    std::size_t length = zero ? static_cast<std::size_t>(zero - text) : rest;

    std::vector<unsigned char> input = framed(text, length);
    check_conversion(input, sizelist::upper_path, reference_upper_path);
    check_conversion(input, clib::mb_upper, reference_mb_upper);
    check_find(input, c);
    return 0;
}
