// The host's start-up: what a command line typed in a Unix shell gives the lister. Specs
// written with '/' become OS/2 specs, and "--help" or "--version" alone is answered here.
#pragma once

#include <cstddef>

// The most a translation adds: "C:" before a leading '/' or ".\" before a relative path, and a
// closing "\*.*".
inline constexpr std::size_t HOST_SPEC_GROWTH = 6;

// Writes into spec, which holds capacity bytes, the spec for the argument of length bytes, and
// its terminator. Runs of '/' become one '\'; a leading '/' gets "C:" before it (the host's
// root is drive C:). An argument that is "." or "..", or ends in '/' (the root alone excepted),
// "/." or "/..", names a directory: it gets a closing "\*.*", so that the directory is listed
// whatever its attributes. A relative path in which the lister would see no separator, every
// '/' having become the second byte of a character as code page 932 reads it (after the last
// byte of many UTF-8 names), gets ".\" before it, so that it is still a path. An argument
// without '/' is copied unchanged (apart from the closing "\*.*"). False, with spec empty when
// it holds any byte, if it doesn't fit.
bool host_spec(const char* argument, std::size_t length, char* spec, std::size_t capacity);

// The arguments the lister gets: argv[0], then the spec of each argument, then null. An
// argument longer than the path limit is passed on as it is, for the lister to refuse. One
// heap block, for the caller to free; null when it can't be allocated.
char** host_specs(int argc, char** argv);

enum class HostRequest { list, help, version };

// "--help" or "--version" as the only argument; any other command line lists its specs.
HostRequest host_request(int argc, char** argv);

// Writes the usage, or the version and whether this program has SMB drives, to standard
// output; returns the exit status, 1 (with one line on standard error) when it can't be written.
int answer_request(HostRequest request, bool smb_drives);
