// The work list, the windows and the descriptors of a ReadAhead; the invariants that this file
// keeps are stated in read_ahead_state.h.
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "platform/read_ahead_state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

namespace {

// Links are never followed: O_NOFOLLOW with O_DIRECTORY refuses a link as not a directory.
constexpr int LIST_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A descriptor given up is opened again only to open subdirectories relative to it.
constexpr int REOPEN_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// May be called on work that is not linked, so callers that drop, finish or free things need not
// track whether it was taken out before. Each conditional picks the place that points to this
// work: a neighbour's link, or the list's head or tail when there is no neighbour.
void unlink_work(State* s, Work* work) {
    if (!work->linked)
        return;
    (work->prev ? work->prev->next : s->head) = work->next;
    (work->next ? work->next->prev : s->tail) = work->prev;
    work->prev = work->next = nullptr;
    work->linked = false;
}

// Before `before`, which is linked, or at the end when it is null.
void link_before(State* s, Work* work, Work* before) {
    assert(!work->linked && (!before || before->linked));
    // A null `before` leaves `next` null and takes the old tail as `prev`, so an empty list needs
    // no case of its own: head and tail both become this work.
    work->next = before;
    work->prev = before ? before->prev : s->tail;
    (work->prev ? work->prev->next : s->head) = work;
    (before ? before->prev : s->tail) = work;
    work->linked = true;
}

void idle_remove(State* s, Directory* d) {
    if (!d->idle)
        return;
    (d->idle_prev ? d->idle_prev->idle_next : s->idle_head) = d->idle_next;
    (d->idle_next ? d->idle_next->idle_prev : s->idle_tail) = d->idle_prev;
    d->idle_prev = d->idle_next = nullptr;
    d->idle = false;
}

// The idle list runs from least to most recently used. Its members have an open descriptor that no
// thread is using, and reserve_descriptor closes the one at the head first. The caller has taken
// the directory out beforehand.
void idle_append(State* s, Directory* d) {
    d->idle_prev = s->idle_tail;
    d->idle_next = nullptr;
    (s->idle_tail ? s->idle_tail->idle_next : s->idle_head) = d;
    s->idle_tail = d;
    d->idle = true;
}

// The root keeps its descriptor until it is freed. Another directory needs its own while its
// listing goes on, while statuses are read relative to it, or while a subdirectory has still to be
// opened relative to it.
bool needs_descriptor(const Directory* d) {
    return d->is_root || !d->ended.load(std::memory_order_relaxed) || d->unready_chunks ||
           d->unopened;
}

// Work held back by a window or the descriptors may run now.
void room_made(State* s) {
    if (s->head)
        wake_workers(s, 1);
}

// Closes the descriptor once it is no longer needed; one that is only kept for subdirectories
// still to be opened may be given up, and becomes the most recently used.
void settle_descriptor(State* s, Directory* d) {
    // Taken out even if it goes straight back in: appending it again is what makes it the most
    // recently used. A busy directory stays out of the list, so its descriptor can't be given up
    // during a call that uses it.
    idle_remove(s, d);
    if (d->fd < 0 || d->busy || d->listing)
        return;
    if (!needs_descriptor(d)) {
        ::close(d->fd);
        d->fd = -1;
        --s->open_fds;
        room_made(s);
    } else if (!d->is_root && d->ended.load(std::memory_order_relaxed) && !d->unready_chunks) {
        idle_append(s, d);
    }
}

// One more descriptor within the limit, giving up the least recently used one at the limit.
bool reserve_descriptor(State* s, unsigned limit) {
    // On success the count already includes the descriptor the caller is about to open, so a
    // caller whose open fails must take one off. With a limit of 8 and 8 open, closing the victim
    // and promising its place to the caller leaves the count at 8. The caller first takes the
    // directory it opens from out of the idle list, or that one could be the victim.
    if (s->open_fds < limit) {
        ++s->open_fds;
        return true;
    }
    Directory* victim = s->idle_head;
    if (!victim)
        return false;
    idle_remove(s, victim);
    ::close(victim->fd);
    victim->fd = -1;
    return true;
}

void free_chunk(State* s, Chunk* chunk) {
    unlink_work(s, &chunk->status_work);
    unlink_work(s, &chunk->children_work);
    // The same sum that list_chunk added. The chunk was built with placement new in memory from
    // malloc, hence the explicit destructor call and free.
    s->buffered_bytes.fetch_sub(sizeof(Chunk) + chunk->used);
    chunk->~Chunk();
    std::free(chunk);
}

// The walker has passed or dropped all of it, or it is its own: the chunks from the one the
// walker reads, or from the first.
Chunk* first_unconsumed(const Directory* d) {
    return d->reading_started ? d->reading : d->first_chunk.load(std::memory_order_relaxed);
}

// Drops the directories made for records before offset `to`, which must be a record's start or the
// end. Dropping one clears its record's child, so a second pass over the same records finds
// nothing to do.
void drop_children(State* s, Chunk* chunk, std::uint32_t to) {
    char* records = chunk->records();
    for (std::uint32_t at = 0; at < to; at += listing::record_length(records + at))
        if (void* child = listing::record_child(records + at).load(std::memory_order_relaxed))
            drop_directory(s, static_cast<Directory*>(child));
}

void free_directory(State* s, Directory* d) {
    Chunk* chunk = first_unconsumed(d);
    // A directory that was busy when dropped may have gained a chunk since, so the chunks are gone
    // through again here. The next pointer is read before the chunk that holds it is freed.
    while (chunk) {
        Chunk* next = chunk->next.load(std::memory_order_relaxed);
        drop_children(s, chunk, chunk->used);
        free_chunk(s, chunk);
        chunk = next;
    }
    unlink_work(s, &d->list_work);
    idle_remove(s, d);
    if (d->fd >= 0) {
        ::close(d->fd);
        --s->open_fds;
    }
    --s->directories;
    delete d;
    // One directory fewer may let CHILDREN work held back by DIRECTORY_WINDOW run, and a closed
    // descriptor may let a pending directory be opened.
    room_made(s);
}

// Called without the lock, by the thread that brought the chunk's pending count to zero. Marking
// the records needs every status, and is done before the lock is taken so that others don't wait
// for it.
void complete_chunk(State* s, Chunk* chunk) {
    Directory* d = chunk->directory;
    unsigned entered =
        listing::mark_entered(chunk->records(), chunk->used, s->enters, d->path_length);
    Lock lock(s->lock);
    chunk->entered = entered;
    unlink_work(s, &chunk->status_work);
    if (!entered)
        unlink_work(s, &chunk->children_work);
    --d->unready_chunks;
    // Each entered subdirectory is now owed an open, which keeps this directory's descriptor
    // needed. Each is counted off once: when its open succeeds or fails, when it is dropped
    // unopened, or when the walker passes it unstarted.
    d->unopened += entered;
    // The release store publishes the marks made above. Nothing below touches the chunk, as it may
    // be consumed and freed once it is seen to be ready.
    chunk->ready.store(true, std::memory_order_release);
    if (entered && !d->dropped)
        wake_workers(s, entered);
    wake_walker(s);
    settle_descriptor(s, d);
}

// Starts the next subdirectory of the chunk that the walk enters, before the chunk's CHILDREN
// work, so that its own work comes before that of the next one.
void start_child(State* s, Chunk* chunk) {
    char* records = chunk->records();
    // Resumes where the last call stopped. Only one subdirectory is started per call, and the
    // CHILDREN work stays linked behind it until a scan finds no more or memory runs out.
    for (std::uint32_t at = chunk->child_scan; at < chunk->used;) {
        char* record = records + at;
        at += listing::record_length(record);
        if (!(listing::record_kind(record) & listing::KIND_ENTERED) ||
            listing::record_child(record).load(std::memory_order_relaxed))
            continue;
        Directory* d = make_directory(s, chunk->directory, record, true);
        if (!d)
            break; // the walker opens it when it gets there
        chunk->child_scan = at;
        link_before(s, &d->list_work, &chunk->children_work);
        return;
    }
    unlink_work(s, &chunk->children_work);
}

// False sets byte_blocked, which makes free_plain_chunk take the lock and wake a worker. The
// second load catches bytes freed between the first load and the store.
bool byte_room(State* s) {
    if (s->buffered_bytes.load() < BYTE_WINDOW)
        return true;
    // The walker frees chunks without the lock: it wakes a worker when it sees this flag,
    // and a flag set before the walker's load is seen there, else the room is seen here.
    s->byte_blocked.store(true);
    return s->buffered_bytes.load() < BYTE_WINDOW;
}

} // namespace

