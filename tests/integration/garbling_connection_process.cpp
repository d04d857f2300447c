// A connection process that logs anyone in and then answers every read with a reply that no
// connection process may send, as FAKE_REPLY says: a record whose name runs past the reply's
// end, a name with a NUL inside, more bytes than were asked for, or no reply at all.
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/smb/smb_protocol.h"

using namespace smb;
using namespace smb::protocol;

int main() {
    static Login login;
    if (recv(CHANNEL_FD, &login, sizeof login, 0) != sizeof login)
        return 1;
    LoginReply reply{Kind::login, 0, {}};
    send(CHANNEL_FD, &reply, sizeof reply, MSG_NOSIGNAL);
    const char* mode = std::getenv("FAKE_REPLY");
    alignas(8) static unsigned char packet[sizeof(BatchReply) + 2 * BATCH_BYTES_MAX];
    alignas(8) static unsigned char request[4096];
    for (;;) {
        ssize_t got = recv(CHANNEL_FD, request, sizeof request, 0);
        if (got <= 0)
            return 0;
        Kind kind;
        std::memcpy(&kind, request, sizeof kind);
        if (kind != Kind::read)
            continue;
        Read read;
        std::memcpy(&read, request, sizeof read);
        if (std::strcmp(mode, "exit") == 0)
            return 0;
        auto* batch = reinterpret_cast<BatchReply*>(packet);
        auto* record = reinterpret_cast<Record*>(packet + sizeof *batch);
        *record = Record{5, 0, 4, {}};
        std::memcpy(record->name, "abc", 4);
        std::size_t bytes = record_size(*record);
        if (std::strcmp(mode, "overrun") == 0)
            record->name_length = 200;
        else if (std::strcmp(mode, "nul") == 0)
            record->name[1] = 0;
        else if (std::strcmp(mode, "too-much") == 0)
            bytes = read.most + 8;
        *batch = BatchReply{Kind::read, read.listing, static_cast<std::uint32_t>(bytes), 1, 0, 0};
        send(CHANNEL_FD, packet, sizeof *batch + bytes, MSG_NOSIGNAL);
    }
}
