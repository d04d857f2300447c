#include "oracle/random_case.h"

#include <algorithm>
#include <iterator>

#include "platform/mbcs.h"
#include "platform/name_match.h"

namespace {

// ダウンロード and ドキュメント in UTF-8: code page 932 reads the last byte of each as a lead
// byte, which takes a backslash after it as its second byte.
const std::string DOWNLOAD =
    "\xE3\x83\x80\xE3\x82\xA6\xE3\x83\xB3\xE3\x83\xAD\xE3\x83\xBC\xE3\x83\x89";
const std::string DOCUMENT =
    "\xE3\x83\x89\xE3\x82\xAD\xE3\x83\xA5\xE3\x83\xA1\xE3\x83\xB3\xE3\x83\x88";

const std::vector<std::string> PLAIN = {"a.txt", "B.TXT", "Readme", "data.dat",
                                        "x",     "LOG",   "Sub",    "notes.Doc"};
const std::vector<std::string> BLANKS = {"my file.txt", " lead.txt", "two  blanks"};
const std::vector<std::string> DOTS = {".hidden", ".cache", ".profile"};
// 表, ソ, aソ, 表表, ソフト.txt, 能.dat: double-byte characters whose second byte is 0x5C.
const std::vector<std::string> TRAIL_5C = {
    "\x95\x5C",    "\x83\x5C", "a\x83\x5C", "\x95\x5C\x95\x5C", "\x83\x5C\x83\x74\x83\x67.txt",
    "\x94\x5C.dat"};
// Double-byte characters whose second byte is a letter a-z, which upper-casing must leave.
const std::vector<std::string> TRAIL_LETTER = {"\x83\x61",
                                               "\x83\x61"
                                               "b.txt",
                                               "\x82\x81.txt", "\x88\x7A"};
const std::vector<std::string> UTF8 = {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC.txt", DOWNLOAD,
                                       DOCUMENT};
const std::vector<std::string> BACKSLASHED = {"X\\Y", "\\x", "end\\"};
const std::vector<std::string> ROOTS = {"root",  "root",   "\x95\x5C", "\x95\x5C",
                                        "end\\", DOWNLOAD, "Mixed Dir"};
const std::vector<std::string> PATTERNS = {"*", "*.*", "*.TXT", "?*", "*.dat", "*X*", "*.", "?"};
const std::vector<std::string> MISSING = {"none.txt", "NODIR", "no*.zz"};

constexpr int MAX_DEPTH = 3;

const std::string& pick(Choices& choices, const std::vector<std::string>& from) {
    return from[choices.below(static_cast<unsigned>(from.size()))];
}

// The characters of a name as code page 932 reads it.
std::vector<std::string> characters(const std::string& name) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < name.size(); ++i) {
        std::size_t width =
            clib::is_lead_byte(static_cast<unsigned char>(name[i])) && i + 1 < name.size() ? 2 : 1;
        chars.push_back(name.substr(i, width));
        i += width - 1;
    }
    return chars;
}

