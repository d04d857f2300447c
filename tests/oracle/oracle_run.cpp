#include "oracle/oracle_run.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <dirent.h>

#include "lister.h"
#include "model/model_volume.h"
#include "oracle/model_view.h"
#include "platform/host/host_volume.h"
#include "support/model_run.h"

namespace {

// Set-up trouble aborts, so that it can't pass for a difference between the volumes.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "oracle: %s\n", what.c_str());
    std::abort();
}

// Bytes outside printable ASCII as \xNN, so that a report reads the same on any terminal.
std::string escaped(const std::string& text) {
    std::string shown;
    // Read as unsigned, so that a byte such as 0x95 counts as 0x7F or more and prints as \x95.
    for (unsigned char c : text) {
        if (c == '\n') {
            // The indent lines up with the four spaces the report puts before each output.
            shown += "\n    ";
        } else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += c == '\r' ? std::string() : std::string(hex);
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

std::string joined(const std::vector<std::string>& path, const std::string& separator) {
    std::string text;
    for (const std::string& name : path)
        text += (text.empty() ? "" : separator) + name;
    return text;
}

void make_host_tree(const std::string& root, const RandomCase& made) {
    if (::mkdir(root.c_str(), 0755) != 0)
        fail("can't make " + root);
    // A directory's entry must come before those below it, as the generator's fill() stores them;
    // otherwise mkdir or open finds no parent.
    for (const TreeEntry& entry : made.entries) {
        std::string path = root + "/" + joined(entry.path, "/");
        bool made_it = false;
        if (entry.kind == EntryKind::directory) {
            made_it = ::mkdir(path.c_str(), 0755) == 0;
        } else if (entry.kind == EntryKind::link) {
            // symlink doesn't check its target, so links to nothing or to themselves are made too.
            made_it = ::symlink(entry.target.c_str(), path.c_str()) == 0;
        } else {
            // O_EXCL turns a name that is already there into a failure instead of reusing the
            // file.
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            // The size is set without writing any data.
            made_it = fd >= 0 && ::ftruncate(fd, entry.size) == 0;
            if (fd >= 0)
                ::close(fd);
        }
        if (!made_it)
            fail("can't make " + escaped(path));
    }
}

// Tells the model the host directory's entries in the order the host lists them, and what
// lies below them.
void tell_model(ModelVolume& model, const std::string& host_dir, const std::string& model_dir) {
    DIR* listing = ::opendir(host_dir.c_str());
    if (!listing)
        fail("can't list " + escaped(host_dir));
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string host_path = host_dir + "/" + name;
        struct ::stat status;
        // lstat, not stat: a link to "." would otherwise look like a directory and the recursion
        // would follow it.
        if (::lstat(host_path.c_str(), &status) != 0)
            fail("can't read " + escaped(host_path));
        bool is_directory;
        std::int64_t size;
        // is_directory and size are read only after this returns true; on false they may be unset.
        if (!model_entry(status.st_mode, status.st_size, &is_directory, &size))
            continue;
        std::string model_path = model_dir + "\\" + model_name(name);
        if (is_directory) {
            model.add_directory(model_path.c_str());
            tell_model(model, host_path, model_path);
        } else {
            model.add_file(model_path.c_str(), size);
        }
    }
    ::closedir(listing);
}

std::string describe_tree(const RandomCase& made) {
    std::string text = "tree (root " + escaped(made.root_name) + "):\n";
    for (const TreeEntry& entry : made.entries) {
        text += "  " + escaped(joined(entry.path, "/"));
        if (entry.kind == EntryKind::directory)
            text += "/";
        else if (entry.kind == EntryKind::link)
            text += " -> " + escaped(entry.target);
        else
            text += " (" + std::to_string(entry.size) + ")";
        text += "\n";
    }
    return text;
}

// Called by nftw. A non-zero result from remove ends the walk.
int remove_entry(const char* path, const struct ::stat*, int, struct FTW*) {
    return ::remove(path);
}

// The temporary directory as drive C spells it: without the leading slash, '\' between names.
std::string drive_path(const std::string& host_path) {
    // "/tmp/a" becomes "tmp\a"; the callers put "C:\" before it where they need a full path.
    std::string text = host_path.substr(1);
    for (char& c : text) {
        if (c == '/')
            c = '\\';
        else if (c == '\\' || static_cast<unsigned char>(c) >= 0x80)
            fail("the temporary directory's path must be plain ASCII: " + escaped(host_path));
    }
    return text;
}

} // namespace

std::string compare_volumes(const RandomCase& made, unsigned read_ahead_workers) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so base holds the real
    // path afterwards.
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/sizelist-oracle-XXXXXX";
    if (!::mkdtemp(base.data()))
        fail("can't make a directory in " + base);
    std::string host_root = base + "/" + made.root_name;
    make_host_tree(host_root, made);

    // Only the root's name goes through model_name: for a root "end\" the last byte becomes \x01,
    // while the part above it is the same on both sides.
    std::string current_dir = drive_path(base) + "\\" + model_name(made.root_name);
    ModelVolume model;
    model.add_drive('C', current_dir.c_str());
    tell_model(model, host_root, "C:\\" + current_dir);

    int saved_dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (saved_dir < 0 || ::chdir(host_root.c_str()) != 0)
        fail("can't enter " + escaped(host_root));
    std::string host_drive_root = "C:\\" + drive_path(base) + "\\" + made.root_name;
    std::string model_drive_root = "C:\\" + current_dir;

    std::string report;
    for (const std::vector<Spec>& run : made.runs) {
        std::vector<std::string> host_specs;
        std::vector<std::string> model_specs;
        for (const Spec& spec : run) {
            host_specs.push_back(host_spec(spec, host_drive_root));
            model_specs.push_back(model_spec(spec, host_drive_root, model_drive_root));
        }
        std::string expected = host_output(run_lister(model, model_specs).output);
        // A new host volume for each run, while the model is filled once and serves them all.
        HostVolume host(read_ahead_workers);
        std::string printed = run_lister(host, host_specs).output;
        if (printed == expected)
            continue;
        // The tree is described once, before the first run that differs.
        if (report.empty())
            report = describe_tree(made);
        report += "specs:";
        for (const std::string& spec : host_specs)
            report += " [" + escaped(spec) + "]";
        if (host_specs.empty())
            report += " (none: the default spec)";
        report += "\n  model expects:\n    " + escaped(expected) + "\n  host printed:\n    " +
                  escaped(printed) + "\n";
    }

    // Done before the removal, as the working directory is still inside the tree that is about to
    // go.
    if (::fchdir(saved_dir) != 0)
        fail("can't return to the working directory");
    ::close(saved_dir);
    ::nftw(base.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (!report.empty())
        report = "in " + escaped(host_drive_root) + "\n" + report;
    return report;
}
