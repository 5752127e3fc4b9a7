// The hive file is line-based text, one key per section:
//
//   ; comment
//   [Software\Vexo\Sharing]
//   "sk"=hex:0a,1b,...              binary
//   "RhqEnable"=dword:00000001      DWORD, eight hex digits
//   "Name"="text"                   text (stored with its NUL); \\ and \" are escaped
//   "Path"=expand:"text"            expandable text
//   "Odd"=hex(1):41,42              any type as raw bytes (a text without its NUL, ...)
#include "os/registry.h"

#include "os/user_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace os {
namespace {

// Limit of 16 MiB (16,777,216 bytes) on the hive that load accepts; it tests this against the size
// reported by fstat and again while reading.
constexpr size_t kMaxHiveBytes = 16u << 20;

// The type stays a plain number rather than a reg_type, so a type this code has no name for
// survives a load and a save. The data is the raw stored form: a text includes its NUL and a DWORD
// is four bytes, lowest first.
struct value_entry {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};
// Keys form a flat list with the full path in each entry, not a tree. A parent therefore need not
// have an entry of its own; key_exists infers it from its subkeys.
struct key_entry {
    std::string path;
    std::vector<value_entry> values;
};
struct hive {
    std::vector<key_entry> keys;
};

// Folds only A to Z, independent of the locale, so the bytes of non-ASCII UTF-8 characters pass
// through unchanged and must match exactly.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Names and paths must pass this because the file is line-based: a line break inside one would
// split its line. The loop variable is unsigned so that UTF-8 bytes from 0x80 up aren't taken for
// negative numbers below 0x20.
bool has_control(std::string_view s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// "a\b\c" with no empty component and no control character; "" is the root.
bool valid_path(std::string_view p) {
    if (has_control(p)) return false;
    if (p.empty()) return true;
    if (p.front() == '\\' || p.back() == '\\') return false;
    return p.find("\\\\") == std::string_view::npos;
}

const char* hive_name(reg_root root) {
    return root == reg_root::local_machine ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg";
}

// An entry that already exists counts as success whatever it is; prepare_folder checks afterwards
// that the last component is a directory.
int make_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return reg_result::ok;
    return errno == EACCES ? reg_result::access_denied : reg_result::io_failure;
}

// Makes sure the folder exists (when `create`) and is the user's own, mode 0700.
int prepare_folder(bool create, std::string* dir) {
    const std::string base = user_config_folder();
    if (base.empty()) return reg_result::io_failure;
    *dir = registry_folder();
    if (create) {
        // Creates the parents from the top down, since mkdir makes one level at a time. For
        // "/home/u/.config" the prefixes are "/", "/home" and "/home/u"; the full path follows
        // after the loop.
        for (size_t pos = 1; pos != std::string::npos; pos = dir->find('/', pos + 1)) {
            if (int rc = make_dir(dir->substr(0, pos)); rc != reg_result::ok) return rc;
        }
        if (int rc = make_dir(*dir); rc != reg_result::ok) return rc;
    }
    // lstat doesn't follow a symbolic link, so a link in place of the folder fails the directory
    // test below and is answered with access_denied.
    struct stat st;
    if (lstat(dir->c_str(), &st) != 0)
        return errno == ENOENT ? reg_result::not_found : reg_result::io_failure;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return reg_result::access_denied;
    if ((st.st_mode & 077) != 0 && chmod(dir->c_str(), 0700) != 0) return reg_result::access_denied;
    return reg_result::ok;
}

// Serialises the store: one mutex for the threads of this process, an advisory lock on a
// file in the folder for the other processes of the user.
class store_lock {
public:
    // The mutex is taken before the file is opened and, being a member, is released only after the
    // destructor body has closed the descriptor. The lock sits on a separate file because save
    // replaces the hive by rename, and a lock on the old hive file wouldn't cover the new one.
    store_lock(const std::string& dir, bool exclusive) : guard_(mutex()) {
        fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            // A signal can interrupt the wait for another process, so the call is repeated on
            // EINTR.
            while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
            }
        }
    }
    ~store_lock() {
        if (fd_ >= 0) ::close(fd_);  // closing drops the advisory lock
    }
    bool held() const { return fd_ >= 0; }

private:
    // A function-local static is created on first use, so a registry call made during static
    // initialisation still finds a constructed mutex. Both roots share it.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> guard_;
    int fd_ = -1;
};

