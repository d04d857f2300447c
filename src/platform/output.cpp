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

// Copies the bytes into the buffer, writing it out whenever it is full and more is to come.
void put_bytes(TextStream& s, const char* text, std::size_t length) {
    while (length > s.capacity - s.used) {
        std::size_t room = s.capacity - s.used;
        std::memcpy(s.buffer + s.used, text, room);
        s.used = s.capacity;
        text += room;
        length -= room;
        drain(s);
    }
    std::memcpy(s.buffer + s.used, text, length);
    s.used += length;
}

void put_byte(TextStream& s, char c) {
    if (s.used == s.capacity)
        drain(s);
    s.buffer[s.used++] = c;
}

void put_newline(TextStream& s) {
    put_byte(s, '\r');
    put_byte(s, '\n');
    if (s.line_buffered)
        drain(s);
}

void put_text(TextStream& s, const char* text, std::size_t length) {
    while (auto* newline = static_cast<const char*>(std::memchr(text, '\n', length))) {
        std::size_t n = static_cast<std::size_t>(newline - text);
        put_bytes(s, text, n);
        put_newline(s);
        text += n + 1;
        length -= n + 1;
    }
    put_bytes(s, text, length);
}

// Where sprintf's text goes: into the caller's buffer as it stands.
struct BufferSink {
    char* buffer;
    std::size_t count = 0;

    void text(const char* bytes, std::size_t length) {
        std::memcpy(buffer + count, bytes, length);
        count += length;
    }
    void plain(const char* bytes, std::size_t length) { text(bytes, length); }
    void newline() { buffer[count++] = '\n'; }
};

// Where printf's text goes: standard output, each "\n" as CR LF. Plain text holds no "\n".
struct StreamSink {
    std::size_t count = 0;

    void text(const char* bytes, std::size_t length) {
        put_text(out, bytes, length);
        count += length;
    }
    void plain(const char* bytes, std::size_t length) {
        put_bytes(out, bytes, length);
        count += length;
    }
    void newline() {
        put_newline(out);
        ++count;
    }
};

// Writes the decimal digits of the value, a minus sign first when negative.
template <typename Sink> void put_long(Sink& sink, long value) {
    unsigned long magnitude =
        value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    char digits[24];
    char* end = digits + sizeof digits;
    char* d = end;
    do {
        *--d = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--d = '-';
    sink.plain(d, static_cast<std::size_t>(end - d));
}

// The formats are a few bytes long, so they are walked byte by byte: each run of plain text,
// each newline and each conversion goes to the sink in one piece.
template <typename Sink> void format(Sink& sink, const char* fmt, va_list args) {
    for (;;) {
        const char* plain = fmt;
        while (*fmt && *fmt != '%' && *fmt != '\n')
            ++fmt;
        if (fmt != plain)
            sink.plain(plain, static_cast<std::size_t>(fmt - plain));
        if (!*fmt)
            return;
        if (*fmt++ == '\n') {
            sink.newline();
        } else if (*fmt == 's') {
            const char* s = va_arg(args, const char*);
            sink.text(s, std::strlen(s));
            ++fmt;
        } else if (fmt[0] == 'l' && fmt[1] == 'd') {
            put_long(sink, va_arg(args, long));
            fmt += 2;
        } else if (*fmt == '%') {
            sink.plain("%", 1);
            ++fmt;
        } else {
            // Not a conversion this library knows: written as it stands.
            sink.plain("%", 1);
        }
    }
}

} // namespace

int sprintf(char* buffer, const char* fmt, ...) {
    BufferSink sink{buffer};
    va_list args;
    va_start(args, fmt);
    format(sink, fmt, args);
    va_end(args);
    buffer[sink.count] = 0;
    return static_cast<int>(sink.count);
}

int printf(const char* fmt, ...) {
    prepare(out);
    StreamSink sink;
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
