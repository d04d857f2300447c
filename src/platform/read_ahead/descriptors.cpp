#include "platform/read_ahead/descriptors.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/host/host_path.h"
#include "platform/read_ahead/scheduler.h"
#include "platform/read_ahead/state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

Descriptors::Descriptors(unsigned fd_limit, unsigned worker_fd_limit)
    : fd_limit_(fd_limit), worker_fd_limit_(worker_fd_limit) {}

void Descriptors::idle_append(Directory* d) {
    d->idle_prev = idle_tail_;
    d->idle_next = nullptr;
    (idle_tail_ ? idle_tail_->idle_next : idle_head_) = d;
    idle_tail_ = d;
    d->idle = true;
}

#ifndef NDEBUG
void Descriptors::check() const {
    assert(worker_fd_limit_ <= fd_limit_ && closing_count_ <= CLOSING_CAPACITY);
    assert(closing_count_ + closing_now_ <= open_fds_);
    unsigned idle = 0;
    const Directory* previous = nullptr;
    for (const Directory* d = idle_head_; d; previous = d, d = d->idle_next, ++idle) {
        // Free to give up: open, in no one's use, not a root, with no statuses to read.
        assert(d->idle && d->idle_prev == previous && d->fd >= 0);
        assert(!d->busy && !d->listing && !d->is_root && !d->unready_chunks);
    }
    assert(idle_tail_ == previous && closing_count_ + closing_now_ + idle <= open_fds_);
}
#endif

namespace {

bool needs_descriptor(const Directory* d) {
    return d->is_root || !d->ended.load(std::memory_order_relaxed) || d->unready_chunks ||
           d->unopened;
}

// Closes the descriptor of a directory that may be given up; its count goes to the caller.
void give_up(State* s, Directory* victim) {
    keep_descriptor(s, victim);
    ::close(victim->fd);
    victim->fd = -1;
}

} // namespace

void keep_descriptor(State* s, Directory* d) {
    if (!d->idle)
        return;
    Descriptors& fds = s->descriptors;
    (d->idle_prev ? d->idle_prev->idle_next : fds.idle_head_) = d->idle_next;
    (d->idle_next ? d->idle_next->idle_prev : fds.idle_tail_) = d->idle_prev;
    d->idle_prev = d->idle_next = nullptr;
    d->idle = false;
}

void release_descriptor(State* s) {
    Descriptors& fds = s->descriptors;
    assert(fds.open_fds_);
    --fds.open_fds_;
    if (fds.held_by_descriptors_) {
        fds.held_by_descriptors_ = false;
        s->pool.wake(1);
    }
}

void settle_descriptor(State* s, Directory* d) {
    keep_descriptor(s, d);
    if (d->fd < 0 || d->busy || d->listing)
        return;
    Descriptors& fds = s->descriptors;
    if (!needs_descriptor(d)) {
        close_descriptor(s, d->fd);
        d->fd = -1;
        if (fds.walker_needs_room_)
            s->walker_wait.wake();
    } else if (!d->is_root && !d->unready_chunks &&
               (d->ended.load(std::memory_order_relaxed) || d->resume >= 0)) {
        // Only kept for subdirectories still to be opened, or for a listing that can go on
        // from where it is: it may be given up, and is now the most recently used.
        fds.idle_append(d);
        if (fds.walker_needs_room_)
            s->walker_wait.wake();
    }
}

bool reserve_descriptor(State* s, unsigned limit) {
    Descriptors& fds = s->descriptors;
    if (fds.open_fds_ < limit) {
        ++fds.open_fds_;
        return true;
    }
    if (fds.closing_count_) {
        ::close(fds.closing_[--fds.closing_count_]); // its count goes to the new one
        return true;
    }
    Directory* victim = fds.idle_head_;
    if (!victim)
        return false;
    give_up(s, victim);
    return true;
}

bool reserve_for_open(State* s, bool walker) {
    Descriptors& fds = s->descriptors;
    if (reserve_descriptor(s, walker ? fds.fd_limit_ : fds.worker_fd_limit_)) {
        fds.worker_opens_ += !walker;
        return true;
    }
    if (!walker) {
        fds.held_by_descriptors_ = true;
        return false;
    }
    ++fds.open_fds_; // the walker tries all the same: openat tells
    return true;
}

bool open_finished(State* s, int fd, int error, bool walker) {
    Descriptors& fds = s->descriptors;
    fds.worker_opens_ -= !walker;
    if (fd < 0)
        release_descriptor(s);
    if (fd >= 0 || walker || !(out_of_descriptors(error) || error == ENOMEM))
        return true;
    // The process holds more than was thought: open fewer, and leave this one for later.
    if (fds.open_fds_ < fds.worker_fd_limit_)
        fds.worker_fd_limit_ = fds.open_fds_;
    fds.held_by_descriptors_ = true;
    return false;
}

void close_descriptor(State* s, int fd) {
    Descriptors& fds = s->descriptors;
    if (s->pool.has_workers() && fds.closing_count_ < CLOSING_CAPACITY &&
        fds.open_fds_ + CLOSING_CAPACITY <= fds.worker_fd_limit_) {
        fds.closing_[fds.closing_count_++] = fd;
        return;
    }
    ::close(fd);
    release_descriptor(s);
}

