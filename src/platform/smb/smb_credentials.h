// The login for SMB drives: the file that SIZELIST_SMB_AUTH names, in smbclient's
// authentication-file format.
#pragma once

#include <cstddef>

#include "platform/smb/smb_connection.h"

namespace smb {

// Reads the file that SIZELIST_SMB_AUTH names into the target's username, password and domain;
// without the variable (or with it empty) leaves them empty, libsmbclient's default login.
// False, with the reason in reason (never a byte of the file's values), when the file can't be
// read, is not a regular file, is not its reader's or root's, may be read or written by its
// group or others (as ssh refuses a key, so that a password lies nowhere others can read it),
// has a line that is not "name = value" or a value too long, or names no username.
//
// The format: one "name = value" a line, blanks around the name and before the value dropped,
// the value running to the end of its line (a CR before the line feed dropped too); names are
// username, password and domain, in any case of their letters; other names (realm) and lines
// of blanks, or starting with '#' or ';', are passed over.
bool read_credentials(DriveTarget* target, char* reason, std::size_t reason_size);

// The file's text (size bytes, no NUL among them), read as above into the target's username,
// password and domain, which start empty; path names the file in the reason.
bool parse_credentials(const char* text, std::size_t size, const char* path, DriveTarget* target,
                       char* reason, std::size_t reason_size);

} // namespace smb
