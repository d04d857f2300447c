#include "oracle/model_view.h"

#include <cstdlib>
#include <sys/stat.h>

#include "platform/mbcs.h"

// Where a host tree holds what an OS/2 volume can't, and what the model is told instead:
//
// - Links. The host volume lists one as a file of the link's own size (its target's length)
//   and never follows one below a match, so that every walk ends; OS/2 has no links. The host
//   is right by its own rule, which the services leave to it: the model holds a file of that
//   size. In a spec's path the host follows a link, which the model can't; the generator
//   spells only directories there, and makes no link a directory's case twin.
// - Names that differ only in the case of a-z. OS/2 can't hold both; the host finds the
//   exact spelling first, else the first in directory order that equals it ignoring case.
//   The host is right: only so is each of them found. The model holds both, in the host's
//   order, and looks names up the same way.
// - Names holding a plain backslash (X\Y, \x, end\). OS/2 can't hold them; the host lists
//   them where a walk reaches them, as the directory's path, one backslash and the name, and
//   enters them where a spec goes through them as a directory. The model holds them with
//   each backslash replaced by a stand-in byte, which the output maps back, so that it
//   expects that path. The generator spells them in specs only as directories: as a spec's
//   last component the lister itself splits them at their backslash (the split of the
//   spec's own bytes), so neither volume could be asked for the name.
// - UTF-8 names whose last byte code page 932 reads as a lead byte (ダウンロード), which would
//   take the backslash after it as a second byte. The host resolves the lister's directory
//   part, then the rest first as one code-page-932 name, and only if that finds nothing
//   through its 0x5C bytes (the UTF-8 reading); either way it reports the match under the
//   name after the directory part, so that directory part and name are the match's host
//   path. The output of a run is therefore the one it would be if that last byte were no
//   lead byte at all, but for how the lister splits the spec: the model holds the name with
//   the byte replaced by a stand-in, and a spec spells it so where a backslash or the end
//   follows it (where code page 932 would swallow the separator, or leave the byte alone);
//   where another byte follows, the two bytes pair as they do on the host. The lister reads
//   the host's spec in code page 932, so where the swallowed backslash was the spec's only
//   one (a bare name, one behind a drive, or one behind a leading backslash) it searches the
//   current directory for the whole name: the model is given the name behind the drive, a
//   relative path whose directories it searches the same way and whose matches it prints
//   under the same paths. Both searches drop a dot-name, as the lister does. Where the swallowed
//   backslash ends the spec, the lister either adds a closing one to the directory it names (a
//   directory test): the model is given that one too; or, where the driver searches for the name
//   with the backslash (a bare name, a name behind a drive), the host finds the directory itself,
//   reported by its name without the backslash: the model is given the name without it. The
//   generator keeps both readings from finding entries at once (no code-page-932 name pairs these
//   bytes with 0x5C), so the rule that the code-page-932 reading wins never has to choose.
// - Other entries the host can hold (pipes, devices) are not made.

namespace {

struct StandIn {
    char host;
    char model;
};

// Bytes that no generated name holds stand in for the host's bytes.
constexpr StandIn STAND_INS[] = {{'\\', '\x01'}, {'\x88', '\x02'}, {'\x89', '\x03'}};

char stand_in(char host) {
    for (const StandIn& s : STAND_INS)
        if (s.host == host)
            return s.model;
    // The generator makes lone lead bytes only of these; any other would need one.
    std::abort();
}

// The name's backslash characters replaced; and the byte that ends it, when code page 932
// reads it as a lead byte, if swallow: the byte after it in the spec is a backslash or none.
std::string spelled_for_model(const std::string& name, bool swallow) {
    std::string spelled;
    for (std::size_t i = 0; i < name.size(); ++i) {
        bool lead = clib::is_lead_byte(static_cast<unsigned char>(name[i]));
        if (lead && i + 1 < name.size()) {
            spelled += name.substr(i, 2);
            ++i;
        } else if (lead) {
            spelled += swallow ? stand_in(name[i]) : name[i];
        } else {
            spelled += name[i] == '\\' ? stand_in('\\') : name[i];
        }
    }
    return spelled;
}

std::string upper_letters(std::string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (clib::is_lead_byte(static_cast<unsigned char>(text[i])))
            ++i;
        else if (text[i] >= 'a' && text[i] <= 'z')
            text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
    return text;
}

bool ends_in_lone_lead(const std::string& name) {
    std::size_t i = 0;
    while (i + 1 < name.size())
        i += clib::is_lead_byte(static_cast<unsigned char>(name[i])) ? 2 : 1;
    return i + 1 == name.size() && clib::is_lead_byte(static_cast<unsigned char>(name[i]));
}

// Where the lister puts the spec's last backslash (reading code page 932), or -1.
long last_backslash(const std::string& spec) {
    long last = -1;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        if (clib::is_lead_byte(static_cast<unsigned char>(spec[i])))
            ++i;
        else if (spec[i] == '\\')
            last = static_cast<long>(i);
    }
    return last;
}

