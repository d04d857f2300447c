// A drive that is an SMB share, or a directory in one, listed as an OS/2 client of the server
// sees it: names, sizes and DOS attributes as the server reports them over the protocol.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/volume.h"

// Opens the drive that `url` names (smb://HOST[:PORT]/SHARE[/PATH]), logged in as the file
// that SIZELIST_SMB_AUTH names says, or as libsmbclient does by default without one. The
// volume is given specs without their drive prefix: from its root ("\DIR\*.TXT") or relative
// to its current directory, which is its root ("DIR\*.TXT", "*.*"). On failure: null, and the
// reason, one line without a newline and never a password, in reason (reason_size bytes).
std::unique_ptr<Volume> open_smb_drive(const char* url, char* reason, std::size_t reason_size);

// Whether this program was built with SMB drives (said by --version).
bool smb_drives_built();
