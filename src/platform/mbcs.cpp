/*
 * Builds the byte table of code page 932 at compile time and walks text by it, a character at a
 * time, so that a second byte is not taken for a character of its own.
 */
#include "platform/mbcs.h"

namespace clib {

namespace {

constexpr ByteClasses make_byte_classes() {
    ByteClasses classes{};
    for (int b = 0x81; b <= 0x9F; ++b)
        classes.flags[b] |= LEAD_BYTE;
    for (int b = 0xE0; b <= 0xFC; ++b)
        classes.flags[b] |= LEAD_BYTE;
    for (int b = 0x40; b <= 0x7E; ++b)
        classes.flags[b] |= TRAIL_BYTE;
    for (int b = 0x80; b <= 0xFC; ++b)
        classes.flags[b] |= TRAIL_BYTE;
    return classes;
}

} // namespace

constinit const ByteClasses byte_classes = make_byte_classes();

char* mb_upper(char* text) {
    auto* p = reinterpret_cast<unsigned char*>(text);
    while (*p) {
        if (!is_lead_byte(*p)) {
            ++p;
            continue;
        }
        // A lead byte right before the terminator stands alone; stepping over two bytes would pass
        // the end.
        if (!p[1])
            break;
        p[1] = full_width_capital(p[0], p[1]);
        p += 2;
    }
    return text;
}

char* mb_find_char(const char* text, unsigned c) {
    auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned ch = *p;
        unsigned width = 1;
        if (is_lead_byte(*p)) {
            if (!p[1])
                break;
            // The bytes 0x83 0x5C compare as 0x835C, so a search for 0x5C passes over them.
            ch = (ch << 8) | p[1];
            width = 2;
        }
        if (ch == c)
            return const_cast<char*>(reinterpret_cast<const char*>(p));
        p += width;
    }
    return nullptr;
}

} // namespace clib
