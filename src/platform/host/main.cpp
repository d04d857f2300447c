#include <cstdio>
#include <cstdlib>

#include "lister.h"
#include "platform/diagnostics.h"
#include "platform/drives/drive_map.h"
#include "platform/drives/environment_drives.h"
#include "platform/host/host_arguments.h"
#include "platform/host/host_volume.h"
#include "platform/host/stack_limit.h"
#include "platform/read_ahead/memory_limit.h"
#include "platform/smb/smb_drive.h"

int main(int argc, char** argv) {
    reserve_stack();
    limit_malloc_arenas();
    HostRequest request = host_request(argc, argv);
    if (request != HostRequest::list)
        return answer_request(request, smb_drives_built());
    char** specs = host_specs(argc, argv);
    if (!specs) {
        std::fputs("sizelist: out of memory\n", stderr);
        return 1;
    }
    HostVolume host;
    // The drives end before C:, whose read-ahead they share.
    DriveMap drives(host);
    if (!map_environment_drives(drives, host)) {
        std::free(specs);
        return 1;
    }
    set_active_volume(&drives);
    int status = sizelist::main(argc, specs);
    std::free(specs);
    // What was passed over was said on standard error; the exit status says it too.
    return status == 0 && clib::passed_over_anything() ? 1 : status;
}
