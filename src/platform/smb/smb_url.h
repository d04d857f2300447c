// A drive's URL, smb://HOST[:PORT]/SHARE[/PATH], read and checked before anything connects.
#pragma once

#include <cstddef>

namespace smb {

// Writes the URL's canonical form into root_url (size bytes): "smb://" in lower case, its
// closing '/' off. False, with the reason in reason (never the URL's user part), when the URL
// is malformed: another scheme, no host or share, a bad port, a byte that no URL holds (a
// control byte, a blank, '\'), a '?' or '#', or a user part. A user part is refused, with a
// password or without: the login is named in one place, the file SIZELIST_SMB_AUTH names.
bool parse_drive_url(const char* url, char* root_url, std::size_t size, char* reason,
                     std::size_t reason_size);

} // namespace smb