// Every single-byte letter in the other case; double-byte characters stay.
std::string other_case(const std::string& name) {
    std::string flipped;
    for (const std::string& c : characters(name)) {
        if (c.size() == 1 && c[0] >= 'a' && c[0] <= 'z')
            flipped += static_cast<char>(c[0] - 'a' + 'A');
        else if (c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z')
            flipped += static_cast<char>(c[0] - 'A' + 'a');
        else
            flipped += c;
    }
    return flipped;
}

bool holds_backslash(const std::string& name) {
    for (const std::string& c : characters(name))
        if (c == "\\")
            return true;
    return false;
}

// The part of a name before its first backslash character.
std::string before_backslash(const std::string& name) {
    std::string head;
    for (const std::string& c : characters(name)) {
        if (c == "\\")
            break;
        head += c;
    }
    return head;
}

struct Builder {
    Choices& choices;
    RandomCase made;

    std::vector<std::string> names_in(const std::vector<std::string>& directory) const {
        std::vector<std::string> names;
        for (const TreeEntry& entry : made.entries)
            if (entry.path.size() == directory.size() + 1 &&
                std::equal(directory.begin(), directory.end(), entry.path.begin()))
                names.push_back(entry.path.back());
        return names;
    }

    // Whether the name may join the directory. Names that differ only in case are wanted
    // (twin); any other pair must differ ignoring case, and a name holding a backslash must
    // not begin with a sibling's name, which would make the host's path ambiguous.
    bool fits(const std::vector<std::string>& siblings, const std::string& name, bool twin) {
        for (const std::string& sibling : siblings) {
            if (sibling == name)
                return false;
            if (names_equal(sibling.c_str(), name.c_str()) && !twin)
                return false;
            if (names_equal(before_backslash(sibling).c_str(), before_backslash(name).c_str()) &&
                (holds_backslash(sibling) || holds_backslash(name)))
                return false;
        }
        return true;
    }

    std::string fresh_name(const std::vector<std::string>& siblings, bool* twin) {
        *twin = false;
        switch (choices.below(11)) {
        case 0:
        case 1:
        case 2:
            return pick(choices, PLAIN);
        case 3:
            return pick(choices, BLANKS);
        case 4:
            return pick(choices, DOTS);
        case 5:
        case 6:
            return pick(choices, TRAIL_5C);
        case 7:
            return pick(choices, TRAIL_LETTER);
        case 8:
            return pick(choices, UTF8);
        case 9:
            return pick(choices, BACKSLASHED);
        default:
            for (const std::string& sibling : siblings) {
                std::string flipped = other_case(sibling);
                if (flipped != sibling) {
                    *twin = true;
                    return flipped;
                }
            }
            return pick(choices, PLAIN);
        }
    }

    void fill(const std::vector<std::string>& directory, int depth) {
        unsigned count = 1 + choices.below(4);
        for (unsigned i = 0; i < count; ++i) {
            std::vector<std::string> siblings = names_in(directory);
            bool twin;
            std::string name = fresh_name(siblings, &twin);
            if (!fits(siblings, name, twin))
                continue;
            TreeEntry entry{directory, EntryKind::file, 0, ""};
            entry.path.push_back(name);
            unsigned kind = choices.below(8);
            // The host follows a link in a spec's path and finds the exact spelling first, so a
            // link that is a directory's case twin would stand for the directory in a path,
            // which the model, holding no links, can't follow: case twins are files and
            // directories only.
            if (twin && (kind == 3 || is_link(directory, other_case(name))))
                kind = 4;
            if (kind < 3 && depth < MAX_DEPTH) {
                entry.kind = EntryKind::directory;
                made.entries.push_back(entry);
                fill(entry.path, depth + 1);
                continue;
            }
            if (kind == 3) {
                // To a sibling, to a directory, to itself, to nothing.
                entry.kind = EntryKind::link;
                unsigned to = choices.below(4);
                entry.target = to == 0 && !siblings.empty() ? siblings[0]
                               : to == 1                    ? "."
                               : to == 2                    ? name
                                                            : "nowhere";
            } else {
                entry.size = choices.below(4) == 0 ? 0 : 1 + choices.below(200);
            }
            made.entries.push_back(entry);
        }
    }

    bool is_link(const std::vector<std::string>& directory, const std::string& name) const {
        for (const TreeEntry& entry : made.entries)
            if (entry.kind == EntryKind::link && entry.path.size() == directory.size() + 1 &&
                std::equal(directory.begin(), directory.end(), entry.path.begin()) &&
                entry.path.back() == name)
                return true;
        return false;
    }

    const TreeEntry* random_entry(bool directories_only) {
        std::vector<const TreeEntry*> found;
        for (const TreeEntry& entry : made.entries)
            if (!directories_only || entry.kind == EntryKind::directory)
                found.push_back(&entry);
        if (found.empty())
            return nullptr;
        return found[choices.below(static_cast<unsigned>(found.size()))];
    }

    // A name as a spec spells it: as it is or in the other case.
    SpecPart spelled(const std::string& name) {
        return {SpecPart::name, choices.one_in(3) ? other_case(name) : name};
    }

    // A pattern made from a name: a head and '*', '*' and a tail, or a '?' for one character.
    SpecPart pattern_from(const std::string& name) {
        std::vector<std::string> chars = characters(name);
        auto at = choices.below(static_cast<unsigned>(chars.size()));
        std::string made_text;
        switch (choices.below(3)) {
        case 0:
            for (unsigned i = 0; i < at; ++i)
                made_text += chars[i];
            made_text += "*";
            break;
        case 1:
            made_text.push_back('*');
            for (std::size_t i = at; i < chars.size(); ++i)
                made_text += chars[i];
            break;
        default:
            for (std::size_t i = 0; i < chars.size(); ++i)
                made_text += i == at ? std::string("?") : chars[i];
        }
        return {SpecPart::name, made_text};
    }

    // The last component of a spec looking into the directory.
    void add_final(Spec& spec, const std::vector<std::string>& directory) {
        std::vector<std::string> names;
        for (const std::string& name : names_in(directory))
            if (!holds_backslash(name))
                names.push_back(name);
        unsigned shape = choices.below(6);
        if (shape < 2 && !names.empty())
            spec.push_back(spelled(pick(choices, names)));
        else if (shape == 2 && !names.empty())
            spec.push_back(pattern_from(pick(choices, names)));
        else if (shape == 3)
            spec.push_back({SpecPart::text, pick(choices, MISSING)});
        else if (shape == 4)
            return; // a trailing backslash, or nothing after a drive
        else
            spec.push_back({SpecPart::text, pick(choices, PATTERNS)});
    }

    // The names down to a random directory of the tree, joined by backslashes; none for the
    // root. A wildcard may stand in for a component.
    std::vector<std::string> add_directories(Spec& spec) {
        return add_directories(spec, choices.one_in(3) ? nullptr : random_entry(true));
    }

    std::vector<std::string> add_directories(Spec& spec, const TreeEntry* below) {
        if (!below)
            return {};
        for (const std::string& name : below->path) {
            // A name that begins with a backslash reads, after a separator or at the start,
            // as a doubled separator or as the root, on every volume: a wildcard stands in.
            if (name[0] == '\\' || choices.one_in(8))
                spec.push_back({SpecPart::text, "*"});
            else
                spec.push_back(spelled(name));
            spec.push_back({SpecPart::text, "\\"});
        }
        return below->path;
    }

    Spec random_spec() {
        Spec spec;
        switch (choices.below(10)) {
        case 0: // a bare name or pattern
            add_final(spec, {});
            break;
        case 1: // a drive alone
            spec.push_back({SpecPart::text, choices.one_in(3) ? "c:" : "C:"});
            break;
        case 2: // a drive and a relative path
            spec.push_back({SpecPart::text, "C:"});
            add_final(spec, add_directories(spec));
            break;
        case 3: // a name behind a single leading backslash
            spec.push_back({SpecPart::text, "\\"});
            add_final(spec, {});
            break;
        case 4:
        case 5: // a relative path
            add_final(spec, add_directories(spec));
            break;
        case 6:
        case 7: // an absolute path
            spec.push_back({SpecPart::root_path, choices.one_in(4) ? "U" : ""});
            spec.push_back({SpecPart::text, "\\"});
            add_final(spec, add_directories(spec));
            break;
        case 8: // a directory named whole, with or without a closing backslash
            spec.push_back({SpecPart::root_path, ""});
            if (holds_backslash(made.root_name))
                spec.push_back({SpecPart::text, "\\"});
            else if (choices.one_in(2)) {
                // A name holding a backslash is spelled only as a directory on the way.
                spec.push_back({SpecPart::text, "\\"});
                const TreeEntry* below = random_entry(true);
                add_directories(spec, below);
                if (below && !holds_backslash(below->path.back()) && choices.one_in(2))
                    spec.pop_back();
            }
            break;
        default: // something that isn't there
            spec.push_back({SpecPart::text, choices.one_in(2) ? "NODIR\\*" : "C:\\NODIR\\x.txt"});
        }
        return spec;
    }
};

} // namespace

unsigned SeededChoices::below(unsigned n) {
    return std::uniform_int_distribution<unsigned>(0, n - 1)(random);
}

unsigned ByteChoices::below(unsigned n) {
    unsigned byte = at < size ? data[at++] : 0;
    return byte % n;
}

RandomCase random_case(Choices& choices) {
    Builder builder{choices, {}};
    builder.made.root_name = pick(choices, ROOTS);
    builder.fill({}, 0);
    unsigned runs = 2 + choices.below(4);
    for (unsigned r = 0; r < runs; ++r) {
        std::vector<Spec> specs;
        unsigned count = choices.one_in(6) ? 0 : 1 + choices.below(3);
        for (unsigned s = 0; s < count; ++s)
            specs.push_back(builder.random_spec());
        builder.made.runs.push_back(specs);
    }
    return builder.made;
}
