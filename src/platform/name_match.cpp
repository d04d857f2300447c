#include "platform/name_match.h"

#include <cstring>

#include "platform/mbcs.h"

namespace {

unsigned char fold(unsigned char c) {
    return static_cast<unsigned char>(clib::toupper(c));
}

// Width of the character at p: 2 for a lead byte with a trail byte after it, else 1. A dot, a
// wildcard or a digit is never a second byte, so after a lead byte it stays a character of its
// own: code page 932 often reads the last byte of a UTF-8 character as a lead byte (я is D1 8F),
// and "*.TXT" must still find "я.txt".
int char_width(const unsigned char* p) {
    return clib::is_lead_byte(p[0]) && clib::is_trail_byte(p[1]) ? 2 : 1;
}

// Full-width letters compare in either case: a spec's full-width small letters are made
// capitals before it is searched, so they must still find the names that hold them.
bool chars_equal(const unsigned char* a, const unsigned char* b, int width) {
    if (width == 2)
        return a[0] == b[0] &&
               clib::full_width_capital(a[0], a[1]) == clib::full_width_capital(b[0], b[1]);
    return fold(*a) == fold(*b);
}

} // namespace

bool names_equal(const char* a, const char* b) {
    auto* x = reinterpret_cast<const unsigned char*>(a);
    auto* y = reinterpret_cast<const unsigned char*>(b);
    while (*x && *y) {
        int width = char_width(x);
        if (width != char_width(y) || !chars_equal(x, y, width))
            return false;
        x += width;
        y += width;
    }
    return *x == *y;
}

bool has_other_spellings(const char* name) {
    auto* p = reinterpret_cast<const unsigned char*>(name);
    while (*p) {
        int width = char_width(p);
        // Full-width capitals and small letters lie in 0x8260-0x829A, with a few others.
        if (width == 2 ? p[0] == 0x82 && p[1] >= 0x60 && p[1] <= 0x9A
                       : fold(*p) >= 'A' && fold(*p) <= 'Z')
            return true;
        p += width;
    }
    return false;
}

bool pattern_matches(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*.*") == 0)
        return true;
    auto* p = reinterpret_cast<const unsigned char*>(pattern);
    auto* n = reinterpret_cast<const unsigned char*>(name);
    // Greedy match with one backtrack point, the last '*': linear in practice and never
    // exponential, whatever the pattern.
    const unsigned char* star = nullptr;
    const unsigned char* resume = nullptr;
    while (*n) {
        int width = char_width(n);
        if (*p == '*') {
            star = ++p;
            resume = n;
            continue;
        }
        if (*p == '?') {
            ++p;
            n += width;
            continue;
        }
        if (*p && char_width(p) == width && chars_equal(p, n, width)) {
            p += width;
            n += width;
            continue;
        }
        if (!star)
            return false;
        p = star;
        resume += char_width(resume);
        n = resume;
    }
    while (*p == '*')
        ++p;
    return *p == 0;
}

bool has_wildcard(const char* text) {
    return std::strpbrk(text, "*?") != nullptr;
}
