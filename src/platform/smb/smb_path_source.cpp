#include "platform/smb/smb_path_source.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/doscalls.h"

namespace {

static_assert(read_ahead::ENTRY_READONLY == FILE_READONLY &&
              read_ahead::ENTRY_HIDDEN == FILE_HIDDEN && read_ahead::ENTRY_SYSTEM == FILE_SYSTEM &&
              read_ahead::ENTRY_ARCHIVED == FILE_ARCHIVED);

// The read-ahead holds names of at most this many bytes, as a match does.
constexpr std::size_t LONGEST_NAME = 255;
// A connection's batch: a few hundred records a read.
constexpr std::size_t BATCH_BYTES = 16384;

class SmbPathConnection : public read_ahead::PathConnection {
  public:
    explicit SmbPathConnection(std::unique_ptr<smb::Connection> connection)
        : connection(std::move(connection)) {}
    ~SmbPathConnection() override { end_listing(); }

    int begin(const char* path) override {
        end_listing();
        listing = connection->begin(path, std::strlen(path));
        open = true;
        used = next = 0;
        batch_ended = false;
        batch_error = 0;
        return connection->broken() ? ECONNRESET : 0;
    }

    std::size_t read(char* buffer, std::size_t capacity, bool* ended, int* error) override {
        std::size_t put = 0;
        *ended = false;
        *error = 0;
        for (;;) {
            while (next < used) {
                const auto* record = reinterpret_cast<const smb::Record*>(batch + next);
                bool is_directory = record->attributes & FILE_DIRECTORY;
                // A name the walk can't hold is passed over, and said with its directory.
                bool holdable = record->name_length <= LONGEST_NAME;
                std::size_t length = holdable ? record->name_length : 1;
                std::size_t bytes = read_ahead::record_bytes(length);
                if (capacity - put < bytes)
                    return put;
                if (holdable)
                    read_ahead::put_record(buffer + put, record->name, length, record->size,
                                           is_directory,
                                           static_cast<unsigned char>(record->attributes));
                else
                    read_ahead::put_passed_over(buffer + put, ENAMETOOLONG);
                put += bytes;
                next += smb::record_size(*record);
            }
            if (batch_ended) {
                open = false;
                *ended = true;
                *error = batch_error;
                return put;
            }
            if (put)
                return put;
            smb::Batch got = connection->read(listing, batch, sizeof batch);
            used = got.bytes;
            next = 0;
            batch_ended = got.ended;
            batch_error = got.error;
        }
    }

    bool lost() const override { return connection->broken(); }

  private:
    void end_listing() {
        if (open && !batch_ended && !connection->broken())
            connection->abandon(listing);
        open = false;
    }

    std::unique_ptr<smb::Connection> connection;
    smb::ListingId listing = 0;
    bool open = false;
    bool batch_ended = false;
    int batch_error = 0;
    std::size_t used = 0;
    std::size_t next = 0;
    alignas(8) unsigned char batch[BATCH_BYTES];
};

// A connection that failed for want of what this machine gives (processes, memory,
// descriptors), or whose process died before it logged in: another may be had.
bool worth_asking_again(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE ||
           error == ECONNRESET;
}

} // namespace

std::unique_ptr<read_ahead::PathConnection> SmbPathSource::connect() {
    if (int error = refused.load(std::memory_order_relaxed)) {
        errno = error;
        return nullptr;
    }
    smb::Error why;
    std::unique_ptr<smb::Connection> connection = smb::Connection::start(target, &why);
    if (!connection) {
        int error = why.code != 0 ? why.code : ECONNREFUSED;
        if (!worth_asking_again(error))
            refused.store(error, std::memory_order_relaxed);
        errno = error;
        return nullptr;
    }
    // Memory that can't be had is one connection less, never an exception on a worker's thread.
    std::unique_ptr<read_ahead::PathConnection> made(new (std::nothrow)
                                                         SmbPathConnection(std::move(connection)));
    if (!made)
        errno = ENOMEM;
    return made;
}