void close_queued(State* s, Lock& lock) {
    Descriptors& fds = s->descriptors;
    int queued[CLOSING_CAPACITY];
    unsigned count = fds.closing_count_;
    std::memcpy(queued, fds.closing_, count * sizeof *queued);
    fds.closing_count_ = 0;
    fds.closing_now_ += count;
    lock.unlock();
    for (unsigned i = 0; i < count; ++i)
        ::close(queued[i]);
    lock.lock();
    fds.closing_now_ -= count;
    fds.open_fds_ -= count;
    if (count && fds.held_by_descriptors_) {
        fds.held_by_descriptors_ = false;
        s->pool.wake(count);
    }
    s->walker_wait.wake(); // it may wait for them at the end of a walk
}

void close_queued_now(State* s) {
    Descriptors& fds = s->descriptors;
    while (fds.closing_count_) {
        ::close(fds.closing_[--fds.closing_count_]);
        release_descriptor(s);
    }
}

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

bool out_of_room(int error) {
    return out_of_descriptors(error) || error == ENOMEM;
}

bool room_may_come(State* s, unsigned tries) {
    Descriptors& fds = s->descriptors;
    if (tries >= MOST_TRIES)
        return false;
    if (fds.idle_head_ || fds.closing_count_ || fds.closing_now_ || fds.unready_chunks_ ||
        fds.worker_opens_ || s->pool.working())
        return true;
    // Once waiting for one held elsewhere has come to nothing, the walker's next opens are not
    // kept waiting for it too: under a limit that leaves it none, every directory would.
    if (tries < TRIES_FOR_OTHERS && !fds.waited_in_vain_)
        return true;
    fds.waited_in_vain_ = true;
    return false;
}

void make_room(State* s, Lock& lock, unsigned tries) {
    Descriptors& fds = s->descriptors;
    fds.walker_needs_room_ = true;
    bool made = false;
    if (fds.closing_count_) {
        close_queued_now(s);
        made = true;
    } else if (Directory* victim = fds.idle_head_) {
        give_up(s, victim);
        release_descriptor(s);
        made = true;
    }
    if (made && tries == 1)
        return;
    // Workers reading statuses or closing wake the walker when they are done; the wait is
    // bounded all the same, as nothing else is waited for here. It lets the lock go, so that
    // workers can end what keeps their descriptors.
    s->walker_wait.wait_a_moment(lock, ROOM_WAIT);
}

void room_made_for_walker(State* s) {
    Descriptors& fds = s->descriptors;
    if (!fds.walker_needs_room_)
        return;
    fds.walker_needs_room_ = false;
    if (fds.held_by_descriptors_) {
        fds.held_by_descriptors_ = false;
        s->pool.wake(1);
    }
}

void walker_opened(State* s) {
    s->descriptors.waited_in_vain_ = false;
}

namespace {

// Opens the directory again, given up before: only to open subdirectories relative to it once
// its listing has ended, else to read on from where it was left.
int open_again(int parent_fd, const Directory* d) {
    if (d->ended.load(std::memory_order_relaxed))
        return openat(parent_fd, d->name, PATH_FLAGS);
    int fd = openat(parent_fd, d->name, LIST_FLAGS);
    if (fd >= 0 && lseek(fd, d->resume, SEEK_SET) != d->resume) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int directory_descriptor(State* s, Directory* d, bool walker) {
    if (d->fd >= 0)
        return d->fd;
    Descriptors& fds = s->descriptors;
    if (!walker && fds.walker_needs_room_)
        return NO_ROOM;
    Directory* parent = d->parent;
    if (!parent || d->open_state.load(std::memory_order_relaxed) != OPENED)
        return -1;
    // Rare, so done under the lock: open the parents again as far as one is open.
    ++d->busy;
    int result = directory_descriptor(s, parent, walker); // the parent's, or why it has none
    int error = errno;
    if (result >= 0) {
        int parent_fd = result;
        ++parent->busy;
        keep_descriptor(s, parent);
        bool reserved = reserve_descriptor(s, fds.fd_limit_);
        if (!reserved && walker) {
            // Workers hold the rest for a moment; the walker, which everything waits for,
            // is not turned away by the count but only by openat, as for its own opens.
            ++fds.open_fds_;
            reserved = true;
        }
        result = NO_ROOM;
        if (reserved) {
            d->fd = open_again(parent_fd, d);
            error = errno;
            if (d->fd < 0)
                release_descriptor(s);
            else if (walker)
                fds.waited_in_vain_ = false;
            // A worker refused a descriptor leaves the directory until one comes back, as at
            // the count's limit; the walker, which may wait for one, is told why.
            result = d->fd < 0 && !walker && out_of_room(error) ? NO_ROOM : d->fd;
        }
        --parent->busy;
        settle_descriptor(s, parent);
    }
    --d->busy;
    errno = error;
    return result;
}

} // namespace read_ahead
