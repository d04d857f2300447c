// Byte classes and case of code page 932 text, fixed whatever the locale.
#pragma once

namespace clib {

// Whether the byte opens a double-byte character (0x81-0x9F, 0xE0-0xFC).
bool is_lead_byte(unsigned char byte);
// Whether the byte may follow a lead byte (0x40-0x7E, 0x80-0xFC).
bool is_trail_byte(unsigned char byte);
// Full-width a-z (0x8281-0x829A) become full-width A-Z, in place; all else stays.
char* mb_upper(char* text);
// First character equal to the 16-bit value c (lead byte high), or null. The second byte
// of a double-byte character never matches.
char* mb_find_char(const char* text, unsigned c);
// 0x61-0x7A become 0x20 less; every other value stays.
int toupper(int c);

} // namespace clib
