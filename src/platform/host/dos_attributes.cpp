#include "platform/host/dos_attributes.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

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

namespace {

// getxattrat (Linux 6.13) reads an attribute relative to a descriptor in one lookup; its number
// is the same on the architectures that share the common system call table.
#if !defined(SYS_getxattrat) && (defined(__x86_64__) || defined(__aarch64__) || defined(__riscv))
#define SYS_getxattrat 464
#endif

struct XattrArguments {
    std::uint64_t value;
    std::uint32_t size;
    std::uint32_t flags;
};

// Cleared once the kernel (or a filter in front of it) turns the call away.
std::atomic<bool> relative_reads{true};

// The value's length, or -1 with errno set; errno ENOSYS when the call is not to be had.
ssize_t read_relative(int directory, const char* name, unsigned char* value, std::size_t size) {
#ifdef SYS_getxattrat
    if (relative_reads.load(std::memory_order_relaxed)) {
        XattrArguments arguments{reinterpret_cast<std::uintptr_t>(value),
                                 static_cast<std::uint32_t>(size), 0};
        long got = syscall(SYS_getxattrat, directory, name, AT_SYMLINK_NOFOLLOW, "user.DOSATTRIB",
                           &arguments, sizeof arguments);
        // Reading a user attribute is never refused for want of privilege: EPERM is a filter
        // that does not know the call.
        if (got >= 0 || (errno != ENOSYS && errno != EPERM))
            return got;
        relative_reads.store(false, std::memory_order_relaxed);
    }
#else
    (void)directory, (void)name, (void)value, (void)size;
#endif
    errno = ENOSYS;
    return -1;
}

// Without getxattrat: there is no lgetxattr relative to a descriptor, and fgetxattr needs the
// entry opened, which could block on a FIFO or wake a device; the descriptor's /proc link
// reaches the entry in one call, whatever the directory was opened with.
ssize_t read_through_proc(int directory, const char* name, unsigned char* value, std::size_t size) {
    char path[32 + 256];
    int written = directory == AT_FDCWD
                      ? std::snprintf(path, sizeof path, "%s", name)
                      : std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", directory, name);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path)
        return -1;
    return lgetxattr(path, "user.DOSATTRIB", value, size);
}

} // namespace

bool read_dos_attrib(int directory, const char* name, ULONG* attributes) {
    if (!*name || std::strchr(name, '/'))
        return false;
    unsigned char value[VALUE_LIMIT];
    ssize_t got = read_relative(directory, name, value, sizeof value);
    if (got < 0 && errno == ENOSYS)
        got = read_through_proc(directory, name, value, sizeof value);
    if (got < 0)
        return false;
    return parse_dos_attrib(value, static_cast<std::size_t>(got), attributes);
}
