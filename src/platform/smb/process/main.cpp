// sizelist-smb: one connection to an SMB share for sizelist, which starts it with its socket at
// CHANNEL_FD. It logs in as the first message says, then answers requests for listings until
// the socket closes; it dies with its parent.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/smb/process/share_session.h"
#include "platform/smb/smb_protocol.h"

namespace {

using namespace smb;
using namespace smb::protocol;

// A listing the parent opened: its directory, or why it couldn't be opened, and the entry
// read last that did not fit in the reply it was read for.
struct OpenListing {
    bool used = false;
    ListingId id = 0;
    ShareSession::Directory* directory = nullptr;
    int error = 0;
    // A name longer than any server gives can't be passed on; the listing then ends with
    // ENAMETOOLONG once the rest is given.
    bool name_too_long = false;
    bool held = false;
    const char* held_name = nullptr;
    std::int64_t held_size = 0;
    std::uint32_t held_attributes = 0;
};

OpenListing listings[OPEN_LISTINGS_MAX];

OpenListing* listing_of(ListingId id) {
    for (OpenListing& listing : listings)
        if (listing.used && listing.id == id)
            return &listing;
    return nullptr;
}

void end_listing(ShareSession& session, OpenListing* listing) {
    if (listing->directory)
        session.close(listing->directory);
    *listing = OpenListing{};
}

bool send_packet(const void* data, std::size_t size) {
    return send(CHANNEL_FD, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

void open_listing(ShareSession& session, const Open& request, const char* path,
                  std::size_t path_length) {
    OpenListing* slot = nullptr;
    for (OpenListing& listing : listings)
        if (!listing.used) {
            slot = &listing;
            break;
        }
    // Without a slot the listing is unknown, and its first read ends it with EMFILE.
    if (!slot)
        return;
    slot->used = true;
    slot->id = request.listing;
    if (request.path_length == PATH_TOO_LONG) {
        slot->error = ENAMETOOLONG;
        return;
    }
    slot->directory = session.open(path, path_length);
    slot->error = slot->directory ? 0 : errno;
}

alignas(8) unsigned char reply_buffer[sizeof(BatchReply) + BATCH_BYTES_MAX];

bool answer_read(ShareSession& session, const Read& request) {
    auto* reply = reinterpret_cast<BatchReply*>(reply_buffer);
    *reply = BatchReply{Kind::read, request.listing, 0, 0, 0, 0};
    unsigned char* records = reply_buffer + sizeof(BatchReply);
    // Room for one record of any name at least, so that every reply that doesn't end the
    // listing carries one.
    std::size_t most = request.most < MIN_READ_BUFFER   ? MIN_READ_BUFFER
                       : request.most < BATCH_BYTES_MAX ? request.most
                                                        : BATCH_BYTES_MAX;
    OpenListing* listing = listing_of(request.listing);
    if (!listing || !listing->directory) {
        reply->ended = 1;
        reply->error = listing ? listing->error : EMFILE;
        if (listing)
            end_listing(session, listing);
        return send_packet(reply, sizeof *reply);
    }
    std::size_t used = 0;
    for (;;) {
        if (!listing->held) {
            if (!session.next(listing->directory, &listing->held_name, &listing->held_size,
                              &listing->held_attributes)) {
                reply->ended = 1;
                reply->error = listing->name_too_long ? ENAMETOOLONG : 0;
                end_listing(session, listing);
                break;
            }
            listing->held = true;
        }
        std::size_t length = std::strlen(listing->held_name);
        if (length == 0 || length > NAME_BYTES_MAX) {
            listing->name_too_long = listing->name_too_long || length > NAME_BYTES_MAX;
            listing->held = false;
            continue;
        }
        Record header{
            listing->held_size, listing->held_attributes, static_cast<std::uint16_t>(length), {}};
        std::size_t size = record_size(header);
        if (used + size > most)
            break;
        auto* record = reinterpret_cast<Record*>(records + used);
        std::memset(record, 0, size);
        *record = header;
        std::memcpy(record->name, listing->held_name, length);
        used += size;
        ++reply->records;
        listing->held = false;
    }
    reply->bytes = static_cast<std::uint32_t>(used);
    return send_packet(reply_buffer, sizeof *reply + used);
}

} // namespace

int main() {
    // Its parent's death ends it; a parent already gone leaves the socket closed, which ends it
    // at the first read.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGPIPE, SIG_IGN);
    static Login login;
    ssize_t got = recv(CHANNEL_FD, &login, sizeof login, 0);
    if (got != static_cast<ssize_t>(sizeof login) || login.kind != Kind::login)
        return 1;
    ShareSession session;
    LoginReply reply{Kind::login, 0, {}};
    reply.error = session.log_in(login.target, reply.message, sizeof reply.message);
    explicit_bzero(&login, sizeof login);
    if (!send_packet(&reply, sizeof reply) || reply.error != 0)
        return 0;
    alignas(8) static unsigned char request[sizeof(Open) + PATH_BYTES_MAX];
    for (;;) {
        got = recv(CHANNEL_FD, request, sizeof request, 0);
        if (got <= 0)
            break;
        Kind kind;
        if (static_cast<std::size_t>(got) < sizeof kind)
            break;
        std::memcpy(&kind, request, sizeof kind);
        if (kind == Kind::open && static_cast<std::size_t>(got) >= sizeof(Open)) {
            Open open;
            std::memcpy(&open, request, sizeof open);
            std::size_t path_length = static_cast<std::size_t>(got) - sizeof open;
            if (open.path_length != path_length &&
                !(open.path_length == PATH_TOO_LONG && path_length == 0))
                break;
            open_listing(session, open, reinterpret_cast<const char*>(request) + sizeof open,
                         path_length);
        } else if (kind == Kind::read && got == sizeof(Read)) {
            Read read;
            std::memcpy(&read, request, sizeof read);
            if (!answer_read(session, read))
                break;
        } else if (kind == Kind::close && got == sizeof(Close)) {
            Close close;
            std::memcpy(&close, request, sizeof close);
            if (OpenListing* listing = listing_of(close.listing))
                end_listing(session, listing);
        } else {
            break;
        }
    }
    for (OpenListing& listing : listings)
        if (listing.used)
            end_listing(session, &listing);
    return 0;
}