// Whether the lister takes the spec in the current directory: a bare name, or one behind a
// single leading backslash.
bool in_current_dir(const std::string& spec) {
    if (spec.size() >= 2 && spec[1] == ':')
        return false;
    long backslash = last_backslash(spec);
    return backslash < 0 || backslash == 0;
}

// Whether the lister takes the spec after a drive as a relative name in that drive's current
// directory, a search the driver makes, not a directory test.
bool drive_relative(const std::string& spec) {
    return spec.size() >= 3 && spec[1] == ':' && spec[2] != '\\';
}

// The spec for one volume. Where a swallowed backslash ends it, lister_closes says what the
// lister does on the host: add a closing backslash to the directory it names (a directory
// test), or search for the name with the backslash, which finds the directory itself under
// its name without it; the model is given the same.
std::string render(const Spec& spec, const std::string& host_root, const std::string& model_root,
                   bool for_model, bool lister_closes = true) {
    const std::string& root = for_model ? model_root : host_root;
    std::string text;
    for (std::size_t i = 0; i < spec.size(); ++i) {
        const SpecPart& part = spec[i];
        bool last = i + 1 == spec.size();
        bool swallow = last || (spec[i + 1].bytes.size() && spec[i + 1].bytes[0] == '\\');
        if (part.kind == SpecPart::root_path)
            text += part.bytes.empty() ? root : upper_letters(root);
        else if (part.kind == SpecPart::name && for_model)
            text += spelled_for_model(part.bytes, swallow);
        else
            text += part.bytes;
        // The backslash that ends the spec, swallowed on the host, and the closing one that
        // the lister adds there.
        bool lone_lead = part.kind == SpecPart::root_path ? ends_in_lone_lead(host_root)
                                                          : ends_in_lone_lead(part.bytes);
        if (for_model && lone_lead && i + 2 == spec.size() && spec[i + 1].bytes == "\\") {
            if (lister_closes)
                text += "\\";
            else
                break;
        }
    }
    return text;
}

} // namespace

std::string model_name(const std::string& host_name) {
    return spelled_for_model(host_name, true);
}

bool model_entry(unsigned host_mode, std::int64_t host_size, bool* is_directory,
                 std::int64_t* size) {
    if (S_ISDIR(host_mode)) {
        *is_directory = true;
        *size = 0;
        return true;
    }
    if (!S_ISREG(host_mode) && !S_ISLNK(host_mode))
        return false;
    *is_directory = false;
    *size = host_size; // for a link, lstat's size: the link's own
    return true;
}

std::string host_spec(const Spec& spec, const std::string& host_root) {
    return render(spec, host_root, host_root, false);
}

std::string model_spec(const Spec& spec, const std::string& host_root,
                       const std::string& model_root) {
    std::string host = render(spec, host_root, host_root, false);
    bool searched = in_current_dir(host) || drive_relative(host);
    std::string text = render(spec, host_root, model_root, true, !searched);
    // A name after a drive is taken in that drive's current directory, as a bare name is; the
    // lister searches the current directory for it, as it searches the drive's current
    // directory for a relative path after a drive, which the model is given.
    std::string host_rest = host.substr(drive_relative(host) ? 2 : 0);
    std::string text_rest = text.substr(drive_relative(text) ? 2 : 0);
    if (in_current_dir(host_rest) && !in_current_dir(text_rest))
        text = "C:" + text_rest.substr(text_rest[0] == '\\' ? 1 : 0);
    return text;
}

std::string host_output(const std::string& model_output) {
    std::string text = model_output;
    for (char& c : text)
        for (const StandIn& s : STAND_INS)
            if (c == s.model)
                c = s.host;
    return text;
}
