/*
 * Fills a DriveTarget's login from the file that the environment names. The opened file's kind,
 * owner and permissions are checked before a byte of it is read; its whole text then goes into a
 * stack buffer, from which the parser copies values straight into the target, line by line. Each
 * refusal writes its reason and yields false, and the buffer is wiped once reading has begun,
 * whatever the outcome.
 */
#include "platform/smb/smb_credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace smb {

namespace {

// More than any file of three short lines holds.
constexpr std::size_t FILE_BYTES_MAX = 16384;

// Returns false in every case, so that a caller can give the reason and fail in one statement.
// With error 0 the errno text is left out.
bool refuse(char* reason, std::size_t size, const char* what, const char* path, int error = 0) {
    if (error)
        std::snprintf(reason, size, "SIZELIST_SMB_AUTH: '%s': %s: %s", path, what,
                      std::strerror(error));
    else
        std::snprintf(reason, size, "SIZELIST_SMB_AUTH: '%s': %s", path, what);
    return false;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Copies the value into field (FIELD bytes); false when it would not fit.
template <std::size_t FIELD>
bool take(char (&field)[FIELD], const char* value, std::size_t length) {
    if (length >= FIELD)
        return false;
    std::memcpy(field, value, length);
    field[length] = 0;
    return true;
}

} // namespace

bool parse_credentials(const char* text, std::size_t size, const char* path, DriveTarget* target,
                       char* reason, std::size_t reason_size) {
    for (std::size_t at = 0; at < size;) {
        const char* line = text + at;
        const char* newline = static_cast<const char*>(std::memchr(line, '\n', size - at));
        std::size_t length = newline ? static_cast<std::size_t>(newline - line) : size - at;
        // Done before the CR is dropped, so that the step covers the whole line. A last line
        // without a newline puts at one past size, which ends the loop.
        at += length + 1;
        if (length > 0 && line[length - 1] == '\r')
            --length;
        std::size_t start = 0;
        while (start < length && is_blank(line[start]))
            ++start;
        if (start == length || line[start] == '#' || line[start] == ';')
            continue;
        const char* equals = static_cast<const char*>(std::memchr(line, '=', length));
        if (!equals)
            return refuse(reason, reason_size, "a line that is not 'name = value'", path);
        std::size_t name_end = static_cast<std::size_t>(equals - line);
        while (name_end > start && is_blank(line[name_end - 1]))
            --name_end;
        // For "username = joe" and a CR, length is 14 once the CR is gone, the name ends at 8, '='
        // is at 9 and the value starts at 11, three bytes long. Blanks at the value's end are
        // kept, so a password may end in one.
        std::size_t value = static_cast<std::size_t>(equals - line) + 1;
        while (value < length && is_blank(line[value]))
            ++value;
        const char* name = line + start;
        std::size_t name_length = name_end - start;
        // The name is a slice of the text with no NUL after it, so the lengths are compared first:
        // strncasecmp over 4 bytes alone would take "user" for "username".
        auto named = [&](const char* expected) {
            return name_length == std::strlen(expected) &&
                   strncasecmp(name, expected, name_length) == 0;
        };
        bool fits = true;
        if (named("username"))
            fits = take(target->username, line + value, length - value);
        else if (named("password"))
            fits = take(target->password, line + value, length - value);
        else if (named("domain"))
            fits = take(target->domain, line + value, length - value);
        if (!fits)
            return refuse(reason, reason_size, "a value of more than 255 bytes", path);
    }
    if (!target->username[0])
        return refuse(reason, reason_size, "no 'username = ...' line", path);
    return true;
}

bool read_credentials(DriveTarget* target, char* reason, std::size_t reason_size) {
    target->username[0] = target->password[0] = target->domain[0] = 0;
    const char* path = std::getenv("SIZELIST_SMB_AUTH");
    if (!path || !*path)
        return true;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the S_ISREG check then refuses both.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return refuse(reason, reason_size, "cannot open it", path, errno);
    struct stat st {};
    // Asks about the open descriptor, not the path, so the checks hold for the very file that is
    // read. errno is saved first because close may change it.
    if (fstat(fd, &st) != 0) {
        int error = errno;
        close(fd);
        return refuse(reason, reason_size, "cannot read it", path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return refuse(reason, reason_size, "not a regular file", path);
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        close(fd);
        return refuse(reason, reason_size, "owned by another user: it must be yours", path);
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        close(fd);
        char why[128];
        std::snprintf(why, sizeof why,
                      "permissions %04o are too open: it must be its owner's alone (chmod 600 it)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return refuse(reason, reason_size, why, path);
    }
    char text[FILE_BYTES_MAX];
    std::size_t size = 0;
    for (;;) {
        ssize_t got = read(fd, text + size, sizeof text - size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int error = errno;
            close(fd);
            explicit_bzero(text, size);
            return refuse(reason, reason_size, "cannot read it", path, error);
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
        // A full buffer is refused even if the file ends right there, so 16383 bytes is the most
        // accepted. Going on would ask read for 0 bytes, and its 0 would pass for the end of the
        // file.
        if (size == sizeof text) {
            close(fd);
            explicit_bzero(text, size);
            return refuse(reason, reason_size, "longer than a credentials file is", path);
        }
    }
    close(fd);
    bool parsed = !std::memchr(text, 0, size)
                      ? parse_credentials(text, size, path, target, reason, reason_size)
                      : refuse(reason, reason_size, "it holds a NUL byte", path);
    explicit_bzero(text, size);
    // The password line may have come before the line that was refused, so the target can already
    // hold it.
    if (!parsed)
        explicit_bzero(target->password, sizeof target->password);
    return parsed;
}

} // namespace smb
