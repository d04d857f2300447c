// The work still to do, in the order in which the walker will need its result, and the part of
// it that is on offer to workers (see "Order" in state.h). Under the lock.
#pragma once

#include "platform/read_ahead/read_ahead.h"

namespace read_ahead {

struct Chunk;

// A directory's next chunk to read (LIST), a chunk's statuses to read (STATUS) or its
// subdirectories to start (CHILDREN). Its links are the work list's.
class Work {
  public:
    enum Kind : unsigned char { LIST, STATUS, CHILDREN };

    // What it is: set once, before it is linked.
    void assign(Kind kind, ReadAhead::Directory* directory, Chunk* chunk) {
        kind_ = kind;
        directory_ = directory;
        chunk_ = chunk;
    }
    Kind kind() const { return kind_; }
    ReadAhead::Directory* directory() const { return directory_; } // LIST
    Chunk* chunk() const { return chunk_; }                        // STATUS, CHILDREN

    bool linked() const { return linked_; }
    bool offered() const { return offered_; }
    // The work before and after it in the list, and the next on offer.
    Work* prev() const { return prev_; }
    Work* next() const { return next_; }
    Work* next_offered() const { return offer_next_; }

  private:
    friend class WorkList;
    // In the order a pick reads them: the next on offer, then what it is.
    Work* prev_ = nullptr;
    Work* next_ = nullptr;
    Work* offer_prev_ = nullptr;
    Work* offer_next_ = nullptr;
    Kind kind_ = LIST;
    bool linked_ = false;
    bool offered_ = false;
    ReadAhead::Directory* directory_ = nullptr;
    Chunk* chunk_ = nullptr;
};

class WorkList {
  public:
    // Links the work before `before`, which is linked, or at the end when it is null, and offers
    // it: nothing is linked while its directory is being listed.
    void link_before(Work* work, Work* before);
    void link_front(Work* work) { link_before(work, head_); }
    // Takes the work out, if it is linked.
    void unlink(Work* work);
    // Takes linked work off offer while its directory is being listed, and offers it again.
    void withdraw(Work* work);
    void offer(Work* work);

    Work* first() const { return head_; }
    Work* first_offered() const { return offers_head_; }

    // In debug builds: asserts that both lists are linked both ways, and that the offers are linked
    // work, in the work list's order.
    void check() const;

  private:
    Work* head_ = nullptr;
    Work* tail_ = nullptr;
    Work* offers_head_ = nullptr;
    Work* offers_tail_ = nullptr;
};

} // namespace read_ahead
