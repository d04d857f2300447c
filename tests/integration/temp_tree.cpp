/*
 * Builds the text a listing run should print and compares it, with the exit status and standard
 * error, against what the program produced. The expected order is read from the host directories
 * at check time, since readdir promises no sorting. Each path becomes a list of positions, one for
 * each component, and sorting those lists gives the order of the lines. The tree must therefore
 * stay unchanged between the run and the building of the expected text.
 */
#include "temp_tree.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The cast matters where char is signed: a byte such as 0x83 would otherwise compare as negative
// and match neither range.
bool is_lead_byte(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

// Where each entry comes in the directory's own order, the order a listing yields.
using Order = std::map<std::string, long>;

// A directory that cannot be opened gives an empty map. The positions count . and .. too, so only
// their relative order means anything.
Order order_of(const std::string& directory) {
    Order order;
    DIR* listing = opendir(directory.c_str());
    long at = 0;
    while (dirent* entry = listing ? readdir(listing) : nullptr)
        order[entry->d_name] = at++;
    if (listing)
        closedir(listing);
    return order;
}

} // namespace

std::string upper(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_lead_byte(text[i]))
            ++i;
        else if (text[i] >= 'a' && text[i] <= 'z')
            text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
    return text;
}

std::string dos_upper(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return upper(path);
}

void TreeTest::SetUp() {
    HostTreeTest::SetUp();
    dos = dos_upper("C:" + root);
}

std::string TreeTest::listing(std::vector<std::string> paths, long long total,
                              const std::string& prefix, const std::string& below) {
    std::map<std::string, Order> orders;
    // With a at position 3 of its directory and b.txt at 5 inside a, "a/b.txt" gives {3, 5}.
    // Vectors compare element by element, so everything under a stays together.
    auto key = [&](const std::string& path) {
        std::vector<long> key;
        std::string directory = below.empty() ? root : root + "/" + below;
        std::size_t at = 0;
        while (at <= path.size()) {
            std::size_t end = std::min(path.find('/', at), path.size());
            std::string name = path.substr(at, end - at);
            // Each directory is read once per call to listing, however many paths pass through it.
            auto [known, fresh] = orders.try_emplace(directory);
            if (fresh)
                known->second = order_of(directory);
            auto found = known->second.find(name);
            // A name not on disk gets -1 and sorts ahead of its siblings; its line still appears
            // in the expected text.
            key.push_back(found == known->second.end() ? -1 : found->second);
            directory += "/" + name;
            at = end + 1;
        }
        return key;
    };
    std::vector<std::pair<std::vector<long>, std::string>> keyed;
    for (const std::string& path : paths)
        keyed.emplace_back(key(path), path);
    std::sort(keyed.begin(), keyed.end());
    std::string text;
    for (auto& [order, path] : keyed) {
        std::replace(path.begin(), path.end(), '/', '\\');
        text += upper(prefix + "\\" + path) + "\r\n";
    }
    return text + "Total File Size : " + std::to_string(total) + "\r\n";
}

std::string TreeTest::program_copy() {
    std::string directory = root + "/.bin";
    std::string copy = directory + "/sizelist";
    EXPECT_EQ(mkdir(directory.c_str(), 0755), 0) << directory;
    // The umask can strip bits from the mode given to mkdir, so it is set again; fchmod does the
    // same for the copy.
    EXPECT_EQ(chmod(directory.c_str(), 0755), 0) << directory;
    int from = open(SIZELIST_PATH, O_RDONLY | O_CLOEXEC);
    // O_EXCL makes a second call in the same tree fail.
    int to = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    EXPECT_GE(from, 0) << SIZELIST_PATH;
    EXPECT_GE(to, 0) << copy;
    char chunk[65536];
    ssize_t got = 0;
    while (from >= 0 && to >= 0 && (got = read(from, chunk, sizeof chunk)) > 0)
        EXPECT_EQ(write(to, chunk, static_cast<std::size_t>(got)), got) << copy;
    // Zero means end of file, and a read error leaves -1.
    EXPECT_EQ(got, 0) << SIZELIST_PATH;
    EXPECT_EQ(fchmod(to, 0755), 0) << copy;
    close(from);
    close(to);
    return copy;
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::pair<long, std::string>> ordered;
    for (const auto& [name, at] : order_of(directory))
        if (name != "." && name != "..")
            ordered.emplace_back(at, name);
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::string> names;
    for (const auto& entry : ordered)
        names.push_back(entry.second);
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        // "a\nb\n" gives two lines, as a final line feed opens no empty one.
        at = end + 1;
    }
    return lines;
}

void expect_reports(const std::string& err, const std::vector<std::string>& expected,
                    const std::string& context) {
    std::vector<std::string> lines = lines_of(err);
    // Stops here on a count mismatch, which keeps expected[i] within bounds below.
    ASSERT_EQ(lines.size(), expected.size()) << context << ": " << err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("sizelist: ", 0), 0u) << context << ": " << lines[i];
        EXPECT_NE(lines[i].find(expected[i]), std::string::npos)
            << context << ": " << lines[i] << " lacks " << expected[i];
    }
}

void TreeTest::expect_listings(std::span<const ListingCase> cases) {
    for (const ListingCase& c : cases) {
        Outcome r = run(root, {c.spec});
        EXPECT_EQ(r.status, c.passed_over.empty() ? 0 : 1) << c.spec << ": " << r.err;
        EXPECT_EQ(r.out, listing(c.files, c.total, c.prefix, c.below)) << c.spec;
        expect_reports(r.err, c.passed_over, c.spec);
    }
}
