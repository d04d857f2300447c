// sizelist with the host volume reading everything on one thread: the reference whose output
// the benchmark compares the default walk's against.
#include "lister.h"
#include "platform/host/host_volume.h"
#include "platform/read_ahead/memory_limit.h"

int main(int argc, char** argv) {
    limit_malloc_arenas();
    HostVolume host(0);
    set_active_volume(&host);
    return sizelist::main(argc, argv);
}
