/*
 * Serves listings of real directories under a root as read-ahead records, and loses or refuses
 * connections on demand. The source decides at connect time whether a connection is to be lost;
 * begin then takes in a whole directory, and read hands it out in batches. Connections count their
 * calls in the source they came from.
 */
#include "support/host_path_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace {

struct Entry {
    std::string name;
    std::int64_t size;
    bool is_directory;
    unsigned char attributes;
};

class HostPathConnection : public read_ahead::PathConnection {
  public:
    HostPathConnection(HostPathSource* source, bool to_lose) : source_(source), to_lose_(to_lose) {}

    int begin(const char* path) override {
        ++source_->begins;
        entries_.clear();
        at_ = 0;
        // A loss is permanent: every later begin or read on this connection gives ECONNRESET.
        if (lost_ || source_->server_stopped()) {
            lost_ = true;
            return ECONNRESET;
        }
        std::string directory = source_->root();
        if (*path) {
            directory += '/';
            directory += path;
        }
        DIR* dir = opendir(directory.c_str());
        if (!dir)
            return errno;
        while (dirent* entry = readdir(dir)) {
            struct stat status;
            // lstat doesn't follow links, so a link to a directory is listed as a non-directory;
            // an entry that can't be examined is left out.
            if (lstat((directory + "/" + entry->d_name).c_str(), &status) != 0)
                continue;
            bool is_directory = S_ISDIR(status.st_mode);
            unsigned char attributes = (status.st_mode & S_IWUSR) ? 0 : read_ahead::ENTRY_READONLY;
            if (!is_directory)
                attributes |= read_ahead::ENTRY_ARCHIVED;
            entries_.push_back(
                {entry->d_name, is_directory ? 0 : status.st_size, is_directory, attributes});
        }
        closedir(dir);
        if (source_->reorder_when_begun_again && source_->begun_before(path) > 0)
            std::reverse(entries_.begin(), entries_.end());
        return 0;
    }

    std::size_t read(char* buffer, std::size_t capacity, bool* ended, int* error) override {
        ++source_->reads;
        ++reads_;
        *ended = false;
        *error = 0;
        // reads_ runs on across begins: with lose_after 3, two reads succeed and the third loses
        // the connection.
        if (lost_ || source_->server_stopped() || (to_lose_ && reads_ >= source_->lose_after)) {
            lost_ = true;
            *ended = true;
            *error = ECONNRESET;
            return 0;
        }
        std::size_t used = 0;
        for (unsigned given = 0; given < source_->records_a_read && at_ < entries_.size();
             ++given, ++at_) {
            const Entry& entry = entries_[at_];
            std::size_t bytes = read_ahead::record_bytes(entry.name.size());
            // The break leaves at_ alone, so a record that doesn't fit opens the next read.
            if (capacity - used < bytes)
                break;
            read_ahead::put_record(buffer + used, entry.name.data(), entry.name.size(), entry.size,
                                   entry.is_directory, entry.attributes);
            used += bytes;
        }
        *ended = at_ == entries_.size();
        return used;
    }

    bool lost() const override { return lost_; }

  private:
    // Not owned; the source must outlive its connections.
    HostPathSource* source_;
    std::vector<Entry> entries_;
    std::size_t at_ = 0;
    unsigned reads_ = 0;
    bool to_lose_;
    bool lost_ = false;
};

} // namespace

std::unique_ptr<read_ahead::PathConnection> HostPathSource::connect() {
    if ((only_maker_connects && std::this_thread::get_id() != maker_) || server_stopped()) {
        ++refused;
        errno = ECONNREFUSED;
        return nullptr;
    }
    ++connections;
    bool walker = std::this_thread::get_id() == maker_;
    // With lose_after 0 nothing is lost or counted here. With walker_connections_to_lose 2, the
    // maker thread's first two connections are to be lost and its third isn't.
    bool to_lose =
        lose_after && (walker ? walker_connections_++ < walker_connections_to_lose : lose_workers);
    return std::make_unique<HostPathConnection>(this, to_lose);
}

unsigned HostPathSource::begun_before(const std::string& path) {
    std::lock_guard<std::mutex> hold(begun_lock_);
    // Gives the count before this call, so 0 the first time a path is seen.
    return begun_[path]++;
}