// Gives 0 to 15, or -1 for any other character; callers must test for the negative result before
// combining digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads a quoted text at `s` (which starts with the quote); advances past it.
bool parse_quoted(std::string_view* s, std::string* out) {
    if (s->empty() || s->front() != '"') return false;
    out->clear();
    size_t i = 1;
    for (; i < s->size(); ++i) {
        const char c = (*s)[i];
        if (c == '"') break;
        if (c == '\\') {
            if (++i >= s->size() || ((*s)[i] != '\\' && (*s)[i] != '"')) return false;
        }
        out->push_back((*s)[i]);
    }
    // Reaching the end without a closing quote is an error. On success the view starts just after
    // the quote, so the caller can check what follows.
    if (i >= s->size()) return false;
    s->remove_prefix(i + 1);
    return true;
}

// Reads pairs of digits separated by single commas: "0a,1b" gives the bytes 10 and 27. An empty
// string is valid and gives no bytes, which is how an empty value is stored; a trailing comma or a
// lone digit fails.
bool parse_hex_bytes(std::string_view s, std::vector<uint8_t>* out) {
    out->clear();
    while (!s.empty()) {
        if (s.size() < 2) return false;
        const int hi = hex_digit(s[0]), lo = hex_digit(s[1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
        s.remove_prefix(2);
        if (!s.empty()) {
            if (s.front() != ',' || s.size() == 1) return false;
            s.remove_prefix(1);
        }
    }
    return true;
}

// Picks the type from the prefix and must accept every form append_value writes. On failure the
// entry may be partly filled, and parse_hive then discards it.
bool parse_value(std::string_view s, value_entry* v) {
    // Shared by plain and expandable text. Nothing may follow the closing quote, and the NUL that
    // the file leaves out is put back here.
    auto text_value = [&](uint32_t type, std::string_view rest) {
        std::string t;
        if (!parse_quoted(&rest, &t) || !rest.empty()) return false;
        v->type = type;
        v->data.assign(t.begin(), t.end());
        v->data.push_back(0);
        return true;
    };
    if (s.starts_with("\"")) return text_value(static_cast<uint32_t>(reg_type::text), s);
    if (s.starts_with("expand:"))
        return text_value(static_cast<uint32_t>(reg_type::expand_text), s.substr(7));
    if (s.starts_with("dword:")) {
        s.remove_prefix(6);
        if (s.size() != 8) return false;
        uint32_t x = 0;
        for (char c : s) {
            const int d = hex_digit(c);
            if (d < 0) return false;
            x = x * 16 + static_cast<uint32_t>(d);
        }
        v->type = static_cast<uint32_t>(reg_type::dword);
        // Stored lowest byte first whatever the machine's byte order: "dword:00000102" becomes 02
        // 01 00 00, the layout read_dword expects.
        v->data = {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x >> 16),
                   static_cast<uint8_t>(x >> 24)};
        return true;
    }
    if (s.starts_with("hex:")) {
        v->type = static_cast<uint32_t>(reg_type::binary);
        return parse_hex_bytes(s.substr(4), &v->data);
    }
    if (s.starts_with("hex(")) {
        const size_t close = s.find("):");
        // The digits start at index 4, so a close at 4 means no type number, and a close up to 14
        // allows ten digits. That is enough for the largest 32-bit number, and ten digits can't
        // overflow the 64-bit sum below.
        if (close == std::string_view::npos || close == 4 || close > 14) return false;
        uint64_t type = 0;
        for (char c : s.substr(4, close - 4)) {
            if (c < '0' || c > '9') return false;
            type = type * 10 + static_cast<uint64_t>(c - '0');
        }
        if (type > UINT32_MAX) return false;
        v->type = static_cast<uint32_t>(type);
        return parse_hex_bytes(s.substr(close + 2), &v->data);
    }
    return false;
}

// One malformed line fails the whole hive. That matters because modify rewrites the file from the
// parsed result: a skipped line would be lost at the next save.
bool parse_hive(std::string_view text, hive* h) {
    key_entry* current = nullptr;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // For a last line without a newline, nl is npos; substr then takes the rest and the next
        // statement empties the text, ending the loop.
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // This also turns away a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']') return false;
            const std::string_view path = line.substr(1, line.size() - 2);
            if (path.empty() || !valid_path(path)) return false;
            h->keys.push_back({std::string(path), {}});
            // Adding a key can move the vector's elements, so the pointer is taken anew after
            // every push and never kept across one.
            current = &h->keys.back();
            continue;
        }
        value_entry v;
        // The order of the tests counts: parse_quoted advances the line past the name, so the "="
        // test looks at what follows it. A value before the first section header has no key to
        // belong to and fails the hive.
        if (!current || !parse_quoted(&line, &v.name) || !line.starts_with("=") ||
            !parse_value(line.substr(1), &v)) {
            return false;
        }
        current->values.push_back(std::move(v));
    }
    return true;
}

