// Formatted text and standard output as a text stream: every "\n" goes out as CR LF.
#pragma once

namespace clib {

// The conversions are %s, %ld and %%. sprintf writes the text and a terminator.
int sprintf(char* buffer, const char* format, ...);
int printf(const char* format, ...);

// Points standard output at a descriptor: line-buffered with 134 bytes on a character
// device, else fully buffered with 4096 bytes. Without a call, descriptor 1 is used.
void stdout_attach(int fd);
// Writes what is buffered. 0 when everything written so far has reached the descriptor,
// else the errno of the first failure (which stays reported).
int stdout_flush();

} // namespace clib
