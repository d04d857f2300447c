/*
 * Works out what the process may still map by setting its soft limits against the page counts in
 * /proc/self/statm, and chooses the number of malloc arenas by whether such a limit exists.
 */
#include "platform/read_ahead/memory_limit.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Bytes left below the limit, from the pages counted against it now; 0 when they can't be read.
std::size_t left_below(const rlimit& limit, unsigned long pages) {
    // Counts left at ~0ul wrap to one page short of the type's range, which is above any practical
    // limit, so the result is 0.
    auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    return limit.rlim_cur > used ? static_cast<std::size_t>(limit.rlim_cur - used) : 0;
}

} // namespace

std::size_t read_ahead::memory_left() {
    rlimit address_space{}, data{};
    bool by_address_space =
        getrlimit(RLIMIT_AS, &address_space) == 0 && address_space.rlim_cur != RLIM_INFINITY;
    bool by_data = getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY;
    if (!by_address_space && !by_data)
        return SIZE_MAX;
    // The pages mapped, and those of data and stacks, which the limits count.
    unsigned long size = ~0ul, data_pages = ~0ul;
    char text[128] = {};
    int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got > 0) {
            char* at = text;
            // The six fields are parsed in order to reach the last; the zero-filled text, read one
            // byte short, gives strtoul its terminator.
            unsigned long fields[6] = {};
            for (unsigned long& field : fields)
                field = std::strtoul(at, &at, 10);
            size = fields[0];
            data_pages = fields[5];
        }
    }
    std::size_t left = SIZE_MAX;
    if (by_address_space)
        left = left_below(address_space, size);
    // Under both limits the tighter one decides.
    if (by_data && left_below(data, data_pages) < left)
        left = left_below(data, data_pages);
    return left;
}

void limit_malloc_arenas() {
    mallopt(M_ARENA_MAX, read_ahead::memory_left() == SIZE_MAX ? 2 : 1);
}
