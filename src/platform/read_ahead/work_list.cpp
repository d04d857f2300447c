/*
 * Threads two doubly linked lists through the same Work nodes: the linked work in order, and the
 * part of it on offer, in the same order. Linking puts work in both, withdrawing takes it out of
 * the offers alone, and unlinking takes it out of both. Nodes are neither allocated nor freed
 * here.
 */
#include "platform/read_ahead/work_list.h"

#include <cassert>

namespace read_ahead {

void WorkList::withdraw(Work* work) {
    if (!work->offered_)
        return;
    (work->offer_prev_ ? work->offer_prev_->offer_next_ : offers_head_) = work->offer_next_;
    (work->offer_next_ ? work->offer_next_->offer_prev_ : offers_tail_) = work->offer_prev_;
    work->offer_prev_ = work->offer_next_ = nullptr;
    work->offered_ = false;
}

// Links the work into the offer list where it stands in the work list: next to the nearest
// offered work on either side, looked for in both directions at once, since only directories
// being listed lie between.
void WorkList::offer(Work* work) {
    assert(work->linked_ && !work->offered_);
    Work* back = work->prev_;
    Work* ahead = work->next_;
    Work* after = nullptr;
    Work* before = nullptr;
    // In a list A B C D with A and D on offer, offering C looks at B and D first: D is on offer,
    // so C goes before D and after D's previous offer, A.
    for (; back || ahead;
         back = back ? back->prev_ : nullptr, ahead = ahead ? ahead->next_ : nullptr) {
        if (back && back->offered_) {
            after = back;
            before = back->offer_next_;
            break;
        }
        if (ahead && ahead->offered_) {
            before = ahead;
            after = ahead->offer_prev_;
            break;
        }
    }
    // Both are null when nothing else is on offer, and the work becomes head and tail at once.
    work->offer_prev_ = after;
    work->offer_next_ = before;
    (after ? after->offer_next_ : offers_head_) = work;
    (before ? before->offer_prev_ : offers_tail_) = work;
    work->offered_ = true;
}

void WorkList::unlink(Work* work) {
    if (!work->linked_)
        return;
    // Otherwise the offer list would still lead to work that has left the work list.
    withdraw(work);
    (work->prev_ ? work->prev_->next_ : head_) = work->next_;
    (work->next_ ? work->next_->prev_ : tail_) = work->prev_;
    work->prev_ = work->next_ = nullptr;
    work->linked_ = false;
}

// A null `before` appends at the tail.
void WorkList::link_before(Work* work, Work* before) {
    assert(!work->linked_ && (!before || before->linked_));
    work->next_ = before;
    work->prev_ = before ? before->prev_ : tail_;
    (work->prev_ ? work->prev_->next_ : head_) = work;
    (before ? before->prev_ : tail_) = work;
    work->linked_ = true;
    // Comes last because offer() searches outward through the links just set.
    offer(work);
}

#ifndef NDEBUG
void WorkList::check() const {
    const Work* offered = offers_head_;
    const Work* last = nullptr;
    for (const Work* work = head_; work; last = work, work = work->next_) {
        assert(work->linked_ && work->prev_ == last);
        if (!work->offered_)
            continue;
        // Offered work must turn up in the order of the offer list, which this cursor follows in
        // step.
        assert(work == offered);
        offered = offered->offer_next_;
    }
    assert(tail_ == last && !offered);
    const Work* previous = nullptr;
    for (const Work* work = offers_head_; work; previous = work, work = work->offer_next_)
        assert(work->offered_ && work->offer_prev_ == previous);
    assert(offers_tail_ == previous);
}
#endif

} // namespace read_ahead
