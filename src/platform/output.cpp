#include "platform/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace clib {

namespace {

constexpr std::size_t FULL_BUFFER = 4096;
constexpr std::size_t LINE_BUFFER = 134;

struct TextStream {
    int fd = 1;
    bool ready = false;
    bool line_buffered = false;
    std::size_t capacity = FULL_BUFFER;
    std::size_t used = 0;
    int error = 0;
    char buffer[FULL_BUFFER];
};

TextStream out;

// The null device discards what it gets however it comes, so there the stream may as well
// write in whole buffers: nobody watches the lines arrive.
bool is_null_device(const struct ::stat& st) {
    struct ::stat null_device;
    return ::stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
           null_device.st_rdev == st.st_rdev;
}

void prepare(TextStream& s) {
    if (s.ready)
        return;
    struct ::stat st;
    s.line_buffered = ::fstat(s.fd, &st) == 0 && S_ISCHR(st.st_mode) && !is_null_device(st);
    s.capacity = s.line_buffered ? LINE_BUFFER : FULL_BUFFER;
    s.ready = true;
}

// Writes the buffer out; after a failure the stream keeps the error and drops all further
// output, so that the caller can report it once at the end.
void drain(TextStream& s) {
    const char* p = s.buffer;
    std::size_t left = s.used;
    s.used = 0;
    while (left > 0 && s.error == 0) {
        ssize_t n = ::write(s.fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            s.error = errno;
        } else if (n == 0) {
            s.error = EIO;
        } else {
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
}

void put_bytes(TextStream& s, const char* text, std::size_t length) {
    while (length > 0) {
        if (s.used == s.capacity)
            drain(s);
        std::size_t room = s.capacity - s.used;
        std::size_t n = length < room ? length : room;
        std::memcpy(s.buffer + s.used, text, n);
        s.used += n;
        text += n;
        length -= n;
    }
}

void put_text(TextStream& s, const char* text, std::size_t length) {
    prepare(s);
    while (length > 0) {
        auto* newline = static_cast<const char*>(std::memchr(text, '\n', length));
        std::size_t n = newline ? static_cast<std::size_t>(newline - text) : length;
        put_bytes(s, text, n);
        if (!newline)
            return;
        put_bytes(s, "\r\n", 2);
        if (s.line_buffered)
            drain(s);
        text += n + 1;
        length -= n + 1;
    }
}

// Destination of formatted text: standard output or a caller's buffer.
struct Sink {
    char* buffer; // null for standard output
    std::size_t count;
};

void emit(Sink& sink, const char* text, std::size_t length) {
    if (sink.buffer)
        std::memcpy(sink.buffer + sink.count, text, length);
    else
        put_text(out, text, length);
    sink.count += length;
}

void format(Sink& sink, const char* fmt, va_list args) {
    while (*fmt) {
        const char* percent = std::strchr(fmt, '%');
        std::size_t plain = percent ? static_cast<std::size_t>(percent - fmt) : std::strlen(fmt);
        emit(sink, fmt, plain);
        if (!percent)
            return;
        fmt = percent + 1;
        if (*fmt == 's') {
            const char* s = va_arg(args, const char*);
            emit(sink, s, std::strlen(s));
            ++fmt;
        } else if (fmt[0] == 'l' && fmt[1] == 'd') {
            long value = va_arg(args, long);
            unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                                : static_cast<unsigned long>(value);
            char digits[24];
            char* end = digits + sizeof digits;
            char* d = end;
            do {
                *--d = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude);
            if (value < 0)
                *--d = '-';
            emit(sink, d, static_cast<std::size_t>(end - d));
            fmt += 2;
        } else if (*fmt == '%') {
            emit(sink, "%", 1);
            ++fmt;
        } else {
            // Not a conversion this library knows: written as it stands.
            emit(sink, "%", 1);
        }
    }
}

} // namespace

int sprintf(char* buffer, const char* fmt, ...) {
    Sink sink{buffer, 0};
    va_list args;
    va_start(args, fmt);
    format(sink, fmt, args);
    va_end(args);
    buffer[sink.count] = 0;
    return static_cast<int>(sink.count);
}

int printf(const char* fmt, ...) {
    Sink sink{nullptr, 0};
    va_list args;
    va_start(args, fmt);
    format(sink, fmt, args);
    va_end(args);
    return static_cast<int>(sink.count);
}

void stdout_attach(int fd) {
    out.fd = fd;
    out.ready = false;
    out.used = 0;
    out.error = 0;
}

int stdout_flush() {
    prepare(out);
    drain(out);
    return out.error;
}

} // namespace clib
