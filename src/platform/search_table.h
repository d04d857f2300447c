// The searches a volume holds open: each under its handle until it is closed, and all of them in
// a chain from the innermost (the one started last) out.
#pragma once

#include <cassert>

#include "platform/doscalls.h"

// Search is a volume's own record of a search, with the fields `HDIR handle` and
// `Search* outer`, which the table keeps.
template <class Search> class SearchTable {
  public:
    // Searches open at once; one more is refused with ERROR_NO_MORE_SEARCH_HANDLES.
    static constexpr unsigned MAX_SEARCHES = 512;
    // The handle that every lookup of a single name shares, which the table never gives: the
    // lookup has yielded its one match, so there is nothing to advance and nothing to release.
    static constexpr HDIR SINGLE_MATCH = 1;

    // Handles are generation * MAX_SEARCHES + slot, so that a handle closed twice never reaches
    // the search that took its slot; they stay below `limit`.
    explicit SearchTable(HDIR limit) : last_generation((limit - 1) / MAX_SEARCHES - 1) {}

    bool has_room() const { return open < MAX_SEARCHES; }
    // Gives the search its handle, in the first free slot, and makes it the innermost. There
    // must be room.
    HDIR add(Search* search) {
        assert(has_room());
        unsigned slot = 0;
        while (slots[slot])
            ++slot;
        generation = generation >= last_generation ? 1 : generation + 1;
        search->handle = generation * MAX_SEARCHES + slot;
        search->outer = innermost_;
        innermost_ = search;
        slots[slot] = search;
        ++open;
        return search->handle;
    }
    // The open search of the handle, or null.
    Search* find(HDIR handle) const {
        Search* search = slots[handle % MAX_SEARCHES];
        return search && search->handle == handle ? search : nullptr;
    }
    // Takes the open search out of the table and of the chain.
    void remove(Search* search) {
        Search** link = &innermost_;
        while (*link != search)
            link = &(*link)->outer;
        *link = search->outer;
        slots[search->handle % MAX_SEARCHES] = nullptr;
        --open;
    }
    Search* innermost() const { return innermost_; }

  private:
    const ULONG last_generation;
    Search* slots[MAX_SEARCHES] = {};
    Search* innermost_ = nullptr;
    ULONG generation = 0;
    unsigned open = 0;
};
