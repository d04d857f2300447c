// How many workers started: asked by tests and the benchmark only, and in a file of its own so
// that the program, which never asks, does not carry it.
#include "platform/read_ahead/state.h"

unsigned ReadAhead::workers() const {
    read_ahead::Lock lock(state->lock);
    return state->pool.started();
}
