/*
 * Keeps an SMB connection in a child process and talks to it over a socket pair, one packet a
 * message. Starting spawns the program, sends the login and waits for its answer. A listing is
 * then begun without waiting, read in batches that each wait for one reply, and may be abandoned
 * without an answer. A failed send or an unsound reply breaks the channel for good, and later
 * reads end with ECONNRESET. Nothing here locks the channel, so calls on one connection must not
 * overlap.
 */
#include "platform/smb/smb_connection.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/smb/smb_protocol.h"

extern char** environ;

namespace smb {

using namespace protocol;

// A descriptor or pid of -1 means there is none. Once set, broken is never cleared: a new
// connection has to be started.
struct Connection::Channel {
    int fd = -1;
    pid_t pid = -1;
    bool broken = false;
    ListingId next_listing = 1;
};

namespace {

// Empty while no override is set. It is read without a lock, so it must be set before other
// threads start connections.
char helper_override[PATH_MAX];

// The format must hold exactly one %s for detail; a message without a detail passes "".
void say(Error* error, int code, const char* format, const char* detail) {
    error->code = code;
    std::snprintf(error->message, sizeof error->message, format, detail);
}

// The first of these that can be run: the connection program next to this executable (the
// build tree), where it is installed relative to the executable (an installed tree moved
// elsewhere as a whole), and where it was to be installed.
bool find_helper(char* path, std::size_t size) {
    // An override is taken without a check that it can be run; if it can't, the spawn fails and
    // start reports it.
    if (helper_override[0]) {
        std::snprintf(path, size, "%s", helper_override);
        return true;
    }
    char self[PATH_MAX];
    // readlink writes no NUL, so one byte is kept back for it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        self[length] = 0;
        if (char* slash = std::strrchr(self, '/')) {
            *slash = 0;
            // With the executable at /opt/bin/sizelist, self is now "/opt/bin" and the first
            // candidate "/opt/bin/sizelist-smb".
            for (const char* below : {"sizelist-smb", SIZELIST_SMB_HELPER_FROM_BINDIR}) {
                auto needed = std::snprintf(path, size, "%s/%s", self, below);
                if (needed >= 0 && static_cast<std::size_t>(needed) < size &&
                    access(path, X_OK) == 0)
                    return true;
            }
        }
    }
    // The last resort isn't tested with access, so that a missing program is reported by start
    // under this path. False means only that the path doesn't fit.
    return static_cast<std::size_t>(std::snprintf(path, size, "%s", SIZELIST_SMB_HELPER)) < size;
}

// A SOCK_SEQPACKET send passes the whole packet or fails, so there is no remainder to send.
// MSG_NOSIGNAL turns a dead peer into an error instead of a SIGPIPE.
bool send_all(int fd, const void* data, std::size_t size) {
    ssize_t sent;
    do
        sent = send(fd, data, size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// One packet: its head into head, the rest into body; the packet's size, or -1 when the socket
// failed, closed, or held more than fits.
ssize_t receive(int fd, void* head, std::size_t head_size, void* body, std::size_t body_size) {
    iovec parts[2] = {{head, head_size}, {body, body_size}};
    msghdr message{};
    // Two parts, so that the records land straight in the caller's buffer while the head goes to a
    // struct of its own.
    message.msg_iov = parts;
    message.msg_iovlen = body ? 2 : 1;
    ssize_t got;
    do
        got = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // 0 means that the other end closed. The kernel drops what didn't fit of a truncated packet,
    // so the packet can't be used.
    if (got <= 0 || (message.msg_flags & MSG_TRUNC))
        return -1;
    return got;
}

// Spawns the program with its end of the socket at CHANNEL_FD; -1 with errno when it can't be.
pid_t spawn_helper(const char* path, int child_end) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The copy made by dup2 is not close-on-exec, unlike both ends of the pair, so it is the one
    // that the program keeps.
    posix_spawn_file_actions_adddup2(&actions, child_end, CHANNEL_FD);
    // Signals as a fresh program has them, whatever the spawning thread blocks or ignores.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "sizelist-smb";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawn returns its error instead of setting errno, which the caller reads.
        errno = rc;
        return -1;
    }
    return pid;
}

// Can be called again: both fields are -1 afterwards, so the destructor does nothing for a process
// that read has already ended.
void end_process(Connection::Channel* channel) {
    if (channel->fd >= 0)
        close(channel->fd);
    channel->fd = -1;
    // The test matters: kill with -1 would signal every process it may. SIGKILL also ends a child
    // stuck on the network, so the wait, which leaves no zombie, is short.
    if (channel->pid > 0) {
        kill(channel->pid, SIGKILL);
        while (waitpid(channel->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    channel->pid = -1;
}

// Whether the records fill exactly bytes and each is whole: a name of 1 to NAME_BYTES_MAX
// bytes, no NUL in it and one after it.
bool records_sound(const unsigned char* records, std::size_t bytes, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // at never exceeds bytes, so the subtraction can't wrap. The fixed part must be there
        // before name_length is read.
        if (bytes - at < offsetof(Record, name))
            return false;
        const auto* record = reinterpret_cast<const Record*>(records + at);
        std::size_t length = record->name_length;
        // The order counts: the record is known to lie within bytes before its name and the NUL
        // after it are read.
        if (length == 0 || length > NAME_BYTES_MAX || bytes - at < record_size(*record) ||
            std::memchr(record->name, 0, length) || record->name[length] != 0)
            return false;
        at += record_size(*record);
    }
    return at == bytes;
}

} // namespace

void set_helper_path(const char* path) {
    std::snprintf(helper_override, sizeof helper_override, "%s", path);
}

Connection::Connection(std::unique_ptr<Channel> channel) : channel(std::move(channel)) {}

Connection::~Connection() {
    end_process(channel.get());
}

// Blocks until the login is answered. On null, error says why, and neither a child nor a
// descriptor is left behind.
std::unique_ptr<Connection> Connection::start(const DriveTarget& target, Error* error) {
    *error = Error{};
    char helper[PATH_MAX];
    if (!find_helper(helper, sizeof helper)) {
        say(error, ENAMETOOLONG, "cannot find the SMB connection program%s", "");
        return nullptr;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        say(error, errno, "cannot start an SMB connection: %s", std::strerror(errno));
        return nullptr;
    }
    // The child's end must not already sit at CHANNEL_FD, where dup2 would leave it close-on-exec.
    if (ends[1] == CHANNEL_FD) {
        // Gives the lowest free descriptor above CHANNEL_FD. If there is none, ends[1] becomes -1
        // and nothing is spawned.
        int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, CHANNEL_FD + 1);
        close(ends[1]);
        ends[1] = moved;
    }
    auto channel = std::make_unique<Channel>();
    channel->fd = ends[0];
    channel->pid = ends[1] < 0 ? -1 : spawn_helper(helper, ends[1]);
    // Taken before the close below, which may change errno.
    int spawn_error = errno;
    // With the parent's copy closed, the child's death closes the last one, and a waiting receive
    // returns instead of hanging.
    if (ends[1] >= 0)
        close(ends[1]);
    if (channel->pid < 0) {
        end_process(channel.get());
        error->code = spawn_error;
        std::snprintf(error->message, sizeof error->message, "cannot run %.160s: %s", helper,
                      std::strerror(spawn_error));
        return nullptr;
    }
    static_assert(sizeof(Login) < 8192, "a login is sent as one packet");
    Login login{Kind::login, target};
    bool sent = send_all(channel->fd, &login, sizeof login);
    // Wiped whether or not the send worked, since this copy holds the password.
    explicit_bzero(&login, sizeof login);
    LoginReply reply{};
    if (!sent || receive(channel->fd, &reply, sizeof reply, nullptr, 0) != sizeof reply ||
        reply.kind != Kind::login) {
        end_process(channel.get());
        say(error, ECONNRESET, "the SMB connection program %.160s ended before it logged in",
            helper);
        return nullptr;
    }
    if (reply.error != 0) {
        end_process(channel.get());
        // The text comes from another process, so its NUL is put in place before it is read as a
        // string.
        reply.message[sizeof reply.message - 1] = 0;
        error->code = reply.error;
        std::snprintf(error->message, sizeof error->message, "%s", reply.message);
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(std::move(channel)));
}

// Doesn't wait for the directory to open: an error shows at the first read. An id is returned even
// when the channel is broken, and that read then ends with ECONNRESET.
ListingId Connection::begin(const char* path, std::size_t length) {
    ListingId listing = channel->next_listing++;
    // 0 is skipped when the counter wraps.
    if (channel->next_listing == 0)
        channel->next_listing = 1;
    if (channel->broken)
        return listing;
    alignas(8) unsigned char request[sizeof(Open) + PATH_BYTES_MAX];
    bool fits = length <= PATH_BYTES_MAX;
    // A path that is too long goes out as the mark PATH_TOO_LONG with no bytes after it; the
    // program then answers the first read with ENAMETOOLONG, like any other failed open.
    Open open{Kind::open, listing, fits ? static_cast<std::uint32_t>(length) : PATH_TOO_LONG};
    std::memcpy(request, &open, sizeof open);
    if (fits)
        std::memcpy(request + sizeof open, path, length);
    if (!send_all(channel->fd, request, sizeof open + (fits ? length : 0)))
        channel->broken = true;
    return listing;
}

Batch Connection::read(ListingId listing, void* buffer, std::size_t capacity) {
    Batch batch;
    // The program raises a smaller request to MIN_READ_BUFFER, so its reply might not fit in a
    // smaller buffer.
    if (channel->broken || capacity < MIN_READ_BUFFER) {
        batch.ended = true;
        batch.error = channel->broken ? ECONNRESET : EINVAL;
        return batch;
    }
    std::size_t most = capacity < BATCH_BYTES_MAX ? capacity : BATCH_BYTES_MAX;
    Read request{Kind::read, listing, static_cast<std::uint32_t>(most)};
    BatchReply reply{};
    ssize_t got = -1;
    if (send_all(channel->fd, &request, sizeof request))
        got = receive(channel->fd, &reply, sizeof reply, buffer, most);
    // The size comes first: it rules out -1 and short packets before the fields are read, and
    // keeps got - sizeof reply from wrapping. 96 bytes after the head need reply.bytes == 96. A
    // reply without records must end the listing, so a caller that reads until the end always gets
    // further.
    bool sound =
        got >= static_cast<ssize_t>(sizeof reply) && reply.kind == Kind::read &&
        reply.listing == listing && reply.bytes == got - sizeof reply && reply.bytes <= most &&
        (reply.ended || reply.records > 0) &&
        records_sound(static_cast<const unsigned char*>(buffer), reply.bytes, reply.records);
    if (!sound) {
        // What a process that died or garbled its reply gave can't be trusted: it is given up.
        channel->broken = true;
        end_process(channel.get());
        batch.ended = true;
        batch.error = ECONNRESET;
        return batch;
    }
    batch.bytes = reply.bytes;
    batch.records = reply.records;
    batch.ended = reply.ended != 0;
    // An ended batch may still carry records, which are to be used before the error is. A negative
    // code is no errno and becomes EIO.
    batch.error = batch.ended ? reply.error : 0;
    if (batch.ended && batch.error < 0)
        batch.error = EIO;
    return batch;
}

// For a listing not read to its end, whose slot the program would otherwise keep. No reply comes,
// so the next packet received still belongs to the next read. The program ignores an id it no
// longer has.
void Connection::abandon(ListingId listing) {
    if (channel->broken)
        return;
    Close request{Kind::close, listing};
    if (!send_all(channel->fd, &request, sizeof request))
        channel->broken = true;
}

// True doesn't mean that the process is gone: a failed send in begin or abandon only sets the
// mark, and the destructor ends the process.
bool Connection::broken() const {
    return channel->broken;
}

// -1 once read has given the process up.
pid_t Connection::process() const {
    return channel->pid;
}

} // namespace smb
