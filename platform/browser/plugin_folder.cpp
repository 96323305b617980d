/*
 * Finds the plug-in image and prepares the folders a run uses. findPlugin accepts three forms. For
 * a bundle, a small XML reader turns Contents/Info.plist into PlistValue trees, and parseInfoPlist
 * takes the executable name and MIME types from them. For a plain folder, the smallest np... file
 * path is chosen. Otherwise the path is the image itself. copyPluginFolder copies the regular
 * files beside an image into another folder, makeTemporaryFolder and makeFolder create folders,
 * and removeFolder deletes one while ignoring errors.
 */
#include "plugin_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace Browser {
namespace fs = std::filesystem;

namespace {

// A property-list value: text (strings, keys, numbers, dates, data), true / false, a dict or
// an array.
struct PlistValue {
    enum Kind { Text, Boolean, Dict, Array } kind = Text;
    std::string text;
    std::vector<std::pair<std::string, PlistValue>> entries;  // a dict's, in order
    std::vector<PlistValue> items;                            // an array's

    // A linear search that returns the first matching entry, so a key repeated later in the dict
    // is never found.
    const PlistValue* find(const std::string& key) const {
        for (const auto& entry : entries)
            if (entry.first == key) return &entry.second;
        return nullptr;
    }
};

// Reads the subset of XML that property lists use: elements, text with the five predefined
// entities, and the prolog, comments and document type, which are skipped.
class PlistReader {
public:
    explicit PlistReader(const std::string& text)
        : m_text(text) {}

    // The first tag must open <plist>. An empty <plist/> gives a Text value, which parseInfoPlist
    // rejects as having no top-level dict. Nothing after </plist> is read.
    PlistValue document() {
        Tag root = nextTag();
        if (root.name != "plist" || root.closing) fail("no <plist> element");
        PlistValue value;
        if (!root.empty) {
            value = this->value(nextTag());
            expectClosing("plist");
        }
        return value;
    }

private:
    struct Tag {
        std::string name;
        bool closing = false;
        bool empty = false;  // <name/>
    };

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("malformed Info.plist: " + what);
    }

    // The next element tag, skipping text between tags, the prolog, comments and <!DOCTYPE>.
    Tag nextTag() {
        for (;;) {
            // Text between tags is skipped by searching from m_pos for the next '<', so element
            // text is read only through textOf.
            std::size_t open = m_text.find('<', m_pos);
            if (open == std::string::npos) fail("unexpected end");
            if (m_text.compare(open, 4, "<!--") == 0) {
                m_pos = closeAfter(open, "-->");
            } else if (m_text.compare(open, 2, "<?") == 0 || m_text.compare(open, 2, "<!") == 0) {
                m_pos = closeAfter(open, ">");
            } else {
                std::size_t close = m_text.find('>', open);
                if (close == std::string::npos) fail("unclosed tag");
                std::string inside = m_text.substr(open + 1, close - open - 1);
                m_pos = close + 1;
                Tag tag;
                // For example, </key> sets closing and <true/> sets empty. The name is cut at the
                // first whitespace.
                if (!inside.empty() && inside[0] == '/') {
                    tag.closing = true;
                    inside.erase(0, 1);
                }
                if (!inside.empty() && inside.back() == '/') {
                    tag.empty = true;
                    inside.pop_back();
                }
                // Attributes (<plist version="1.0">) are not needed.
                tag.name = inside.substr(0, inside.find_first_of(" \t\r\n"));
                if (tag.name.empty()) fail("empty tag");
                return tag;
            }
        }
    }

    std::size_t closeAfter(std::size_t from, const char* end) {
        std::size_t at = m_text.find(end, from);
        if (at == std::string::npos) fail("unclosed markup");
        // Returns the position just past the terminator, where the next search starts.
        return at + std::char_traits<char>::length(end);
    }

    void expectClosing(const std::string& name) {
        Tag tag = nextTag();
        if (!tag.closing || tag.name != name) fail("expected </" + name + ">");
    }

    // Character data up to the closing tag of name.
    std::string textOf(const std::string& name) {
        // The text ends at the next '<'. The tag found after it, once any comments are skipped,
        // must close name, or reading fails.
        std::size_t end = m_text.find('<', m_pos);
        if (end == std::string::npos) fail("unexpected end");
        std::string raw = m_text.substr(m_pos, end - m_pos);
        m_pos = end;
        expectClosing(name);
        return decode(raw);
    }

