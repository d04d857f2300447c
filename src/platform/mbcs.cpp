#include "platform/mbcs.h"

namespace clib {

namespace {

constexpr unsigned char LEAD = 4;
constexpr unsigned char TRAIL = 8;

struct ByteClasses {
    unsigned char flags[256];
    constexpr ByteClasses() : flags{} {
        for (int b = 0x81; b <= 0x9F; ++b)
            flags[b] |= LEAD;
        for (int b = 0xE0; b <= 0xFC; ++b)
            flags[b] |= LEAD;
        for (int b = 0x40; b <= 0x7E; ++b)
            flags[b] |= TRAIL;
        for (int b = 0x80; b <= 0xFC; ++b)
            flags[b] |= TRAIL;
    }
};

constexpr ByteClasses byte_classes;

} // namespace

bool is_lead_byte(unsigned char byte) {
    return byte_classes.flags[byte] & LEAD;
}
bool is_trail_byte(unsigned char byte) {
    return byte_classes.flags[byte] & TRAIL;
}

char* mb_upper(char* text) {
    auto* p = reinterpret_cast<unsigned char*>(text);
    while (*p) {
        if (!is_lead_byte(*p)) {
            ++p;
            continue;
        }
        if (!p[1])
            break;
        // Full-width small letters 0x8281-0x829A sit 0x21 above their capitals.
        if (p[0] == 0x82 && p[1] >= 0x81 && p[1] <= 0x9A)
            p[1] = static_cast<unsigned char>(p[1] - 0x21);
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
            ch = (ch << 8) | p[1];
            width = 2;
        }
        if (ch == c)
            return const_cast<char*>(reinterpret_cast<const char*>(p));
        p += width;
    }
    return nullptr;
}

int toupper(int c) {
    return c >= 0x61 && c <= 0x7A ? c - 0x20 : c;
}

} // namespace clib