// Escapes exactly the two characters parse_quoted unescapes, so a name or text comes back
// unchanged: a\b is written as "a\\b".
void append_quoted(std::string* out, std::string_view s) {
    out->push_back('"');
    for (char c : s) {
        if (c == '\\' || c == '"') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

// Uses the readable forms only when they restore the same bytes; everything else falls through to
// the hex forms, which can hold any data.
void append_value(std::string* out, const value_entry& v) {
    static const char* kHex = "0123456789abcdef";
    const bool texty = v.type == static_cast<uint32_t>(reg_type::text) ||
                       v.type == static_cast<uint32_t>(reg_type::expand_text);
    if (texty && !v.data.empty() && v.data.back() == 0) {
        const std::string_view body(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1);
        // A text with a line break or another control character can't stand on one line, so it
        // goes out as bytes: "a", newline, "b" becomes hex(1):61,0a,62,00.
        if (body.find('\0') == std::string_view::npos && !has_control(body)) {
            if (v.type == static_cast<uint32_t>(reg_type::expand_text)) out->append("expand:");
            append_quoted(out, body);
            return;
        }
    }
    // A DWORD entry whose data isn't four bytes long is written as hex(4) instead, keeping its
    // bytes as they are.
    if (v.type == static_cast<uint32_t>(reg_type::dword) && v.data.size() == 4) {
        // The top byte is widened to uint32_t first, because shifting a promoted int of 128 or
        // more by 24 bits would overflow its sign bit.
        const uint32_t x = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
        out->append("dword:");
        for (int shift = 28; shift >= 0; shift -= 4)
            out->push_back(kHex[(x >> shift) & 15]);
        return;
    }
    out->append(v.type == static_cast<uint32_t>(reg_type::binary) ? "hex:"
                                                                  : "hex(" + std::to_string(v.type) + "):");
    for (size_t i = 0; i < v.data.size(); ++i) {
        if (i) out->push_back(',');
        out->push_back(kHex[v.data[i] >> 4]);
        out->push_back(kHex[v.data[i] & 15]);
    }
}

// Builds the whole file from the hive in list order. Since parse_hive skips comments, the only
// comment in the result is the fixed first line.
std::string format_hive(const hive& h) {
    std::string out = "; Miravon per-user settings. Written by the program; keep the format when editing.\n";
    for (const key_entry& k : h.keys) {
        out += "\n[" + k.path + "]\n";
        for (const value_entry& v : k.values) {
            append_quoted(&out, v.name);
            out.push_back('=');
            append_value(&out, v);
            out.push_back('\n');
        }
    }
    return out;
}

// Callers hold the store lock. A missing file counts as an empty hive, so the first write needs no
// special case; on any other failure the hive may be partly filled and must not be used or saved.
int load(const std::string& file, hive* h) {
    h->keys.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return reg_result::ok;  // an empty hive
        // With O_NOFOLLOW, opening a symbolic link fails with ELOOP, which is reported like a file
        // the user may not open.
        return errno == EACCES || errno == ELOOP ? reg_result::access_denied : reg_result::io_failure;
    }
    std::string text;
    struct stat st;
    int rc = reg_result::ok;
    // The checks use the open descriptor rather than the path, so they describe the very file that
    // is read below.
    if (fstat(fd, &st) != 0) {
        rc = reg_result::io_failure;
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        rc = reg_result::access_denied;
    } else if (static_cast<uint64_t>(st.st_size) > kMaxHiveBytes) {
        rc = reg_result::invalid_data;
    } else {
        if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) rc = reg_result::io_failure;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
            // Checked again because the file can grow after fstat, for instance under a program
            // that doesn't take the lock.
            if (text.size() > kMaxHiveBytes) {
                rc = reg_result::invalid_data;
                break;
            }
        }
    }
    ::close(fd);
    if (rc == reg_result::ok && !parse_hive(text, h)) rc = reg_result::invalid_data;
    return rc;
}

