// The work list, the windows and the directories' lifetimes (see "Order", "Window" and
// "Lifetime" in read_ahead_state.h).
#include <cassert>
#include <chrono>
#include <cstdlib>
#include <new>
#include <unistd.h>

#include "platform/host/read_ahead/read_ahead_state.h"

namespace read_ahead {

using Directory = ReadAhead::Directory;
using State = ReadAhead::State;

namespace {

void withdraw(State* s, Work* work) {
    if (!work->offered)
        return;
    (work->offer_prev ? work->offer_prev->offer_next : s->offers_head) = work->offer_next;
    (work->offer_next ? work->offer_next->offer_prev : s->offers_tail) = work->offer_prev;
    work->offer_prev = work->offer_next = nullptr;
    work->offered = false;
}

// Links the work, which is linked, into the offer list where it stands in the work list: next
// to the nearest offered work on either side, looked for in both directions at once, since
// only directories being listed lie between.
void offer(State* s, Work* work) {
    assert(work->linked && !work->offered);
    Work* back = work->prev;
    Work* ahead = work->next;
    Work* after = nullptr;
    Work* before = nullptr;
    for (; back || ahead;
         back = back ? back->prev : nullptr, ahead = ahead ? ahead->next : nullptr) {
        if (back && back->offered) {
            after = back;
            before = back->offer_next;
            break;
        }
        if (ahead && ahead->offered) {
            before = ahead;
            after = ahead->offer_prev;
            break;
        }
    }
    work->offer_prev = after;
    work->offer_next = before;
    (after ? after->offer_next : s->offers_head) = work;
    (before ? before->offer_prev : s->offers_tail) = work;
    work->offered = true;
}

bool is_offered(const Work* work) {
    return work->kind != Work::LIST || !work->directory->listing;
}

} // namespace

void unlink_work(State* s, Work* work) {
    if (!work->linked)
        return;
    withdraw(s, work);
    (work->prev ? work->prev->next : s->head) = work->next;
    (work->next ? work->next->prev : s->tail) = work->prev;
    work->prev = work->next = nullptr;
    work->linked = false;
}

// Before `before`, which is linked, or at the end when it is null.
void link_before(State* s, Work* work, Work* before) {
    assert(!work->linked && (!before || before->linked));
    work->next = before;
    work->prev = before ? before->prev : s->tail;
    (work->prev ? work->prev->next : s->head) = work;
    (before ? before->prev : s->tail) = work;
    work->linked = true;
    if (is_offered(work))
        offer(s, work);
}

void begin_listing(State* s, Directory* d) {
    d->listing = true;
    keep_descriptor(s, d); // in use: not to be given up meanwhile
    withdraw(s, &d->list_work);
}

void end_listing(State* s, Directory* d) {
    d->listing = false;
    if (d->list_work.linked)
        offer(s, &d->list_work);
}

namespace {

// Where workers held back by the byte window are woken again; never once memory ran so short
// that none is left to them.
bool below_byte_low(const State* s) {
    std::size_t window = s->byte_window.load(std::memory_order_relaxed);
    return window && s->buffered_bytes.load() <= window - window / WINDOW_BATCH_DIVISOR;
}

void free_chunk(State* s, Chunk* chunk) {
    if (!chunk->ready.load(std::memory_order_relaxed))
        --s->unready_chunks; // dropped before its statuses were read
    unlink_work(s, &chunk->status_work);
    unlink_work(s, &chunk->children_work);
    assert(s->buffered_bytes.load() >= chunk->bytes);
    s->buffered_bytes.fetch_sub(chunk->bytes);
    chunk->~Chunk();
    std::free(chunk);
}

// The walker has passed or dropped all of it, or it is its own: the chunks from the one the
// walker reads, or from the first.
Chunk* first_unconsumed(const Directory* d) {
    return d->reading_started ? d->reading : d->first_chunk.load(std::memory_order_relaxed);
}

void drop_children(State* s, Chunk* chunk, std::uint32_t to) {
    char* records = chunk->records();
    for (std::uint32_t at = 0; at < to; at += listing::record_length(records + at))
        if (void* child = listing::record_child(records + at).load(std::memory_order_relaxed))
            drop_directory(s, static_cast<Directory*>(child));
}

void free_directory(State* s, Directory* d) {
    Chunk* chunk = first_unconsumed(d);
    while (chunk) {
        Chunk* next = chunk->next.load(std::memory_order_relaxed);
        drop_children(s, chunk, chunk->used);
        free_chunk(s, chunk);
        chunk = next;
    }
    unlink_work(s, &d->list_work);
    keep_descriptor(s, d);
    if (d->fd >= 0)
        close_descriptor(s, d->fd);
    --s->directories;
    if (d->dropped) {
        --s->dropped;
        wake_walker(s);
    }
    delete d;
    room_made(s);
}

// Starts the next subdirectory of the chunk that the walk enters, before the chunk's CHILDREN
// work, so that its own work comes before that of the next one.
void start_child(State* s, Chunk* chunk) {
    char* records = chunk->records();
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

bool byte_room(State* s) {
    std::size_t window = s->byte_window.load(std::memory_order_relaxed);
    if (s->buffered_bytes.load() < window)
        return true;
    // The walker frees chunks without the lock: it wakes a worker when it sees this flag,
    // and a flag set before the walker's load is seen there, else the room is seen here.
    s->byte_blocked.store(true);
    return s->buffered_bytes.load() < window;
}

} // namespace

void room_made(State* s) {
    unsigned batch = s->directory_window >= WINDOW_BATCH_DIVISOR
                         ? s->directory_window / WINDOW_BATCH_DIVISOR
                         : 1;
    if (s->held_by_window && s->directories + batch <= s->directory_window) {
        s->held_by_window = false;
        wake_workers(s, batch);
    }
    if (s->byte_blocked.load() && below_byte_low(s)) {
        s->byte_blocked.store(false);
        wake_workers(s, MAX_WORKERS);
    }
}

namespace {

thread_local bool on_worker = false;

} // namespace

void become_worker() {
    on_worker = true;
}

void pass_wakes_on(State* s) {
    unsigned count = s->deferred_wakes < WAKES_PASSED_ON ? s->deferred_wakes : WAKES_PASSED_ON;
    s->deferred_wakes -= count;
    wake_workers(s, count);
    if (s->deferred_wakes > s->idle_workers)
        s->deferred_wakes = s->idle_workers;
}

void wake_workers(State* s, unsigned count) {
    // Threads that are or will be free for it: all but those running work, which come back.
    unsigned coming = s->started + s->starting + s->to_start;
    unsigned free = coming > s->working ? coming - s->working : 0;
    if (count > free)
        ask_for_workers(s, count - free);
    unsigned woken = count < s->idle_workers ? count : s->idle_workers;
    if (!on_worker && woken) {
        unsigned left = woken - (s->running ? 0 : 1);
        s->deferred_wakes += left;
        if (s->deferred_wakes > s->idle_workers)
            s->deferred_wakes = s->idle_workers;
        woken -= left;
    }
    s->idle_workers -= woken;
    s->wake_tokens += woken;
    for (unsigned i = 0; i < woken; ++i)
        s->work_ready.notify_one();
}

void wake_walker(State* s) {
    if (s->walker_spinning)
        s->walker_wakes.fetch_add(1, std::memory_order_release);
    if (s->walker_waiting)
        s->walker_wake.notify_one();
}

namespace {

bool woken_while_spinning(State* s, unsigned seen) {
    auto until = std::chrono::steady_clock::now() + WALKER_SPIN;
    do {
        for (unsigned i = 0; i < PAUSES_PER_CLOCK_READ; ++i) {
            if (s->walker_wakes.load(std::memory_order_acquire) != seen)
                return true;
            pause_processor();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

} // namespace

void wait_for_wake(State* s, Lock& lock) {
    unsigned seen = s->walker_wakes.load(std::memory_order_relaxed);
    s->walker_spinning = true;
    lock.unlock();
    bool woken = woken_while_spinning(s, seen);
    lock.lock();
    s->walker_spinning = false;
    if (woken || s->walker_wakes.load(std::memory_order_relaxed) != seen)
        return;
    s->walker_waiting = true;
    s->walker_wake.wait(lock);
    s->walker_waiting = false;
}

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
    d->owes_open = entered;
    d->list_work.kind = Work::LIST;
    d->list_work.directory = d;
    if (record) {
        std::size_t length = std::strlen(listing::record_name(record));
        std::memcpy(d->name, listing::record_name(record), length + 1);
        d->path_length = parent->path_length + 1 + length;
        listing::record_child(record).store(d, std::memory_order_release);
    }
    ++s->directories;
    return d;
}

void release_busy(State* s, Directory* d) {
    --d->busy;
    if (!d->busy && d->dropped)
        free_directory(s, d);
    else
        settle_descriptor(s, d);
}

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
    ++s->dropped;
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
    for (std::uint32_t at = chunk->child_scan; at < chunk->used;
         at += listing::record_length(records + at))
        if (listing::record_kind(records + at) & listing::KIND_ENTERED)
            --d->unopened; // never started
    drop_children(s, chunk, chunk->child_scan);
    free_chunk(s, chunk);
    settle_descriptor(s, d);
    room_made(s);
}

void free_plain_chunk(State* s, Chunk* chunk) {
    assert(s->buffered_bytes.load() >= chunk->bytes);
    s->buffered_bytes.fetch_sub(chunk->bytes);
    chunk->~Chunk();
    std::free(chunk);
    if (s->byte_blocked.load() && below_byte_low(s)) {
        Lock lock(s->lock);
        room_made(s);
    }
}

Directory* start_for_walker(State* s, Directory* parent, Chunk* chunk, char* record) {
    bool entered = listing::record_kind(record) & listing::KIND_ENTERED;
    Directory* d = make_directory(s, parent, record, entered);
    if (!d)
        return nullptr;
    auto offset = static_cast<std::uint32_t>(record - chunk->records());
    if (entered && offset >= chunk->child_scan) {
        char* records = chunk->records();
        for (std::uint32_t at = chunk->child_scan; at < offset;
             at += listing::record_length(records + at))
            if (listing::record_kind(records + at) & listing::KIND_ENTERED)
                --parent->unopened; // passed over by the walker
        chunk->child_scan = offset + listing::record_length(record);
    }
    if (!entered)
        chunk->walker_children = true;
    link_front(s, &d->list_work);
    return d;
}

Work* pick_work(State* s) {
    for (Work* work = s->offers_head; work; work = work->offer_next) {
        switch (work->kind) {
        case Work::LIST: {
            Directory* d = work->directory;
            OpenState state = d->open_state.load(std::memory_order_relaxed);
            if (d->listing || state == OPENING) // OPENING: the walker is opening it
                continue;
            // Until a descriptor is released, after a worker found none to spare.
            if (state == PENDING && !s->held_by_descriptors && s->open_fds >= s->worker_fd_limit &&
                !s->idle_head)
                s->held_by_descriptors = true;
            // Opening it, or opening it again once its descriptor was given up, waits for a
            // descriptor as well: picked again at once, it would find none again, and the
            // worker would go round under the lock that a release of one needs.
            if ((state == PENDING || d->fd < 0) && s->held_by_descriptors)
                continue;
            if (!byte_room(s))
                continue;
            return work;
        }
        case Work::STATUS:
            if (join_statuses(work->chunk))
                return work;
            continue;
        case Work::CHILDREN:
            if (!work->chunk->ready.load(std::memory_order_relaxed))
                continue;
            if (s->directories < s->directory_window)
                return work;
            s->held_by_window = true;
            continue;
        }
    }
    return nullptr;
}

void run_work(State* s, Work* work, Spare* spare, Lock& lock) {
    switch (work->kind) {
    case Work::CHILDREN:
        start_child(s, work->chunk);
        return;
    case Work::STATUS: {
        Chunk* chunk = work->chunk;
        Directory* d = chunk->directory;
        ++d->busy; // counted in by pick_work
        int fd = d->fd;
        lock.unlock();
        read_status_ranges(s, chunk, fd);
        lock.lock();
        release_busy(s, d);
        return;
    }
    case Work::LIST: {
        Directory* d = work->directory;
        begin_listing(s, d);
        ++d->busy;
        if (d->open_state.load(std::memory_order_relaxed) == PENDING)
            open_and_list(s, d, spare, lock);
        else
            list_chunk(s, d, spare, lock, false);
        release_busy(s, d);
        return;
    }
    }
}

} // namespace read_ahead
