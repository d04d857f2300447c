#include "platform/dos_attributes.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/xattr.h>

namespace {

// The largest record of any version, with its string, is far below this.
constexpr std::size_t VALUE_LIMIT = 256;

std::uint32_t read_le16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8;
}

std::uint32_t read_le32(const unsigned char* p) {
    return read_le16(p) | read_le16(p + 2) << 16;
}

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "0x" (or "0X") and at least one hex digit, all of the length bytes, within 32 bits.
bool parse_hex(const unsigned char* text, std::size_t length, ULONG* number) {
    if (length < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    ULONG value = 0;
    for (std::size_t i = 2; i < length; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0 || value > 0x0FFFFFFFu)
            return false;
        value = value << 4 | static_cast<ULONG>(digit);
    }
    *number = value;
    return true;
}

// Where the version's record holds the attributes, and whether a word of valid flags comes
// first; false for a version not known.
bool record_layout(std::uint32_t version, std::size_t* offset, bool* valid_flags) {
    if (version < 1 || version > 5)
        return false;
    *offset = version == 1 ? 0 : 4;
    *valid_flags = version >= 3;
    return true;
}

} // namespace

bool parse_dos_attrib(const unsigned char* value, std::size_t length, ULONG* attributes) {
    if (length == 0)
        return false;
    const void* nul = std::memchr(value, 0, length);
    std::size_t text_length =
        nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - value) : length;
    ULONG found;
    // The string alone, with its NUL or, as older servers write it, without.
    if (text_length + 1 >= length) {
        if (!parse_hex(value, text_length, &found))
            return false;
        *attributes = found & DOS_ATTRIBUTE_BITS;
        return true;
    }
    std::size_t version_at = (text_length + 2) & ~std::size_t{1};
    if (length - version_at < 4)
        return false;
    std::uint32_t version = read_le16(value + version_at);
    if (read_le16(value + version_at + 2) != version)
        return false;
    std::size_t offset;
    bool valid_flags;
    if (!record_layout(version, &offset, &valid_flags))
        return false;
    std::size_t record_at = (version_at + 4 + 3) & ~std::size_t{3};
    if (record_at > length || length - record_at < offset + 4)
        return false;
    if (valid_flags && !(read_le32(value + record_at) & 0x1))
        return false;
    *attributes = read_le32(value + record_at + offset) & DOS_ATTRIBUTE_BITS;
    return true;
}

bool read_dos_attrib(int directory, const char* name, ULONG* attributes) {
    // There is no lgetxattr relative to a descriptor, and fgetxattr needs the entry opened,
    // which could block on a FIFO or wake a device; the descriptor's /proc link reaches the
    // entry in one call, whatever the directory was opened with.
    if (!*name || std::strchr(name, '/'))
        return false;
    char path[32 + 256];
    int written = directory == AT_FDCWD
                      ? std::snprintf(path, sizeof path, "%s", name)
                      : std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", directory, name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path)
        return false;
    unsigned char value[VALUE_LIMIT];
    ssize_t got = lgetxattr(path, "user.DOSATTRIB", value, sizeof value);
    if (got < 0)
        return false;
    return parse_dos_attrib(value, static_cast<std::size_t>(got), attributes);
}