    // Only the five named entities are accepted, so a numeric reference such as &#38; or a bare
    // '&' fails.
    std::string decode(const std::string& raw) const {
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        std::string out;
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                out += raw[i++];
                continue;
            }
            bool known = false;
            for (const auto& entity : entities) {
                std::size_t length = std::char_traits<char>::length(entity.first);
                if (raw.compare(i, length, entity.first) == 0) {
                    out += entity.second;
                    i += length;
                    known = true;
                    break;
                }
            }
            if (!known) fail("unknown entity");
        }
        return out;
    }

    PlistValue value(const Tag& tag) {
        if (tag.closing) fail("unexpected </" + tag.name + ">");
        PlistValue value;
        if (tag.name == "true" || tag.name == "false") {
            value.kind = PlistValue::Boolean;
            value.text = tag.name;
            if (!tag.empty) expectClosing(tag.name);
        } else if (tag.name == "dict") {
            value.kind = PlistValue::Dict;
            // An empty <dict/> starts from a made-up closing tag, so the loop body never runs.
            // Otherwise each pass needs a <key>, its text, then exactly one value, until a closing
            // tag ends the dict.
            for (Tag next = tag.empty ? Tag{"dict", true} : nextTag(); !next.closing; next = nextTag()) {
                if (next.name != "key" || next.empty) fail("a dict entry without its key");
                std::string key = textOf("key");
                value.entries.emplace_back(key, this->value(nextTag()));
            }
        } else if (tag.name == "array") {
            value.kind = PlistValue::Array;
            // Items are parsed in the same way as dict values, but without keys, so nesting is
            // handled by recursion.
            for (Tag next = tag.empty ? Tag{"array", true} : nextTag(); !next.closing; next = nextTag())
                value.items.push_back(this->value(next));
        } else if (tag.name == "string" || tag.name == "integer" || tag.name == "real" ||
                   tag.name == "date" || tag.name == "data") {
            // These kinds all stay Text: numbers, dates and data keep their raw text, and an empty
            // element such as <string/> gives an empty string.
            if (!tag.empty) value.text = textOf(tag.name);
        } else {
            fail("unknown element <" + tag.name + ">");
        }
        return value;
    }

    // The reader keeps a reference, so the text must outlive it.
    const std::string& m_text;
    std::size_t m_pos = 0;
};

std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

BundleInfo parseInfoPlist(const std::string& text) {
    PlistValue root = PlistReader(text).document();
    if (root.kind != PlistValue::Dict) throw std::runtime_error("malformed Info.plist: no top-level dict");
    BundleInfo info;
    // The executable must be a non-empty string without '/', because it is joined below
    // Contents/MacOS as a single file name.
    const PlistValue* executable = root.find("CFBundleExecutable");
    if (!executable || executable->kind != PlistValue::Text || executable->text.empty() ||
        executable->text.find('/') != std::string::npos)
        throw std::runtime_error("Info.plist names no executable");
    info.executable = executable->text;
    const PlistValue* types = root.find("WebPluginMIMETypes");
    if (!types || types->kind != PlistValue::Dict || types->entries.empty())
        throw std::runtime_error("Info.plist registers no MIME type");
    // Only the keys of WebPluginMIMETypes are kept, in plist order; their values are not read.
    for (const auto& type : types->entries) info.mimeTypes.push_back(type.first);
    return info;
}

PluginLocation findPlugin(const std::string& path) {
    if (!fs::exists(path)) throw std::runtime_error("no such plug-in: " + path);
    PluginLocation location;
    fs::path image = path;
    if (fs::is_directory(image)) {
        fs::path plist = image / "Contents" / "Info.plist";
        if (fs::exists(plist)) {
            // A bundle: its Info.plist names the executable and the MIME types.
            BundleInfo info = parseInfoPlist(readWholeFile(plist));
            image = image / "Contents" / "MacOS" / info.executable;
            if (!fs::is_regular_file(image)) throw std::runtime_error("the bundle lacks " + image.string());
            location.mimeTypes = info.mimeTypes;
        } else {
            std::vector<fs::path> names;
            for (const auto& entry : fs::directory_iterator(image)) {
                if (entry.is_regular_file() && entry.path().filename().string().compare(0, 2, "np") == 0)
                    names.push_back(entry.path());
            }
            if (names.empty()) throw std::runtime_error("no plug-in image (np...) in " + path);
            // Several candidates are ordered by path comparison, so the choice does not depend on
            // the directory's listing order.
            image = *std::min_element(names.begin(), names.end());
        }
    }
    // canonical resolves symlinks and relative parts. mimeTypes stays empty unless a bundle's
    // Info.plist was read.
    location.image = fs::canonical(image).string();
    return location;
}

std::string makeTemporaryFolder(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in the buffer in place and makes the folder with owner-only
    // access. The buffer then holds the new folder's path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

void makeFolder(const std::string& folder) {
    // Permissions are set only when this call created the folder, and an existing folder keeps its
    // own.
    if (fs::create_directories(folder)) fs::permissions(folder, fs::perms::owner_all);
}

std::string copyPluginFolder(const std::string& image, const std::string& folder) {
    makeFolder(folder);
    // Only regular files directly beside the image are copied; subfolders and other entries are
    // skipped.
    for (const auto& entry : fs::directory_iterator(fs::path(image).parent_path())) {
        if (!entry.is_regular_file()) continue;
        // A new file renamed into place: a process that still maps the old one keeps it whole.
        // The new file is this process's own, as browsers may start over one folder at once.
        fs::path target = fs::path(folder) / entry.path().filename();
        fs::path fresh = target;
        // For example, target npX copied by process 123 is written as npX.123.new and then renamed
        // over npX.
        fresh += "." + std::to_string(getpid()) + ".new";
        fs::copy_file(entry.path(), fresh, fs::copy_options::overwrite_existing);
        fs::rename(fresh, target);
    }
    // The image's path inside the copy, for loading in place of the original.
    return (fs::path(folder) / fs::path(image).filename()).string();
}

void removeFolder(const std::string& folder) noexcept {
    std::error_code ignored;
    // An empty name removes nothing. Any error is dropped into the code, so the function never
    // throws.
    if (!folder.empty()) fs::remove_all(folder, ignored);
}

}  // namespace Browser