void wake_workers(State* s, unsigned count) {
    unsigned woken = count < s->idle_workers ? count : s->idle_workers;
    // Taken off the idle count here rather than when the workers run, so that a second call before
    // then doesn't count on the same ones. With 3 idle and a count of 5, 3 tokens are handed out
    // and none is left idle.
    s->idle_workers -= woken;
    s->wake_tokens += woken;
    for (unsigned i = 0; i < woken; ++i)
        s->work_ready.notify_one();
}

void wake_walker(State* s) {
    if (s->walker_waiting)
        s->walker_wake.notify_one();
}

// In an empty list the head is null, which link_before takes as the end: the same place.
void link_front(State* s, Work* work) {
    link_before(s, work, s->head);
}

Directory* make_directory(State* s, Directory* parent, char* record, bool entered) {
    auto* d = new (std::nothrow) Directory();
    if (!d)
        return nullptr;
    d->parent = parent;
    d->record = record;
    d->is_root = !parent;
    // Says that the parent's `unopened` includes this directory, so it is true only for a
    // subdirectory that the walk enters.
    d->owes_open = entered;
    d->list_work.kind = Work::LIST;
    d->list_work.directory = d;
    if (record) {
        std::size_t length = std::strlen(listing::record_name(record));
        // Copied because the directory can outlive its record: a drop during an open lets the
        // parent's chunk be freed while openat still reads the name. For a parent path of 10
        // characters and the name "src", the path length is 10 + 1 + 3 = 14.
        std::memcpy(d->name, listing::record_name(record), length + 1);
        d->path_length = parent->path_length + 1 + length;
        listing::record_child(record).store(d, std::memory_order_release);
    }
    ++s->directories;
    return d;
}

