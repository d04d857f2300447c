// A path source over a host directory, for the read-ahead's tests: each connection lists a
// directory below the root by its path (readdir, and lstat for sizes), a few records a read,
// as a connection to a server would, and can be made to fail as one does.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/read_ahead/path_source.h"

class HostPathSource : public read_ahead::PathSource {
  public:
    explicit HostPathSource(std::string root) : root_(std::move(root)) {}

    std::unique_ptr<read_ahead::PathConnection> connect() override;

    // Faults, each off unless set.
    // Only the thread that made the source gets connections; the others are refused.
    bool only_maker_connects = false;
    // Connections lost at their lose_after-th read: every worker's (a connection made on another
    // thread than the maker's) when lose_workers, and the first walker_connections_to_lose of the
    // maker's thread.
    unsigned lose_after = 0;
    bool lose_workers = false;
    unsigned walker_connections_to_lose = 0;
    // Once this many reads were made over all connections, every connection is lost and no
    // new one is had, as when the server stops (0: never).
    unsigned server_stops_after = 0;
    // A directory begun again lists its entries in the reverse order, as one that changed.
    bool reorder_when_begun_again = false;
    // Records a read gives at most.
    unsigned records_a_read = 16;

    // What the connections did, for the tests to see the faults at work.
    std::atomic<unsigned> connections{0};
    std::atomic<unsigned> refused{0};
    std::atomic<unsigned> begins{0};
    std::atomic<unsigned> reads{0};

    const std::string& root() const { return root_; }
    bool server_stopped() const { return server_stops_after && reads.load() >= server_stops_after; }
    // Counts a begin of the path: how many times it was begun before.
    unsigned begun_before(const std::string& path);

  private:
    std::string root_;
    std::thread::id maker_ = std::this_thread::get_id();
    unsigned walker_connections_ = 0; // on the maker's thread alone
    std::mutex begun_lock_;
    std::map<std::string, unsigned> begun_;
};
