/*
 * Makes the host's file system the active volume before the lister runs.
 */
#include "lister.h"
#include "platform/host_volume.h"

int main(int argc, char** argv) {
    HostVolume host;
    set_active_volume(&host);
    return sizelist::main(argc, argv);
}
