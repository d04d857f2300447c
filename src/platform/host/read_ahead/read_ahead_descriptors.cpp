// The directories' descriptors: when each is closed, which is given up at the limit, and how
// one given up is opened again (see "Descriptors" in read_ahead_state.h).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/host/host_path.h"
#include "platform/host/read_ahead/read_ahead_state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

namespace {

void idle_append(State* s, Directory* d) {
    d->idle_prev = s->idle_tail;
    d->idle_next = nullptr;
    (s->idle_tail ? s->idle_tail->idle_next : s->idle_head) = d;
    s->idle_tail = d;
    d->idle = true;
}

bool needs_descriptor(const Directory* d) {
    return d->is_root || !d->ended.load(std::memory_order_relaxed) || d->unready_chunks ||
           d->unopened;
}

} // namespace

void keep_descriptor(State* s, Directory* d) {
    if (!d->idle)
        return;
    (d->idle_prev ? d->idle_prev->idle_next : s->idle_head) = d->idle_next;
    (d->idle_next ? d->idle_next->idle_prev : s->idle_tail) = d->idle_prev;
    d->idle_prev = d->idle_next = nullptr;
    d->idle = false;
}

void release_descriptor(State* s) {
    --s->open_fds;
    if (s->held_by_descriptors) {
        s->held_by_descriptors = false;
        wake_workers(s, 1);
    }
}

void settle_descriptor(State* s, Directory* d) {
    keep_descriptor(s, d);
    if (d->fd < 0 || d->busy || d->listing)
        return;
    if (!needs_descriptor(d)) {
        close_descriptor(s, d->fd);
        d->fd = -1;
        if (s->walker_needs_room)
            wake_walker(s);
    } else if (!d->is_root && !d->unready_chunks &&
               (d->ended.load(std::memory_order_relaxed) || d->resume >= 0)) {
        // Only kept for subdirectories still to be opened, or for a listing that can go on
        // from where it is: it may be given up, and is now the most recently used.
        idle_append(s, d);
        if (s->walker_needs_room)
            wake_walker(s);
    }
}

bool reserve_descriptor(State* s, unsigned limit) {
    if (s->open_fds < limit) {
        ++s->open_fds;
        return true;
    }
    if (s->closing_count) {
        ::close(s->closing[--s->closing_count]); // its count goes to the new one
        return true;
    }
    Directory* victim = s->idle_head;
    if (!victim)
        return false;
    keep_descriptor(s, victim);
    ::close(victim->fd);
    victim->fd = -1;
    return true;
}

void close_descriptor(State* s, int fd) {
    if (s->started && s->closing_count < CLOSING_CAPACITY &&
        s->open_fds + CLOSING_CAPACITY <= s->worker_fd_limit) {
        s->closing[s->closing_count++] = fd;
        return;
    }
    ::close(fd);
    release_descriptor(s);
}

void close_queued(State* s, Lock& lock) {
    int fds[CLOSING_CAPACITY];
    unsigned count = s->closing_count;
    std::memcpy(fds, s->closing, count * sizeof *fds);
    s->closing_count = 0;
    s->closing_now += count;
    lock.unlock();
    for (unsigned i = 0; i < count; ++i)
        ::close(fds[i]);
    lock.lock();
    s->closing_now -= count;
    s->open_fds -= count;
    if (count && s->held_by_descriptors) {
        s->held_by_descriptors = false;
        wake_workers(s, count);
    }
    wake_walker(s); // it may wait for them at the end of a walk
}

void close_queued_now(State* s) {
    while (s->closing_count) {
        ::close(s->closing[--s->closing_count]);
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
    if (tries >= MOST_TRIES)
        return false;
    if (s->idle_head || s->closing_count || s->closing_now || s->unready_chunks ||
        s->worker_opens || s->working)
        return true;
    // Once waiting for one held elsewhere has come to nothing, the walker's next opens are not
    // kept waiting for it too: under a limit that leaves it none, every directory would.
    if (tries < TRIES_FOR_OTHERS && !s->waited_in_vain)
        return true;
    s->waited_in_vain = true;
    return false;
}

void make_room(State* s, Lock& lock, unsigned tries) {
    s->walker_needs_room = true;
    bool made = false;
    if (s->closing_count) {
        close_queued_now(s);
        made = true;
    } else if (Directory* victim = s->idle_head) {
        keep_descriptor(s, victim);
        ::close(victim->fd);
        victim->fd = -1;
        release_descriptor(s);
        made = true;
    }
    if (made && tries == 1)
        return;
    // Workers reading statuses or closing wake the walker when they are done; the wait is
    // bounded all the same, as nothing else is waited for here. It lets the lock go, so that
    // workers can end what keeps their descriptors.
    s->walker_waiting = true;
    s->walker_wake.wait_for(lock, ROOM_WAIT);
    s->walker_waiting = false;
}

void room_made_for_walker(State* s) {
    if (!s->walker_needs_room)
        return;
    s->walker_needs_room = false;
    if (s->held_by_descriptors) {
        s->held_by_descriptors = false;
        wake_workers(s, 1);
    }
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
    if (!walker && s->walker_needs_room)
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
        bool reserved = reserve_descriptor(s, s->fd_limit);
        if (!reserved && walker) {
            // Workers hold the rest for a moment; the walker, which everything waits for,
            // is not turned away by the count but only by openat, as for its own opens.
            ++s->open_fds;
            reserved = true;
        }
        result = NO_ROOM;
        if (reserved) {
            d->fd = open_again(parent_fd, d);
            error = errno;
            if (d->fd < 0)
                release_descriptor(s);
            else if (walker)
                s->waited_in_vain = false;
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