// Opens a given-up descriptor again, going up through the parents until one has its own and then
// back down by name. Returns -1 if the directory was never opened, if no descriptor can be spared
// or if an open fails. The lock is held throughout.
int descriptor_for_child(State* s, Directory* d) {
    if (d->fd >= 0)
        return d->fd;
    Directory* parent = d->parent;
    if (!parent || d->open_state.load(std::memory_order_relaxed) != OPENED)
        return -1;
    ++d->busy;
    int parent_fd = descriptor_for_child(s, parent);
    if (parent_fd >= 0) {
        ++parent->busy;
        idle_remove(s, parent);
        if (reserve_descriptor(s, s->fd_limit)) {
            d->fd = openat(parent_fd, d->name, REOPEN_FLAGS);
            if (d->fd < 0)
                --s->open_fds;
        }
        --parent->busy;
        settle_descriptor(s, parent);
    }
    --d->busy;
    return d->fd;
}

// Returns whether the directory is now open. A worker that lacks a descriptor gives up and leaves
// it PENDING for a later try; the walker goes on, past the limit if it must, and its result is
// final. The lock is let go around openat, and OPENING keeps pick_work away meanwhile.
bool open_directory(State* s, Directory* d, Lock& lock, bool walker) {
    Directory* parent = d->parent;
    int parent_fd = parent ? descriptor_for_child(s, parent) : -1;
    if (parent_fd < 0 && !walker)
        return false;
    bool reserved = parent_fd >= 0;
    if (reserved) {
        // Being busy keeps the parent from being freed, and its descriptor from being closed,
        // while the lock is let go.
        ++parent->busy;
        idle_remove(s, parent);
        reserved = reserve_descriptor(s, walker ? s->fd_limit : s->worker_fd_limit);
        if (!reserved && !walker) {
            release_busy(s, parent);
            return false;
        }
    }
    d->open_state.store(OPENING, std::memory_order_relaxed);
    int fd = -1;
    // Stands when there is no parent descriptor to open from: the walker then marks the directory
    // FAILED.
    int error = EBADF;
    if (parent_fd >= 0) {
        lock.unlock();
        fd = openat(parent_fd, d->name, LIST_FLAGS);
        error = errno;
        lock.lock();
    }
    if (reserved && fd < 0)
        --s->open_fds;
    // The walker opened it without a reservation, so it is counted now, even beyond the limit.
    if (fd >= 0 && !reserved)
        ++s->open_fds;
    if (fd < 0 && !walker && (error == EMFILE || error == ENFILE || error == ENOMEM)) {
        // The process holds more than was thought: leave it to the walker.
        if (s->open_fds < s->worker_fd_limit)
            s->worker_fd_limit = s->open_fds;
        d->open_state.store(PENDING, std::memory_order_relaxed);
        release_busy(s, parent);
        return false;
    }
    // Settled whether the open worked or not, as the parent's descriptor is no longer needed for
    // it. The local `parent` is used because a drop during the open sets d->parent to null.
    if (d->owes_open) {
        d->owes_open = false;
        --parent->unopened;
    }
    if (fd >= 0) {
        d->fd = fd;
        d->open_state.store(OPENED, std::memory_order_release);
    } else {
        d->open_state.store(FAILED, std::memory_order_release);
        unlink_work(s, &d->list_work);
    }
    if (parent_fd >= 0)
        release_busy(s, parent);
    else if (parent)
        settle_descriptor(s, parent);
    wake_walker(s);
    return fd >= 0;
}

