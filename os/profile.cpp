/*
 * Reads and edits settings files made of [section] headers and key=value lines. Readers load the
 * file afresh on each call and look through its lines; one that is missing or cannot be loaded
 * gives the default, or false from read_section. Writers pass an edit function to rewrite, which
 * holds one process-wide lock while it loads the file, changes the lines and renames a finished
 * copy over the old file. Edits work on raw lines, so comments, blank lines and unknown text
 * survive.
 */
#include "os/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace os::profile {

namespace {

// A settings file larger than this is not ours: it reads as empty and is never rewritten.
constexpr off_t kMaxFileBytes = 16 << 20;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The file as it was read: raw lines split at '\n' (each may keep its '\r').
struct file_text {
    std::vector<std::string> lines;
    // Whether the text ended in '\n'; needed to join the lines back into the same bytes.
    bool final_newline = false;
    bool crlf = false;
};

// missing and failed are kept apart for writers: a missing file may be created, but one that could
// not be read must not be replaced.
enum class load_result { ok, missing, failed };

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only; other bytes, such as those of UTF-8 letters, must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

load_result load(const std::string& path, file_text* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? load_result::missing : load_result::failed;
    struct stat st;
    std::string content;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxFileBytes;
    while (ok) {
        char chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        // The total is checked again while reading, because the file can grow after fstat.
        ok = n > 0 && content.size() + static_cast<size_t>(n) <= static_cast<size_t>(kMaxFileBytes);
        if (ok) content.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok) return load_result::failed;
    // The last '\n' is taken off before splitting, or it would yield an extra empty line: "a\n"
    // gives one line, "\n" one empty line, and an empty file none.
    out->final_newline = !content.empty() && content.back() == '\n';
    if (out->final_newline) content.pop_back();
    if (!content.empty() || out->final_newline) {
        for (size_t at = 0;;) {
            const size_t end = content.find('\n', at);
            out->lines.emplace_back(content, at, end == std::string::npos ? std::string::npos : end - at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    // The first line decides for the whole file. A lone line ending in '\r' with no '\n' after it
    // does not count as CRLF.
    out->crlf = !out->lines.empty() && !out->lines.front().empty() && out->lines.front().back() == '\r' &&
                (out->lines.size() > 1 || out->final_newline);
    return load_result::ok;
}

// A line's text without its '\r' and, on the first line, the byte-order mark.
std::string_view semantic(const file_text& f, size_t i) {
    // The result points into f.lines, so it must not be used after that line changes or the vector
    // grows.
    std::string_view s = f.lines[i];
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    if (i == 0 && s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
    return s;
}

// The section name of a header line, or false for any other line.
bool section_header(std::string_view line, std::string_view* name) {
    line = trim(line);
    if (line.empty() || line.front() != '[') return false;
    line.remove_prefix(1);
    *name = trim(line.substr(0, line.find(']')));
    // A missing ']' takes the rest of the line as the name, and text after ']' is ignored.
    return true;
}

bool key_line(std::string_view line, std::string_view* key, std::string_view* value) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *key = trim(line.substr(0, eq));
    *value = trim(line.substr(eq + 1));
    // Only the first '=' divides the line: "a = b = c" gives key "a" and value "b = c".
    return true;
}

// Where a key sits: the header line of its section and its own line (npos when absent),
// and the line after which a new key of that section goes.
struct location {
    size_t header = std::string::npos;
    size_t entry = std::string::npos;
    size_t last_content = std::string::npos;
    std::string_view value;
};

// Searches just the first section with this name, and takes the first matching key in it; later
// duplicates are not seen. The value is a view into f.
location find(const file_text& f, std::string_view section, std::string_view key) {
    location at;
    bool inside = false;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        const std::string_view line = semantic(f, i);
        std::string_view name;
        if (section_header(line, &name)) {
            if (inside) break;
            inside = equal_ignoring_case(name, section);
            // The header counts as content, so a key added to an empty section lands right below
            // it.
            if (inside) at.header = at.last_content = i;
            continue;
        }
        if (!inside) continue;
        // Blank lines do not move the insertion point. With "[A]", "x=1", "", "[B]" it stays at 1,
        // so a new key goes in at 2, ahead of the blank line.
        if (!trim(line).empty()) at.last_content = i;
        std::string_view k, v;
        if (key_line(line, &k, &v) && equal_ignoring_case(k, key)) {
            at.entry = i;
            at.value = v;
            break;
        }
    }
    return at;
}

// The stored value, or the default with its trailing blanks dropped.
std::string lookup(const std::string& path, std::string_view section, std::string_view key,
                   std::string_view default_value) {
    file_text f;
    if (load(path, &f) == load_result::ok) {
        const location at = find(f, section, key);
        // A key with an empty value is treated like an absent one and gives the default.
        if (at.entry != std::string::npos && !at.value.empty()) return std::string(at.value);
    }
    while (!default_value.empty() && default_value.back() == ' ')
        default_value.remove_suffix(1);
    return std::string(default_value);
}

// Cuts after `max_chars` code points, never inside one.
void cut_chars(std::string* s, size_t max_chars) {
    size_t chars = 0;
    for (size_t i = 0; i < s->size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. Cutting "aéb"
        // to 2 characters stops at byte 3, after both bytes of the é.
        if ((static_cast<unsigned char>((*s)[i]) & 0xC0) == 0x80) continue;
        if (chars++ == max_chars) {
            s->resize(i);
            return;
        }
    }
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool replace_file(const std::string& path, const std::string& content, mode_t mode) {
    const size_t slash = path.rfind('/');
    // The temporary file goes into the target's own folder, since rename cannot cross file
    // systems. "/a/b.ini" gives "/a/", and a bare "b.ini" gives "." with the slash added below.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temp = folder + (slash == std::string::npos ? "/" : "") + ".profile-XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so that a crash does not leave the final name on a
    // half-written file.
    ok = ok && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after an earlier
    // failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

std::mutex& write_lock() {
    static std::mutex lock;
    return lock;
}

// Reads the file behind `path` (through a symbolic link, so the link stays), lets `edit`
// change its lines and replaces the file whole, keeping its mode. An `edit` that returns
// false leaves the file untouched, which counts as success.
template <class Edit>
bool rewrite(const std::string& path, Edit edit) {
    // Held from load to rename: otherwise two threads could start from the same text and the later
    // rename would lose the other's change.
    std::lock_guard<std::mutex> hold(write_lock());
    std::string target = path;
    if (char resolved[PATH_MAX]; realpath(path.c_str(), resolved) != nullptr) target = resolved;

    file_text f;
    const load_result loaded = load(target, &f);
    if (loaded == load_result::failed) return false;
    // A new file is readable and writable by its owner only; an existing one hands on its own
    // mode.
    mode_t mode = 0600;
    if (struct stat st; loaded == load_result::ok && stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;
    if (!edit(f)) return true;

    std::string content;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        content += f.lines[i];
        if (i + 1 < f.lines.size() || f.final_newline) content += '\n';
    }
    return replace_file(target, content, mode);
}

}  // namespace

std::string read_string(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view default_value, size_t max_chars) {
    std::string value = lookup(path, section, key, default_value);
    cut_chars(&value, max_chars);
    return value;
}

int32_t read_int(const std::string& path, std::string_view section, std::string_view key,
                 int32_t default_value) {
    // The default applies only when the value is absent or empty. Text without leading digits
    // gives 0, and "12abc" gives 12.
    const std::string text = lookup(path, section, key, "");
    if (text.empty()) return default_value;
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') ++i;
    // Unsigned, so that overflow wraps instead of being undefined: "4294967295" comes back as −1.
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<uint32_t>(text[i] - '0');
    return static_cast<int32_t>(negative ? 0u - value : value);
}

bool write_string(const std::string& path, std::string_view section, std::string_view key,
                  std::string_view value) {
    section = trim(section);
    key = trim(key);
    // Refuses whatever would read back differently: a line break would split the line, ']' would
    // end the section name early, '=' would end the key, and a leading '[' would turn the entry
    // into a header.
    if (section.empty() || key.empty() || has_line_break(section) || has_line_break(key) ||
        has_line_break(value) || section.find(']') != std::string_view::npos ||
        key.find('=') != std::string_view::npos || key.front() == '[')
        return false;

    return rewrite(path, [&](file_text& f) {
        const std::string cr = f.crlf ? "\r" : "";
        const location at = find(f, section, key);
        const size_t lines_before = f.lines.size();
        // A line added after the last one ends the file with a line break; the line that
        // was last gets the file's line ending first.
        const bool appended_at_end = at.entry == std::string::npos &&
                                     (at.header == std::string::npos || at.last_content + 1 == lines_before);
        if (appended_at_end && !f.final_newline && lines_before > 0 && !f.lines.back().ends_with('\r'))
            f.lines.back() += cr;
        // Set only after the check above, which needs to know how the file ended before the edit.
        f.final_newline = f.final_newline || appended_at_end;
        if (at.entry != std::string::npos) {
            std::string_view stored_key;
            std::string_view ignored;
            // Keeps the key as spelled in the file, since the match ignores case. The new line is
            // built in full before it replaces the text that stored_key points into.
            key_line(semantic(f, at.entry), &stored_key, &ignored);
            f.lines[at.entry] = std::string(stored_key) + "=" + std::string(value) + cr;
        } else if (at.header != std::string::npos) {
            f.lines.insert(f.lines.begin() + static_cast<ptrdiff_t>(at.last_content) + 1,
                           std::string(key) + "=" + std::string(value) + cr);
        } else {
            f.lines.push_back("[" + std::string(section) + "]" + cr);
            f.lines.push_back(std::string(key) + "=" + std::string(value) + cr);
        }
        return true;
    });
}

// Gives the trimmed lines of the first matching section, without blank lines and those starting
// with ';'. An existing but empty section returns true with no lines; lines is cleared even when
// the result is false.
bool read_section(const std::string& path, std::string_view section, std::vector<std::string>* lines) {
    lines->clear();
    file_text f;
    if (load(path, &f) != load_result::ok) return false;
    bool found = false;
    for (size_t i = 0; i < f.lines.size(); ++i) {
        const std::string_view line = trim(semantic(f, i));
        std::string_view name;
        if (section_header(line, &name)) {
            if (found) break;
            found = equal_ignoring_case(name, section);
            continue;
        }
        if (found && !line.empty() && line.front() != ';') lines->emplace_back(line);
    }
    return found;
}

bool delete_key(const std::string& path, std::string_view section, std::string_view key) {
    section = trim(section);
    key = trim(key);
    return rewrite(path, [&](file_text& f) {
        const location at = find(f, section, key);
        // Nothing to delete counts as success, and a missing file is not created. Only the first
        // match goes, so a duplicate further down the section becomes the value that is read.
        if (at.entry == std::string::npos) return false;
        f.lines.erase(f.lines.begin() + static_cast<ptrdiff_t>(at.entry));
        return true;
    });
}

}  // namespace os::profile