// Writes the whole hive beside the old file and renames it over: readers see the old or
// the new file, never a part.
int save(const std::string& file, const hive& h) {
    const std::string text = format_hive(h);
    const std::string tmp = file + ".new";
    // Removes a leftover from an interrupted save, which would otherwise make the O_EXCL open
    // below fail. The exclusive lock keeps two saves from sharing this name.
    unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return reg_result::io_failure;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        // A write may take only part of the data, so the loop continues from the offset reached; a
        // result of zero counts as failure rather than looping forever.
        const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            off += static_cast<size_t>(n);
    }
    // The data is flushed before the rename, so the hive's name isn't moved to contents that
    // haven't been written out.
    ok = ok && fsync(fd) == 0;
    // close stands on the left of && so that it runs even when an earlier step has failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), file.c_str()) != 0) {
        unlink(tmp.c_str());
        return reg_result::io_failure;
    }
    return reg_result::ok;
}

// The first match in file order wins. The pointer refers into the vector and is invalid once a key
// is added.
key_entry* find_key(hive* h, std::string_view path) {
    for (key_entry& k : h->keys) {
        if (iequal(k.path, path)) return &k;
    }
    return nullptr;
}

// A key exists when it is listed or when one of its subkeys is.
bool key_exists(const hive& h, std::string_view path) {
    if (path.empty()) return true;
    for (const key_entry& k : h.keys) {
        if (iequal(k.path, path)) return true;
        // The character after the prefix must be a backslash: "Software\Vexo" exists through
        // "Software\Vexo\Sharing", but "Software\Vex" doesn't, as its next character is "o".
        if (k.path.size() > path.size() && k.path[path.size()] == '\\' &&
            iequal(std::string_view(k.path).substr(0, path.size()), path)) {
            return true;
        }
    }
    return false;
}

value_entry* find_value(key_entry* k, std::string_view name) {
    // Accepting a null key lets read_value pass find_key's result straight in, so a missing key
    // and a missing value give the same not_found.
    if (!k) return nullptr;
    for (value_entry& v : k->values) {
        if (iequal(v.name, name)) return &v;
    }
    return nullptr;
}

// Runs `change` on the loaded hive under the exclusive lock and saves it when it answers 0
// and reports a change.
template <class Change>
int modify(reg_root root, Change change) {
    std::string dir;
    if (int rc = prepare_folder(true, &dir); rc != reg_result::ok) return rc;
    // Held from the load through the save, so no other process using the lock can write in
    // between. The mutex isn't recursive: the callback must not call a registry_key method that
    // reads or writes the store.
    store_lock lock(dir, true);
    if (!lock.held()) return reg_result::io_failure;
    const std::string file = dir + "/" + hive_name(root);
    hive h;
    if (int rc = load(file, &h); rc != reg_result::ok) return rc;
    bool changed = false;
    if (int rc = change(&h, &changed); rc != reg_result::ok) return rc;
    // The callback must set the flag for its edit to be kept; without it the file isn't rewritten.
    return changed ? save(file, h) : reg_result::ok;
}

// The reading counterpart of modify: it creates no folder, so a missing one gives not_found, and
// it takes the lock shared. The folder check must come first, because the lock file is opened
// inside that folder.
template <class Inspect>
int inspect(reg_root root, Inspect look) {
    std::string dir;
    if (int rc = prepare_folder(false, &dir); rc != reg_result::ok) return rc;
    store_lock lock(dir, false);
    if (!lock.held()) return reg_result::io_failure;
    hive h;
    if (int rc = load(dir + "/" + hive_name(root), &h); rc != reg_result::ok) return rc;
    return look(h);
}

}  // namespace

std::string registry_folder() {
    const std::string base = user_config_folder();
    return base.empty() ? std::string() : base + "/miravon/registry";
}

int registry_key::open(reg_root root, std::string_view subkey, bool create, bool* created) {
    // Cleared first, so a failed open leaves the object closed even if it was open on another key
    // before.
    open_ = false;
    if (created) *created = false;
    if (!valid_path(subkey)) return reg_result::bad_argument;
    int rc;
    if (create) {
        rc = modify(root, [&](hive* h, bool* changed) {
            if (key_exists(*h, subkey)) return reg_result::ok;
            // Only the key itself is listed; its parents exist from then on through key_exists.
            h->keys.push_back({std::string(subkey), {}});
            *changed = true;
            if (created) *created = true;
            return reg_result::ok;
        });
    } else {
        rc = inspect(root,
                     [&](hive& h) { return key_exists(h, subkey) ? reg_result::ok : reg_result::not_found; });
        // The callback answers ok for the root, so not_found here comes from a folder that hasn't
        // been created yet.
        if (rc == reg_result::not_found && subkey.empty()) rc = reg_result::ok;  // the root always exists
    }
    if (rc != reg_result::ok) {
        // The callback sets the flag before the save, so a save that fails must take it back.
        if (created) *created = false;
        return rc;
    }
    open_ = true;
    root_ = root;
    path_.assign(subkey);
    return reg_result::ok;
}

