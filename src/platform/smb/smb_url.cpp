/*
 * Turns a drive's URL into one canonical spelling, or refuses it with a reason the caller can
 * show. parse_drive_url runs its checks in a fixed order, and the first to fail writes the reason
 * and ends the call. The later steps lean on the earlier ones: the path is copied only once the
 * scheme, host, port and share have passed. No state outlives a call, and root_url is a terminated
 * string only when the result is true.
 */
#include "platform/smb/smb_url.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace smb {

namespace {

constexpr char SCHEME[] = "smb://";
constexpr std::size_t SCHEME_LENGTH = sizeof SCHEME - 1;

// Gives false back so that a check can fill in the reason and leave in one return statement; a
// reason longer than size is cut short.
bool refuse(char* reason, std::size_t size, const char* why) {
    std::snprintf(reason, size, "%s", why);
    return false;
}

bool is_host_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A port of 1 to 65535 in decimal, no sign, no leading zero.
bool is_port(const char* text, std::size_t length) {
    // Five digits at most keep the sum below 100000, so it can't overflow before the range test;
    // "0" falls to the leading-zero test.
    if (length == 0 || length > 5 || text[0] == '0')
        return false;
    unsigned long port = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    return port <= 65535;
}

bool is_dot_or_dot_dot(const char* component, std::size_t length) {
    return (length == 1 && component[0] == '.') ||
           (length == 2 && component[0] == '.' && component[1] == '.');
}

} // namespace

bool parse_drive_url(const char* url, char* root_url, std::size_t size, char* reason,
                     std::size_t reason_size) {
    std::size_t length = std::strlen(url);
    if (length < SCHEME_LENGTH || strncasecmp(url, SCHEME, SCHEME_LENGTH) != 0)
        return refuse(reason, reason_size, "not an SMB URL: it must begin with smb://");
    const char* host = url + SCHEME_LENGTH;
    const char* slash = std::strchr(host, '/');
    // An '@' after the first '/' lies outside this length, so a share or directory may hold one.
    std::size_t authority = slash ? static_cast<std::size_t>(slash - host) : std::strlen(host);
    // Checked before anything else, so that no reason ever speaks of what a password holds.
    if (const auto* at = static_cast<const char*>(std::memchr(host, '@', authority))) {
        bool password = std::memchr(host, ':', static_cast<std::size_t>(at - host)) != nullptr;
        return refuse(reason, reason_size,
                      password ? "the URL holds a password: put the login in a file that "
                                 "SIZELIST_SMB_AUTH names (username = ..., password = ...)"
                               : "the URL names a user: put the login in a file that "
                                 "SIZELIST_SMB_AUTH names (username = ..., password = ...)");
    }
    for (std::size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, don't compare as negative and
        // fail as control bytes.
        auto byte = static_cast<unsigned char>(url[i]);
        if (byte <= 0x20 || byte == 0x7F || byte == '\\' || byte == '?' || byte == '#')
            return refuse(reason, reason_size,
                          "malformed SMB URL: it holds a blank, a control byte, '\\', '?' or '#'");
    }
    const char* colon = static_cast<const char*>(std::memchr(host, ':', authority));
    std::size_t host_length = colon ? static_cast<std::size_t>(colon - host) : authority;
    if (host_length == 0)
        return refuse(reason, reason_size, "malformed SMB URL: no server (smb://HOST/SHARE)");
    for (std::size_t i = 0; i < host_length; ++i)
        if (!is_host_byte(host[i]))
            return refuse(reason, reason_size,
                          "malformed SMB URL: a byte that no server's name holds");
    // For "nas:445" the authority is 7 and the host 3, which leaves 3 digits; "nas:" leaves none
    // and is refused.
    if (colon && !is_port(colon + 1, authority - host_length - 1))
        return refuse(reason, reason_size, "malformed SMB URL: the port must be 1 to 65535");
    const char* share = slash ? slash + 1 : nullptr;
    if (!share || *share == 0 || *share == '/')
        return refuse(reason, reason_size, "malformed SMB URL: no share (smb://HOST/SHARE)");
    // Runs of '/' in the path are one separator, and a closing one says nothing.
    std::size_t used = 0;
    auto put = [&](const char* bytes, std::size_t count) {
        // Equality fails too, which keeps a byte free for the closing zero.
        if (used + count >= size)
            return false;
        std::memcpy(root_url + used, bytes, count);
        used += count;
        return true;
    };
    bool fits = put(SCHEME, SCHEME_LENGTH) && put(host, authority);
    for (const char* at = share; fits && *at;) {
        const char* end = std::strchr(at, '/');
        std::size_t component = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
        if (is_dot_or_dot_dot(at, component))
            return refuse(reason, reason_size, "malformed SMB URL: '.' or '..' in its path");
        if (component > 0)
            fits = put("/", 1) && put(at, component);
        // Steps over the '/' where there is one, but never past the terminating zero.
        at += component + (end ? 1 : 0);
    }
    if (!fits)
        return refuse(reason, reason_size, "the SMB URL is too long");
    root_url[used] = 0;
    return true;
}

} // namespace smb
