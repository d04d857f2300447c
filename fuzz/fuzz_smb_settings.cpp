// An SMB drive's URL and the credentials file, on any bytes: the URL's checks against what a
// canonical URL may hold, and the file's reading against a plain model of its format. Neither
// may read or write past its buffers, and no reason may hold a line feed or a password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "platform/smb/smb_credentials.h"
#include "platform/smb/smb_url.h"

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

// A reason is one line that ends within its buffer.
void check_reason(const char* reason, std::size_t size) {
    const void* end = std::memchr(reason, 0, size);
    check(end != nullptr);
    check(std::strchr(reason, '\n') == nullptr);
}

void check_url(const std::string& url) {
    char root[1024];
    char reason[256];
    std::memset(reason, 0, sizeof reason);
    if (!smb::parse_drive_url(url.c_str(), root, sizeof root, reason, sizeof reason)) {
        check_reason(reason, sizeof reason);
        check(reason[0] != 0);
        // Reasons are the parser's own words, plain ASCII: nothing of the URL, which may hold a
        // password, is ever echoed (the fuzzer's bytes above 0x7F would show it).
        for (const char* c = reason; *c; ++c)
            check(*c >= 0x20 && *c <= 0x7E);
        return;
    }
    std::string canonical = root;
    check(canonical.size() < sizeof root);
    check(canonical.rfind("smb://", 0) == 0);
    std::string rest = canonical.substr(6);
    std::size_t slash = rest.find('/');
    check(slash != std::string::npos && slash > 0 && slash + 1 < rest.size());
    check(rest.find('@') == std::string::npos || rest.find('@') > slash);
    check(rest.back() != '/');
    check(rest.find("//") == std::string::npos);
    for (unsigned char c : canonical)
        check(c > 0x20 && c != 0x7F && c != '\\' && c != '?' && c != '#');
    check(strncasecmp(url.c_str(), "smb://", 6) == 0);
}

std::string trimmed_name(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

struct Model {
    bool accepted = true;
    std::string username, password, domain;
};

// The format as its header states it, read the plain way.
Model model_of(const std::string& text) {
    Model m;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t newline = text.find('\n', at);
        std::string line =
            text.substr(at, newline == std::string::npos ? std::string::npos : newline - at);
        at = newline == std::string::npos ? text.size() : newline + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string stripped = trimmed_name(line);
        if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';')
            continue;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            return Model{false, "", "", ""};
        std::string name = trimmed_name(line.substr(0, equals));
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t") == std::string::npos
                           ? value.size()
                           : value.find_first_not_of(" \t"));
        std::string* field = strcasecmp(name.c_str(), "username") == 0   ? &m.username
                             : strcasecmp(name.c_str(), "password") == 0 ? &m.password
                             : strcasecmp(name.c_str(), "domain") == 0   ? &m.domain
                                                                         : nullptr;
        if (!field)
            continue;
        if (value.size() > 255)
            return Model{false, "", "", ""};
        *field = value;
    }
    if (m.username.empty())
        return Model{false, "", "", ""};
    return m;
}

void check_credentials(const std::string& text) {
    if (text.find('\0') != std::string::npos)
        return;
    smb::DriveTarget target{};
    char reason[256];
    std::memset(reason, 0, sizeof reason);
    // The text in a buffer of its own size, so that a read past it is caught.
    std::vector<char> bytes(text.begin(), text.end());
    bool parsed =
        smb::parse_credentials(bytes.data(), bytes.size(), "/auth", &target, reason, sizeof reason);
    Model expected = model_of(text);
    check(parsed == expected.accepted);
    if (!parsed) {
        check_reason(reason, sizeof reason);
        if (expected.password.size() >= 4)
            check(std::strstr(reason, expected.password.c_str()) == nullptr);
        return;
    }
    check(expected.username == target.username);
    check(expected.password == target.password);
    check(expected.domain == target.domain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The URL is a C string, as the environment gives it: up to its first NUL.
    std::string url = text.substr(0, text.find('\0'));
    check_url(url);
    check_url("smb://" + url);
    check_credentials(text);
    return 0;
}