// The type and data are copied out while the lock is held; on failure both outputs are left as
// they were.
int registry_key::read_value(std::string_view name, reg_type* type, std::vector<uint8_t>* data) const {
    if (!open_ || !type || !data) return reg_result::bad_argument;
    return inspect(root_, [&](hive& h) {
        const value_entry* v = find_value(find_key(&h, path_), name);
        if (!v) return reg_result::not_found;
        *type = static_cast<reg_type>(v->type);
        *data = v->data;
        return reg_result::ok;
    });
}

int registry_key::write_value(std::string_view name, reg_type type, const uint8_t* data, size_t size) {
    if (!open_ || (!data && size > 0) || has_control(name)) return reg_result::bad_argument;
    return modify(root_, [&](hive* h, bool* changed) {
        key_entry* k = find_key(h, path_);
        // A key known only through its subkeys has no entry yet, so its first value adds one.
        if (!k) {
            h->keys.push_back({path_, {}});
            k = &h->keys.back();
        }
        value_entry* v = find_value(k, name);
        if (!v) {
            k->values.push_back({std::string(name), 0, {}});
            v = &k->values.back();
        }
        // Replaces type and data together, so a value may change its type. A name that already
        // exists keeps its stored spelling and position.
        v->type = static_cast<uint32_t>(type);
        v->data.assign(data, data + size);
        *changed = true;
        return reg_result::ok;
    });
}

int registry_key::delete_value(std::string_view name) {
    if (!open_) return reg_result::bad_argument;
    return modify(root_, [&](hive* h, bool* changed) {
        key_entry* k = find_key(h, path_);
        if (!k) return reg_result::not_found;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (iequal(it->name, name)) {
                // Erasing invalidates the iterator, so the callback returns at once instead of
                // continuing the loop.
                k->values.erase(it);
                *changed = true;
                return reg_result::ok;
            }
        }
        return reg_result::not_found;
    });
}

int registry_key::read_dword(std::string_view name, uint32_t* value) const {
    reg_type type;
    std::vector<uint8_t> data;
    if (!value) return reg_result::bad_argument;
    if (int rc = read_value(name, &type, &data); rc != reg_result::ok) return rc;
    // The length is tested as well as the type, because a hex(4) entry can carry any number of
    // bytes and four are indexed below.
    if (type != reg_type::dword || data.size() != 4) return reg_result::invalid_data;
    *value = data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24);
    return reg_result::ok;
}

int registry_key::write_dword(std::string_view name, uint32_t value) {
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return write_value(name, reg_type::dword, data, sizeof(data));
}

int registry_key::read_text(std::string_view name, std::string* value) const {
    reg_type type;
    std::vector<uint8_t> data;
    if (!value) return reg_result::bad_argument;
    if (int rc = read_value(name, &type, &data); rc != reg_result::ok) return rc;
    if (type != reg_type::text && type != reg_type::expand_text) return reg_result::invalid_data;
    // An entry without any bytes, not even a NUL, reads as an empty text. This test must precede
    // data.back(), which needs at least one byte.
    if (data.empty()) {
        value->clear();
        return reg_result::ok;
    }
    if (data.back() != 0) return reg_result::invalid_data;
    const std::string_view body(reinterpret_cast<const char*>(data.data()), data.size() - 1);
    if (body.find('\0') != std::string_view::npos) return reg_result::invalid_data;
    value->assign(body);
    return reg_result::ok;
}

int registry_key::write_text(std::string_view name, std::string_view value) {
    // An inner NUL is refused at writing because read_text would reject the value later.
    if (value.find('\0') != std::string_view::npos) return reg_result::bad_argument;
    std::vector<uint8_t> data(value.begin(), value.end());
    data.push_back(0);
    return write_value(name, reg_type::text, data.data(), data.size());
}

int registry_key::read_binary(std::string_view name, std::vector<uint8_t>* value) const {
    reg_type type;
    if (!value) return reg_result::bad_argument;
    if (int rc = read_value(name, &type, value); rc != reg_result::ok) return rc;
    if (type != reg_type::binary) {
        // read_value has already copied the foreign bytes into the caller's vector, so they are
        // cleared before the type error is returned.
        value->clear();
        return reg_result::invalid_data;
    }
    return reg_result::ok;
}

int registry_key::write_binary(std::string_view name, const uint8_t* data, size_t size) {
    return write_value(name, reg_type::binary, data, size);
}

}  // namespace os
