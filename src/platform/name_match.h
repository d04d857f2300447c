// How the volumes compare names: without regard to the case of a-z, a double-byte
// character as one unit, as OS/2's file systems do.
#pragma once

// Whether two names are equal, ignoring the case of a-z.
bool names_equal(const char* a, const char* b);
// Whether a name of other bytes can be equal to it: false when it holds no letter, a-z, A-Z
// or a full-width one, so that only its own spelling is.
bool has_other_spellings(const char* name);
// Whether the name matches the pattern: '?' stands for one character (a double-byte
// character counts as one), '*' for any run of characters, and "*.*" for every name.
bool pattern_matches(const char* pattern, const char* name);
// Whether the text holds a '*' or a '?'.
bool has_wildcard(const char* text);
