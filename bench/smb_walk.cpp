// The walk on one connection, for the benchmark: libsmbclient lists a share's tree depth first on
// one context, as smbclient's recursive listing does, and prints the count of files and the sum
// of their sizes. It logs in as libsmbclient does by default (the benchmark's share admits
// guests). Names are put in URLs as they are: the benchmark's tree has letters, digits and dots.
//
//     smb_walk smb://HOST:PORT/SHARE
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <libsmbclient.h>
#include <string>

namespace {

struct Totals {
    unsigned long long files = 0;
    unsigned long long bytes = 0;
    unsigned long long failures = 0;
};

void walk(SMBCCTX* smb, const std::string& url, Totals* totals) {
    SMBCFILE* dir = smbc_getFunctionOpendir(smb)(smb, url.c_str());
    if (!dir) {
        std::fprintf(stderr, "smb_walk: cannot list %s: %s\n", url.c_str(), std::strerror(errno));
        ++totals->failures;
        return;
    }
    struct stat status;
    while (const libsmb_file_info* entry = smbc_getFunctionReaddirPlus2(smb)(smb, dir, &status)) {
        if (entry->name[0] == '.')
            continue;
        if (S_ISDIR(status.st_mode)) {
            walk(smb, url + "/" + entry->name, totals);
        } else {
            ++totals->files;
            totals->bytes += static_cast<unsigned long long>(entry->size);
        }
    }
    smbc_getFunctionClosedir(smb)(smb, dir);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: smb_walk smb://HOST:PORT/SHARE\n");
        return 2;
    }
    SMBCCTX* smb = smbc_new_context();
    if (!smb || !smbc_init_context(smb)) {
        std::fprintf(stderr, "smb_walk: cannot start an SMB client: %s\n", std::strerror(errno));
        return 2;
    }
    Totals totals;
    walk(smb, argv[1], &totals);
    std::printf("%llu files, %llu bytes\n", totals.files, totals.bytes);
    smbc_free_context(smb, 1);
    return totals.failures ? 1 : 0;
}
