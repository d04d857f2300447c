// The directories' descriptors: how many are held, when each is closed, which is given up at the
// limit, and how one given up is opened again (see "Descriptors" in state.h). Under the lock.
#pragma once

#include "platform/read_ahead/read_ahead.h"
#include "platform/read_ahead/spinning_mutex.h"
#include "platform/read_ahead/tuning.h"

namespace read_ahead {

class Descriptors {
  public:
    // Workers open up to worker_fd_limit descriptors, the walker up to fd_limit.
    Descriptors(unsigned fd_limit, unsigned worker_fd_limit);

    unsigned held() const { return open_fds_; } // queued ones included
    unsigned fd_limit() const { return fd_limit_; }
    // Counts a root's descriptor, which the walker opened.
    void count_root() { ++open_fds_; }

    // Chunks whose statuses are still to be read: their directories' descriptors are held.
    void chunk_unready() { ++unready_chunks_; }
    void chunk_ready() { --unready_chunks_; }

    // Workers are held back from opening (a worker found none to spare), until one is released.
    void hold_workers() { held_by_descriptors_ = true; }
    bool workers_held() const { return held_by_descriptors_; }
    // Whether a worker would find none to spare: the workers' limit reached, and none to give up.
    bool none_for_workers() const { return open_fds_ >= worker_fd_limit_ && !idle_head_; }
    // The walker is making room: workers open nothing meanwhile.
    bool walker_needs_room() const { return walker_needs_room_; }

    // Descriptors queued to be closed, and being closed by workers.
    unsigned queued() const { return closing_count_; }
    bool closing() const { return closing_now_ != 0; }

    // In debug builds: asserts its invariants (see state.h).
    void check() const;

  private:
    friend void keep_descriptor(ReadAhead::State* s, ReadAhead::Directory* d);
    friend void settle_descriptor(ReadAhead::State* s, ReadAhead::Directory* d);
    friend void release_descriptor(ReadAhead::State* s);
    friend bool reserve_descriptor(ReadAhead::State* s, unsigned limit);
    friend bool reserve_for_open(ReadAhead::State* s, bool walker);
    friend bool open_finished(ReadAhead::State* s, int fd, int error, bool walker);
    friend void close_descriptor(ReadAhead::State* s, int fd);
    friend void close_queued(ReadAhead::State* s, Lock& lock);
    friend void close_queued_now(ReadAhead::State* s);
    friend bool room_may_come(ReadAhead::State* s, unsigned tries);
    friend void make_room(ReadAhead::State* s, Lock& lock, unsigned tries);
    friend void room_made_for_walker(ReadAhead::State* s);
    friend void walker_opened(ReadAhead::State* s);
    friend int directory_descriptor(ReadAhead::State* s, ReadAhead::Directory* d, bool walker);
    void idle_append(ReadAhead::Directory* d);

    unsigned open_fds_ = 0;
    unsigned unready_chunks_ = 0; // of every directory
    unsigned worker_opens_ = 0;   // directories being opened by workers
    bool held_by_descriptors_ = false;
    bool walker_needs_room_ = false;
    // The walker waited for a descriptor held outside the read-ahead and none came; cleared
    // once one of its opens succeeds.
    bool waited_in_vain_ = false;
    int closing_[CLOSING_CAPACITY];
    unsigned closing_count_ = 0;
    unsigned closing_now_ = 0; // taken from the queue by workers that are closing them
    const unsigned fd_limit_;
    unsigned worker_fd_limit_; // lowered when the system refuses a worker a descriptor
    ReadAhead::Directory* idle_head_ = nullptr;
    ReadAhead::Directory* idle_tail_ = nullptr;
};

// Takes the directory's descriptor out of those that may be given up.
void keep_descriptor(ReadAhead::State* s, ReadAhead::Directory* d);
// Closes the descriptor once it is no longer needed, or lets it be given up.
void settle_descriptor(ReadAhead::State* s, ReadAhead::Directory* d);
// Counts one descriptor less, which lets workers held back for one go on.
void release_descriptor(ReadAhead::State* s);
// Counts one more descriptor within the limit, giving one up at the limit.
bool reserve_descriptor(ReadAhead::State* s, unsigned limit);
// Counts the descriptor of a directory about to be opened, within the thread's limit: for a
// worker, false when there is none to spare, and workers are then held back; the walker is
// counted past the limit when nothing can be given up (openat then decides).
bool reserve_for_open(ReadAhead::State* s, bool walker);
// An open that reserve_for_open counted gave fd, or failed for `error`: false when a worker was
// refused a descriptor by the system, and should leave the directory for later (the workers'
// limit is then lowered to what is held).
bool open_finished(ReadAhead::State* s, int fd, int error, bool walker);
// Queues a descriptor done with to be closed without the lock, or closes it when no worker
// runs, the queue is full or the workers' limit is near.
void close_descriptor(ReadAhead::State* s, int fd);
// For a worker: closes the queued descriptors with the lock let go; returns locked.
void close_queued(ReadAhead::State* s, Lock& lock);
// Closes the queued descriptors at once, for the end of a walk.
void close_queued_now(ReadAhead::State* s);
// For the walker, whose open (its `tries`th) failed for want of descriptors although the count
// let it try: whether to try again, as one can come back (one may be given up, or is held
// only until statuses are read, or is being closed, or was held for a moment by the C
// library, which a worker's free may open a file for, unless such a wait came to nothing
// since its last open that succeeded); then making it come back: giving one up, or waiting a
// moment. Meanwhile workers open nothing, so that what comes back goes to the walker, until it
// is done (room_made_for_walker).
bool room_may_come(ReadAhead::State* s, unsigned tries);
void make_room(ReadAhead::State* s, Lock& lock, unsigned tries);
void room_made_for_walker(ReadAhead::State* s);
// One of the walker's opens succeeded: waiting for a descriptor is worth it again.
void walker_opened(ReadAhead::State* s);
bool out_of_descriptors(int error);
// For the walker: whether an open that failed so may succeed once room is made (descriptors,
// or the kernel's memory that closing them gives back).
bool out_of_room(int error);
// The directory's descriptor, opened again if it was given up (where its listing left off, if it
// had not ended); -1 if that fails, with errno saying why. At the limit, or when the system
// refuses a descriptor, a worker gets NO_ROOM; the walker tries past the limit all the same.
constexpr int NO_ROOM = -2;
int directory_descriptor(ReadAhead::State* s, ReadAhead::Directory* d, bool walker);

} // namespace read_ahead