void list_chunk(State* s, Directory* d, char* buffer, Lock& lock) {
    // Read under the lock; the caller has marked the directory busy, so the descriptor stays open
    // during the reads below.
    int fd = d->fd;
    lock.unlock();
    bool ended;
    std::size_t used = listing::read_records(fd, buffer, listing::CHUNK_BYTES, &ended);
    Chunk* chunk = nullptr;
    if (used) {
        void* memory = std::malloc(sizeof(Chunk) + used);
        if (memory) {
            chunk = new (memory) Chunk();
            chunk->directory = d;
            chunk->used = static_cast<std::uint32_t>(used);
            chunk->status_work.kind = Work::STATUS;
            chunk->status_work.chunk = chunk;
            chunk->children_work.kind = Work::CHILDREN;
            chunk->children_work.chunk = chunk;
            std::memcpy(chunk->records(), buffer, used);
            listing::prepare_records(chunk->records(), used, &chunk->ranges);
            // One for each range and one for this thread, which gives up its own on leaving. With
            // 3 ranges it starts at 4, so the chunk can't be complete while this thread still
            // looks for ranges.
            chunk->pending.store(chunk->ranges.count + 1, std::memory_order_relaxed);
        } else {
            ended = true; // as a failed read: the listing ends here
        }
    }
    lock.lock();
    if (chunk) {
        if (d->last_chunk)
            d->last_chunk->next.store(chunk, std::memory_order_release);
        else
            d->first_chunk.store(chunk, std::memory_order_release);
        d->last_chunk = chunk;
        ++d->unready_chunks;
        s->buffered_bytes.fetch_add(sizeof(Chunk) + used);
        if (!d->dropped) {
            // Gives the order statuses, children, then the rest of the listing. As start_child
            // puts a subdirectory's listing before the CHILDREN work, everything below that
            // subdirectory comes before its next sibling. A dropped directory gets no new work.
            link_before(s, &chunk->status_work, &d->list_work);
            link_before(s, &chunk->children_work, &d->list_work);
        }
    }
    if (ended) {
        // Stored after the chunk is linked, so that a thread that sees the end also finds the last
        // chunk.
        d->ended.store(true, std::memory_order_release);
        unlink_work(s, &d->list_work);
    }
    // From here another worker may read the directory's next chunk while this one reads statuses.
    d->listing = false;
    // This thread takes one range itself, so it wakes a worker for each of the others and one more
    // if the listing goes on: 4 ranges and more to list wake up to 4.
    if (!d->dropped)
        wake_workers(s, (chunk ? chunk->ranges.count - 1 : 0) + (ended ? 0 : 1));
    wake_walker(s);
    if (chunk) {
        lock.unlock();
        read_status_ranges(s, chunk, fd);
        lock.lock();
    }
}

void read_status_ranges(State* s, Chunk* chunk, int fd) {
    for (;;) {
        // Ranges are claimed without the lock. The count runs past ranges.count as threads find
        // nothing left, so readers compare it with less-than.
        unsigned range = chunk->claimed.fetch_add(1, std::memory_order_relaxed);
        bool took = range < chunk->ranges.count;
        if (took)
            listing::read_statuses(fd, chunk->records(), chunk->ranges.start[range],
                                   chunk->ranges.start[range + 1]);
        // A range done, or this thread leaving: the last of all makes the chunk ready.
        if (chunk->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            complete_chunk(s, chunk);
            return;
        }
        if (!took)
            return;
    }
}

// The directory may be gone on return: if it was dropped while busy, the last user frees it here.
void release_busy(State* s, Directory* d) {
    --d->busy;
    if (!d->busy && d->dropped)
        free_directory(s, d);
    else
        settle_descriptor(s, d);
}

// Cuts the directory off from its parent and record, which may be freed next, and takes all work
// below it off the list. If a thread is still using it, release_busy frees it later.
void drop_directory(State* s, Directory* d) {
    if (d->owes_open && d->open_state.load(std::memory_order_relaxed) == PENDING) {
        d->owes_open = false;
        --d->parent->unopened;
        settle_descriptor(s, d->parent);
    }
    if (d->record)
        listing::record_child(d->record).store(nullptr, std::memory_order_relaxed);
    d->record = nullptr;
    d->parent = nullptr;
    d->dropped = true;
    unlink_work(s, &d->list_work);
    for (Chunk* chunk = first_unconsumed(d); chunk;
         chunk = chunk->next.load(std::memory_order_relaxed)) {
        drop_children(s, chunk, chunk->used);
        unlink_work(s, &chunk->status_work);
        unlink_work(s, &chunk->children_work);
    }
    if (!d->busy)
        free_directory(s, d);
}

