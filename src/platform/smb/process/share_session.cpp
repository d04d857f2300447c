/*
 * Reads directories of an SMB share through one libsmbclient context. Logging in creates the
 * context, registers a callback that supplies the credentials and opens the root once to prove
 * them. After that, a path becomes a percent-encoded URL, the URL an open directory, and the
 * directory a series of entries until it is closed. Opening, reading and closing use the context
 * unchecked, so the login must have succeeded first, and directories must be closed before the
 * session is destroyed.
 */
#include "platform/smb/process/share_session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libsmbclient.h>

#include "platform/doscalls.h"

namespace smb {

// libsmbclient holds a pointer to target as its user data, so the copy must stay in place for as
// long as smb is in use.
struct ShareSession::Context {
    SMBCCTX* smb = nullptr;
    DriveTarget target{};
};

struct ShareSession::Directory {
    SMBCFILE* file;
};

namespace {

// Gives libsmbclient the login of the credentials file; without one, what it asks for stays
// as it is, its own default login.
void give_credentials(SMBCCTX* smb, const char*, const char*, char* workgroup, int workgroup_size,
                      char* username, int username_size, char* password, int password_size) {
    // libsmbclient calls this while it connects, with its defaults already in the buffers;
    // returning early keeps them.
    const auto* target = static_cast<const DriveTarget*>(smbc_getOptionUserData(smb));
    if (!target || !target->username[0])
        return;
    std::snprintf(username, static_cast<std::size_t>(username_size), "%s", target->username);
    std::snprintf(password, static_cast<std::size_t>(password_size), "%s", target->password);
    if (target->domain[0])
        std::snprintf(workgroup, static_cast<std::size_t>(workgroup_size), "%s", target->domain);
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// The URL of the directory at path below the root: each component percent-encoded, since
// libsmbclient decodes the path and reads '?' as the start of options.
bool directory_url(const char* root, const char* path, std::size_t length, char* url,
                   std::size_t size) {
    std::size_t used = std::strlen(root);
    if (used >= size)
        return false;
    std::memcpy(url, root, used);
    static const char hex[] = "0123456789ABCDEF";
    // Runs of separators count as one, and those at either end vanish: "\a//b c\" adds "/a/b%20c"
    // to the root, and an empty path adds nothing.
    for (std::size_t i = 0; i < length;) {
        while (i < length && is_separator(path[i]))
            ++i;
        if (i == length)
            break;
        // One byte for the slash and one for the final NUL.
        if (used + 1 >= size)
            return false;
        url[used++] = '/';
        for (; i < length && !is_separator(path[i]); ++i) {
            // Unsigned, so that a byte of 0x80 or more indexes hex correctly: 0xC3 becomes "%C3".
            auto byte = static_cast<unsigned char>(path[i]);
            bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                         (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' ||
                         byte == '-' || byte == '~';
            // Asks for the three bytes of an escape and the NUL even when the byte is plain, so
            // one check covers both branches.
            if (used + 3 >= size)
                return false;
            if (plain) {
                url[used++] = static_cast<char>(byte);
            } else {
                url[used++] = '%';
                url[used++] = hex[byte >> 4];
                url[used++] = hex[byte & 15];
            }
        }
    }
    url[used] = 0;
    return true;
}

} // namespace

// Also runs after a failed login, when context may exist without smb. The target is wiped only
// once libsmbclient, which points to it, is gone.
ShareSession::~ShareSession() {
    if (context && context->smb)
        smbc_free_context(context->smb, 1);
    if (context)
        explicit_bzero(&context->target, sizeof context->target);
    delete context;
}

int ShareSession::log_in(const DriveTarget& target, char* message, std::size_t size) {
    context = new Context;
    context->target = target;
    SMBCCTX* smb = smbc_new_context();
    if (!smb) {
        std::snprintf(message, size, "cannot start an SMB client: %s", std::strerror(errno));
        return errno ? errno : ENOMEM;
    }
    smbc_setDebug(smb, 0);
    // The address of the session's copy, since the caller may wipe its own target after the login.
    smbc_setOptionUserData(smb, &context->target);
    smbc_setFunctionAuthDataWithContext(smb, give_credentials);
    // A login that the server refuses is an error, not a guest's session in its place.
    if (target.username[0])
        smbc_setOptionNoAutoAnonymousLogin(smb, 1);
    if (!smbc_init_context(smb)) {
        // Saved before smbc_free_context, which may change errno. context->smb is still null here,
        // so the destructor doesn't free the client again.
        int error = errno ? errno : ENOMEM;
        smbc_free_context(smb, 0);
        std::snprintf(message, size, "cannot start an SMB client: %s", std::strerror(error));
        return error;
    }
    context->smb = smb;
    // Initialising the context contacts no server; opening the root does, and so shows whether the
    // login and the share are good.
    Directory* root = open("", 0);
    if (!root) {
        int error = errno;
        std::snprintf(message, size, "cannot open %s: %s", target.root_url,
                      error == EACCES || error == EPERM ? "the server refused the login"
                                                        : std::strerror(error));
        return error;
    }
    close(root);
    return 0;
}

ShareSession::Directory* ShareSession::open(const char* path, std::size_t length) {
    char url[4096];
    if (!directory_url(context->target.root_url, path, length, url, sizeof url)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    // Cleared so that a failure that sets no errno is noticed and becomes EIO; a 0 would pass for
    // success in log_in.
    errno = 0;
    SMBCFILE* file = smbc_getFunctionOpendir(context->smb)(context->smb, url);
    if (!file) {
        if (errno == 0)
            errno = EIO;
        return nullptr;
    }
    return new Directory{file};
}

bool ShareSession::next(Directory* directory, const char** name, std::int64_t* size,
                        std::uint32_t* attributes) {
    // The entry and its name belong to libsmbclient. Size and attributes come with the name, so no
    // entry needs a request of its own.
    const libsmb_file_info* info =
        smbc_getFunctionReaddirPlus(context->smb)(context->smb, directory->file);
    if (!info)
        return false;
    *name = info->name ? info->name : "";
    *size = static_cast<std::int64_t>(info->size);
    *attributes = info->attrs & FILE_ALL_ATTRIBUTES;
    return true;
}

void ShareSession::close(Directory* directory) {
    smbc_getFunctionClosedir(context->smb)(context->smb, directory->file);
    delete directory;
}

} // namespace smb
