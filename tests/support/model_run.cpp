/*
 * Calls the lister's main inside the test process, with standard output sent to an in-memory file
 * and the volume active just for that call. The text is read back while the capture still lives.
 */
#include "support/model_run.h"

#include <sys/mman.h>
#include <unistd.h>

#include "lister.h"
#include "platform/output.h"

CapturedStdout::CapturedStdout() : fd(memfd_create("stdout", 0)) {
    clib::stdout_attach(fd);
}

CapturedStdout::~CapturedStdout() {
    // Descriptor 1 is attached again before the close, so the library isn't left holding a closed
    // one.
    clib::stdout_attach(1);
    close(fd);
}

std::string CapturedStdout::text() {
    clib::stdout_flush();
    std::string all;
    char chunk[4096];
    // Reading by offset leaves the file position alone, so output written after this call still
    // lands at the end.
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, at);
        if (n <= 0)
            break;
        all.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    return all;
}

ListerRun run_lister(Volume& volume, const std::vector<std::string>& specs) {
    // The lister may change its arguments in place, so each one gets a writable copy.
    std::vector<std::vector<char>> storage;
    storage.push_back({'s', 'i', 'z', 'e', 'l', 'i', 's', 't', 0});
    for (const std::string& spec : specs) {
        storage.emplace_back(spec.begin(), spec.end());
        storage.back().push_back(0);
    }
    std::vector<char*> argv;
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    CapturedStdout captured;
    set_active_volume(&volume);
    // The total outlives a run, so one left by an earlier run would be added to this one.
    sizelist::total_size = 0;
    int status = sizelist::main(static_cast<int>(storage.size()), argv.data());
    set_active_volume(nullptr);
    return {captured.text(), status};
}

std::string listing(const std::vector<std::string>& lines, long total) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    return text + "Total File Size : " + std::to_string(total) + "\r\n";
}
