#include <cstdio>
#include <cstdlib>

#include "lister.h"
#include "platform/diagnostics.h"
#include "platform/host/host_arguments.h"
#include "platform/host/host_volume.h"
#include "platform/host/stack_limit.h"
#include "platform/read_ahead/memory_limit.h"

int main(int argc, char** argv) {
    reserve_stack();
    limit_malloc_arenas();
    HostRequest request = host_request(argc, argv);
    if (request != HostRequest::list)
        return answer_request(request);
    char** specs = host_specs(argc, argv);
    if (!specs) {
        std::fputs("sizelist: out of memory\n", stderr);
        return 1;
    }
    HostVolume host;
    set_active_volume(&host);
    int status = sizelist::main(argc, specs);
    std::free(specs);
    // What was passed over was said on standard error; the exit status says it too.
    return status == 0 && clib::passed_over_anything() ? 1 : status;
}