void consume_chunk(State* s, Directory* d, Chunk* chunk) {
    char* records = chunk->records();
    // Records before child_scan were started or already counted off, so only the entered ones from
    // there on are still owed. Those started settle their share when opened or dropped.
    for (std::uint32_t at = chunk->child_scan; at < chunk->used;
         at += listing::record_length(records + at))
        if (listing::record_kind(records + at) & listing::KIND_ENTERED)
            --d->unopened; // never started
    drop_children(s, chunk, chunk->child_scan);
    free_chunk(s, chunk);
    settle_descriptor(s, d);
    room_made(s);
}

// Takes the lock only when a worker was held back for bytes. It unlinks nothing, so neither of the
// chunk's works may be linked: complete_chunk has unlinked both when no subdirectory is entered.
void free_plain_chunk(State* s, Chunk* chunk) {
    s->buffered_bytes.fetch_sub(sizeof(Chunk) + chunk->used);
    chunk->~Chunk();
    std::free(chunk);
    if (s->byte_blocked.load()) {
        Lock lock(s->lock);
        s->byte_blocked.store(false);
        room_made(s);
    }
}

Directory* start_for_walker(State* s, Directory* parent, Chunk* chunk, char* record) {
    bool entered = listing::record_kind(record) & listing::KIND_ENTERED;
    Directory* d = make_directory(s, parent, record, entered);
    if (!d)
        return nullptr;
    auto offset = static_cast<std::uint32_t>(record - chunk->records());
    // Moves the scan past this record so that start_child goes on behind the walker. If entered
    // records 2 and 3 lie between the scan and record 4, both are counted off, while record 4
    // stays owed until it is opened.
    if (entered && offset >= chunk->child_scan) {
        char* records = chunk->records();
        for (std::uint32_t at = chunk->child_scan; at < offset;
             at += listing::record_length(records + at))
            if (listing::record_kind(records + at) & listing::KIND_ENTERED)
                --parent->unopened; // passed over by the walker
        chunk->child_scan = offset + listing::record_length(record);
    }
    link_front(s, &d->list_work);
    return d;
}

Work* pick_work(State* s) {
    // Takes the first work that can run now, which is what the walker needs soonest. Work held
    // back stays linked and is passed over, so that later work can go ahead.
    for (Work* work = s->head; work; work = work->next) {
        switch (work->kind) {
        case Work::LIST: {
            Directory* d = work->directory;
            OpenState state = d->open_state.load(std::memory_order_relaxed);
            if (d->listing || state == OPENING) // OPENING: the walker is opening it
                continue;
            // Only an open needs a free descriptor or an idle one to give up; a directory already
            // open may be listed at the limit.
            if (state == PENDING && s->open_fds >= s->worker_fd_limit && !s->idle_head)
                continue;
            if (!byte_room(s))
                continue;
            return work;
        }
        case Work::STATUS:
            if (work->chunk->claimed.load(std::memory_order_relaxed) < work->chunk->ranges.count)
                return work;
            continue;
        case Work::CHILDREN:
            // Until the chunk is ready its records aren't marked as entered, and start_child would
            // find none to start.
            if (work->chunk->ready.load(std::memory_order_relaxed) &&
                s->directories < DIRECTORY_WINDOW)
                return work;
            continue;
        }
    }
    return nullptr;
}

void run_work(State* s, Work* work, char* buffer, Lock& lock) {
    switch (work->kind) {
    case Work::CHILDREN:
        start_child(s, work->chunk);
        return;
    case Work::STATUS: {
        Chunk* chunk = work->chunk;
        Directory* d = chunk->directory;
        ++d->busy;
        chunk->pending.fetch_add(1, std::memory_order_relaxed);
        int fd = d->fd;
        lock.unlock();
        read_status_ranges(s, chunk, fd);
        lock.lock();
        release_busy(s, d);
        return;
    }
    case Work::LIST: {
        Directory* d = work->directory;
        // Set before open_directory lets the lock go, so that pick_work gives this listing to no
        // other worker.
        d->listing = true;
        ++d->busy;
        bool open = d->open_state.load(std::memory_order_relaxed) == OPENED;
        if (!open && d->open_state.load(std::memory_order_relaxed) == PENDING)
            open = open_directory(s, d, lock, false);
        // It may have been dropped during the open; it is then not read, and release_busy frees it
        // if no other thread uses it.
        if (open && !d->dropped) {
            list_chunk(s, d, buffer, lock);
        } else {
            d->listing = false;
            wake_walker(s);
        }
        release_busy(s, d);
        return;
    }
    }
}

} // namespace read_ahead
