// Byte classes and case of code page 932 text, fixed whatever the locale.
#pragma once

namespace clib {

// Flags of each byte value: LEAD_BYTE opens a double-byte character, TRAIL_BYTE may follow one.
inline constexpr unsigned char LEAD_BYTE = 4;
inline constexpr unsigned char TRAIL_BYTE = 8;
struct ByteClasses {
    unsigned char flags[256];
};
// The fixed table of code page 932, not taken from the system's country settings.
extern const ByteClasses byte_classes;

// Whether the byte opens a double-byte character (0x81-0x9F, 0xE0-0xFC).
inline bool is_lead_byte(unsigned char byte) {
    return byte_classes.flags[byte] & LEAD_BYTE;
}
// Whether the byte may follow a lead byte (0x40-0x7E, 0x80-0xFC).
inline bool is_trail_byte(unsigned char byte) {
    return byte_classes.flags[byte] & TRAIL_BYTE;
}
// The second byte of the double-byte character lead, second made a capital: full-width small
// letters 0x8281-0x829A sit 0x21 above their capitals; every other character stays.
inline unsigned char full_width_capital(unsigned char lead, unsigned char second) {
    return lead == 0x82 && second >= 0x81 && second <= 0x9A
               ? static_cast<unsigned char>(second - 0x21)
               : second;
}
// Full-width a-z (0x8281-0x829A) become full-width A-Z, in place; all else stays.
char* mb_upper(char* text);
// First character equal to the 16-bit value c (lead byte high), or null. The second byte
// of a double-byte character never matches.
char* mb_find_char(const char* text, unsigned c);
// 0x61-0x7A become 0x20 less; every other value stays.
inline int toupper(int c) {
    return c >= 0x61 && c <= 0x7A ? c - 0x20 : c;
}

} // namespace clib
