/*
 * Answers questions about the process, its folders, CPU use and the system, and parses and matches
 * addresses, wildcards and paths. Most text results leave through copy_out, which reports the size
 * needed, while the list matchers split their list with str_split_char and try one entry at a
 * time. State lives in function statics: values read once, two CPU meters under one shared lock,
 * and a random generator under its own. A CPU meter needs a first call to set its baseline before
 * it can give a percentage.
 */
#include "common/platform/util/sys_util.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/platform/util/clock.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/str_util.h"
#include "os/sysinfo.h"
#include "os/user_folders.h"

namespace tvn {

// parse_address and sockaddr_to_string compare their family argument with the AF_ values, so
// callers passing these constants depend on the two being equal.
static_assert(kAfInet == AF_INET && kAfInet6 == AF_INET6);

namespace {

// Copies text with its terminator under the (buffer, &length) convention.
int copy_out(const std::string& text, char* buffer, uint32_t* length) {
    if (!buffer || !length) return rc::bad_argument;
    // The capacity is saved before *length is overwritten with the size needed, terminator
    // included. That size is set on success and on failure alike: "abc" gives 4, and a caller with
    // room for 3 gets small_buffer and can retry with 4.
    const uint32_t room = *length;
    *length = static_cast<uint32_t>(text.size() + 1);
    if (room < text.size() + 1) return rc::small_buffer;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return rc::ok;
}

// Drops trailing slashes so that callers can append "/..." without doubling the separator. A lone
// "/" is kept, and an empty folder stays empty.
std::string appdata_folder() {
    std::string folder = os::user_config_folder();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

// Strips blanks, tabs and line ends from both ends only; blanks inside the path stay. A path of
// nothing but these gives an empty string, which split_path rejects. path must not be null.
std::string trim_path(const char* path) {
    const char* blanks = "\r\n \t";
    std::string s(path);
    const size_t first = s.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Strict dotted decimal or the IPv6 forms (with an optional zone), into raw bytes.
bool parse_ipv4(const std::string& text, uint8_t* raw) {
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    std::memcpy(raw, &a, 4);
    return true;
}

bool parse_ipv6(const std::string& text, uint8_t* raw) {
    // inet_pton takes no zone, so it is cut off first: "fe80::1%eth0" is parsed as "fe80::1". The
    // zone must be non-empty and hold no second "%", but it is otherwise unchecked and does not
    // reach raw.
    const size_t percent = text.find('%');
    std::string address = text;
    if (percent != std::string::npos) {
        const std::string zone = text.substr(percent + 1);
        if (zone.empty() || zone.find('%') != std::string::npos) return false;
        address = text.substr(0, percent);
    }
    in6_addr a;
    if (inet_pton(AF_INET6, address.c_str(), &a) != 1) return false;
    std::memcpy(raw, &a, 16);
    return true;
}

bool ipv4_value(const std::string& text, uint32_t* value) {
    uint8_t raw[4];
    if (!parse_ipv4(text, raw)) return false;
    *value = uint32_t(raw[0]) << 24 | uint32_t(raw[1]) << 16 | uint32_t(raw[2]) << 8 | raw[3];
    return true;
}

// The pieces of a pattern between its "*"s, empty ones left out.
std::vector<std::string> star_pieces(const std::string& pattern) {
    // Neighbouring stars leave an empty piece between them, which is dropped: "a**b*" gives "a"
    // and "b". Whether the pattern began or ended with a star is lost here, so wildcard_match
    // checks that itself.
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        const size_t star = pattern.find('*', from);
        const std::string piece =
            pattern.substr(from, star == std::string::npos ? std::string::npos : star - from);
        if (!piece.empty()) pieces.push_back(piece);
        if (star == std::string::npos) break;
        from = star + 1;
    }
    return pieces;
}

// One lock for both CPU meters. It guards their construction as well as the baseline that each
// measure call reads and replaces.
std::mutex& meter_lock() {
    static std::mutex lock;
    return lock;
}

bool process_time(int64_t pid, uint64_t* ns) {
    return os::process_cpu_time_ns(static_cast<int>(pid), ns);
}

bool thread_time(int64_t tid, uint64_t* ns) {
    return os::thread_cpu_time_ns(static_cast<uint32_t>(tid), ns);
}

}  // namespace

// ---- process and module

uint32_t get_process_id() {
    static const uint32_t pid = static_cast<uint32_t>(::getpid());
    return pid;
}

int get_appdata_path(char* buffer, uint32_t* length) {
    if (!buffer || !length) return rc::bad_argument;
    const std::string folder = appdata_folder();
    // Creation is only attempted: make_dirs reports no failure, so the path is returned even when
    // the folder could not be made.
    if (!folder.empty() && !is_directory(folder.c_str())) make_dirs(folder.c_str());
    return copy_out(folder, buffer, length);
}

int get_module_base_name(char* buffer, uint32_t* length) {
    if (!buffer || !length) return rc::bad_argument;
    std::string name = os::executable_path();
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text. The
    // name then ends at its first dot, so "/opt/app.v2.bin" gives "app".
    name = name.substr(name.rfind('/') + 1);
    return copy_out(name.substr(0, name.find('.')), buffer, length);
}

// Keeps the final slash, so a file name can be appended directly: "/opt/app" gives "/opt/".
int get_module_dir(char* buffer, uint32_t* length) {
    if (!buffer || !length) return rc::bad_argument;
    const std::string path = os::executable_path();
    return copy_out(path.substr(0, path.rfind('/') + 1), buffer, length);
}

// Here size is the plain capacity, terminator included, and the length needed is not reported
// back. Only the application-data folder is created on the way; the logs folder below it is left
// to the caller.
int get_logs_folder(char* buffer, uint32_t size) {
    if (!buffer) return rc::bad_argument;
    char appdata[kLogsFolderSize];
    uint32_t length = sizeof appdata;
    if (get_appdata_path(appdata, &length) != rc::ok) return rc::small_buffer;
    const std::string folder = std::string(appdata) + "/Vexo/logs/";
    if (folder.size() + 1 > size) return rc::small_buffer;
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return rc::ok;
}

// ---- directories

bool is_directory(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// True for whatever exists and is not a directory, so devices and sockets count too. stat follows
// symbolic links, so a link is judged by its target.
bool is_file(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// Creates each missing level from the top down, since mkdir makes only one: "/a/b/c" tries "/a",
// "/a/b", then the full path. The search starts at index 1 to skip the root slash. A failed mkdir
// is not reported, so a caller that depends on the folder must check it with is_directory.
int make_dirs(const char* path) {
    if (!path || !*path) return rc::ok;
    const std::string p(path);
    // Private to the user: these folders hold logs and settings.
    for (size_t slash = p.find('/', 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
        const std::string prefix = p.substr(0, slash);
        if (!is_directory(prefix.c_str())) ::mkdir(prefix.c_str(), 0700);
    }
    if (!is_directory(path)) ::mkdir(path, 0700);
    return rc::ok;
}

// Three shapes: without "/", the whole text is the name (folder length 0); ending in "/",
// the whole text is the folder (name length 0); otherwise both parts. Both buffers are
// zero-filled first.
int split_path(const char* path, char* folder, uint32_t* folder_length, char* name, uint32_t* name_length) {
    if (!path || !folder || !folder_length || !name || !name_length) return rc::bad_argument;
    const std::string p = trim_path(path);
    if (p.empty()) return rc::bad_argument;
    // The lengths still hold the capacities here, so this clearing must come before they are
    // replaced by the part sizes below.
    std::memset(folder, 0, *folder_length);
    std::memset(name, 0, *name_length);
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
    // A non-empty part needs one byte more than its text, for the terminator, while an empty part
    // needs none. The reported lengths leave the terminator out: "/tmp/a.txt" gives 5 and 5 but
    // needs 6 bytes in each buffer.
    const bool fits = dir.size() + (dir.empty() ? 0 : 1) <= *folder_length &&
                      file.size() + (file.empty() ? 0 : 1) <= *name_length;
    *folder_length = static_cast<uint32_t>(dir.size());
    *name_length = static_cast<uint32_t>(file.size());
    if (!fits) return rc::buffer_too_small;
    // No terminator is copied: the zero fill above and the spare byte required by fits supply it.
    std::memcpy(folder, dir.data(), dir.size());
    std::memcpy(name, file.data(), file.size());
    return rc::ok;
}

// ---- processors and CPU use

uint32_t get_processor_count() {
    static const uint32_t n = os::processor_count();
    return n;
}

cpu_usage_meter_t::cpu_usage_meter_t(tick_fn tick, cpu_time_fn cpu_time, uint32_t processors)
    : tick_(tick), cpu_time_(cpu_time), processors_(processors) {}

// Returns the share of all processors used since the previous call, or -1 when there is nothing to
// measure. Example: 500 ms of CPU time in 1000 ms is 50000 units, (50000 + 500) / 1000 = 50
// percent of one processor, and 50 / 4 = 12 on four. The first division rounds to nearest, the
// second cuts off.
int32_t cpu_usage_meter_t::measure(int64_t target) {
    const uint32_t now = tick_();
    // Unsigned subtraction stays right when the tick wraps past zero: from 0xFFFFFFF0 to 0x10 is
    // 32 ms.
    uint32_t elapsed = now - start_tick_;
    if (elapsed > 0x80000000u) elapsed = 0;  // the tick went backwards: start again
    start_tick_ = now;
    uint64_t ns = 0;
    const bool read = cpu_time_(target, &ns);
    const uint64_t time = ns / 10000;  // 10-µs units: per millisecond, percent of one processor
    if (!started_) {
        // The first call only sets the baseline: there is no interval to measure yet.
        started_ = true;
        if (read) previous_ = time;
        return -1;
    }
    if (elapsed == 0 || processors_ == 0 || !read) return -1;
    // A total below the previous one counts as no use, as the unsigned difference would otherwise
    // be enormous.
    const uint64_t used = time >= previous_ ? time - previous_ : 0;
    previous_ = time;
    return static_cast<int32_t>((used + elapsed / 2) / elapsed / processors_);
}

int32_t get_process_cpu_usage(int pid) {
    std::lock_guard<std::mutex> guard(meter_lock());
    // The meter must be static, because each result is the difference from the call before; the
    // thread meter below keeps a separate baseline.
    static cpu_usage_meter_t meter(&precise_ms, &process_time, get_processor_count());
    return meter.measure(pid);
}

int32_t get_thread_cpu_usage(uint32_t tid) {
    std::lock_guard<std::mutex> guard(meter_lock());
    static cpu_usage_meter_t meter(&precise_ms, &thread_time, get_processor_count());
    return meter.measure(tid);
}

// ---- the operating system

void get_system_info(uint32_t* major, uint32_t* minor, uint32_t* product_type, uint32_t* product,
                     uint32_t* suite_mask) {
    // The code carries the minor version in its last decimal digit: 61 gives major 6 and minor 1.
    // Each output pointer may be null, which is_os_version uses to skip the suite mask.
    const int code = os::version_code();
    if (major) *major = static_cast<uint32_t>(code / 10);
    if (minor) *minor = static_cast<uint32_t>(code % 10);
    if (product_type) *product_type = 1;  // a workstation
    if (product) *product = 0;
    if (suite_mask) *suite_mask = 0;
}

// A zero product_type or product means "do not care", while major and minor must match exactly.
bool is_os_version(uint32_t major, uint32_t minor, uint32_t product_type, uint32_t product) {
    uint32_t ma, mi, type, prod;
    get_system_info(&ma, &mi, &type, &prod, nullptr);
    return ma == major && mi == minor && (product_type == 0 || product_type == type) &&
           (product == 0 || product == prod);
}

bool is_64bits_system() {
    return os::is_64bit_system();
}

void get_os_description(char (&buffer)[kOsDescriptionSize]) {
    std::memset(buffer, 0, sizeof buffer);
    std::string text = "Linux";
    const std::string release = os::kernel_release();
    if (!release.empty()) text += " " + release;
    if (is_64bits_system()) text += ", 64bits";
    // At most size - 1 bytes are copied over the zero fill, so a long kernel release is cut short
    // and the text still ends in a zero.
    std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), sizeof buffer - 1));
}

int get_browser_engine_version(uint32_t* major, uint32_t* minor, uint32_t* build, uint32_t* revision) {
    // The outputs are left untouched, so callers must check the result before reading them.
    if (!major || !minor || !build || !revision) return rc::bad_argument;
    return rc::system_failure;
}

int get_browser_engine_version_text(char* buffer, uint32_t length) {
    // Four 32-bit numbers and three dots take at most 43 characters, so a buffer that passes this
    // check holds either text whole.
    if (!buffer || length <= 64) return rc::bad_argument;
    uint32_t v[4];
    if (get_browser_engine_version(&v[0], &v[1], &v[2], &v[3]) == rc::ok) {
        std::snprintf(buffer, length, "%u.%u.%u.%u", v[0], v[1], v[2], v[3]);
    } else {
        std::snprintf(buffer, length, "not installed");
    }
    return rc::ok;
}

// ---- IPv4 and IPv6 texts

bool is_ipv4_address(const char* text) {
    uint8_t raw[4];
    return text && parse_ipv4(text, raw);
}

bool is_ipv6_address(const char* text) {
    uint8_t raw[16];
    return text && parse_ipv6(text, raw);
}

// Returns 1 when raw was filled and 0 otherwise, in which case raw is unchanged. raw needs 4 bytes
// for IPv4 and 16 for IPv6; a text longer than 65 characters or another family gives 0.
int parse_address(const char* text, int family, uint8_t* raw) {
    if (!text || !raw || std::strlen(text) > 65) return 0;
    if (family == AF_INET) return parse_ipv4(text, raw) ? 1 : 0;
    if (family == AF_INET6) return parse_ipv6(text, raw) ? 1 : 0;
    return 0;
}

char* sockaddr_to_string(int family, const uint8_t* raw, char* buffer, size_t size) {
    if (!raw || !buffer || (family != AF_INET && family != AF_INET6)) return nullptr;
    // The size is capped before the cast because socklen_t can be narrower than size_t. inet_ntop
    // returns null when the buffer is too small, and that null is passed on.
    return inet_ntop(family, raw, buffer, static_cast<socklen_t>(std::min<size_t>(size, 0x7FFFFFFF)))
               ? buffer
               : nullptr;
}

uint32_t count_colons(const char* text) {
    return text ? static_cast<uint32_t>(std::count(text, text + std::strlen(text), ':')) : 0;
}

// Takes the text inside brackets if there are any, splits off the zone and writes out the "::"
// gap. "[fe80::1%eth0]" has 2 colons, so g is 7 - 2 = 5; with the first "0000" that makes six zero
// groups between fe80 and 1, eight in all. Written groups are neither padded nor checked, and
// either output may be null.
void normalize_ipv6(const std::string& text, std::string* address, std::string* zone) {
    std::string s = text;
    if (const size_t open = s.find('['); open != std::string::npos) s = s.substr(open + 1);
    if (const size_t close = s.find(']'); close != std::string::npos) s = s.substr(0, close);
    const uint32_t colons = count_colons(s.c_str());
    const size_t percent = s.find('%');
    std::string addr = s.substr(0, percent);
    if (zone) *zone = percent == std::string::npos ? std::string() : s.substr(percent + 1);
    const size_t gap = addr.find("::");
    if (gap != std::string::npos) {
        const std::string left = addr.substr(0, gap);
        const std::string right = addr.substr(gap + 2);
        if (colons < 8 || left.empty() || right.empty()) {
            // Eight groups in all: the zero groups fill what the written ones leave, an
            // embedded IPv4 address counting as two groups.
            const int g = (left.empty() ? 8 - int(colons) : 7 - int(colons)) + (right.empty() ? 1 : 0) -
                          (addr.find('.') != std::string::npos ? 1 : 0);
            std::string out = left.empty() ? "" : left + ":";
            out += "0000";
            for (int i = 0; i < g; ++i)
                out += ":0000";
            if (!right.empty()) out += ":" + right;
            addr = out;
        } else {
            // Too many groups for a gap: the "::" can only be a doubled separator.
            addr.erase(gap, 1);
        }
    }
    if (address) *address = addr;
}

// ---- address patterns and wildcards

bool ipv4_match(const std::string& address, const std::string& pattern) {
    const size_t slash = pattern.find('/');
    // Without a prefix length this compares text, not addresses, so neither side has to be a valid
    // address.
    if (slash == std::string::npos) return str_trim(address) == str_trim(pattern);
    const std::string bits = str_trim(pattern.substr(slash + 1));
    if (bits.empty() || bits.size() > 2 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // At most two digits get here, so the value cannot exceed 99 and atoi cannot overflow.
    const int n = std::atoi(bits.c_str());
    if (n > 32) return false;
    uint32_t a, net;
    if (!ipv4_value(str_trim(address), &a) || !ipv4_value(str_trim(pattern.substr(0, slash)), &net))
        return false;
    const uint32_t mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
    return (a & mask) == (net & mask);
}

bool ipv4_in_list(const std::string& list, const std::string& address, char separator) {
    // Checked up front because ipv4_match compares plain entries as text: "abc" would otherwise
    // match a list entry "abc".
    if (!is_ipv4_address(str_trim(address).c_str())) return false;
    std::vector<std::string> entries;
    str_split_char(list, &entries, separator);
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return ipv4_match(address, e); });
}

bool wildcard_match(const std::string& text, const std::string& pattern) {
    // Only in a pattern without a star does "?" stand for one character; beside a star it is
    // compared literally. An empty pattern matches only an empty text.
    if (pattern.find('*') == std::string::npos) {
        if (text.size() != pattern.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (pattern[i] != '?' && pattern[i] != text[i]) return false;
        }
        return true;
    }
    const std::vector<std::string> pieces = star_pieces(pattern);
    const bool leading = pattern.front() == '*';
    const bool trailing = pattern.back() == '*';
    size_t pos = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // Without a leading star the first piece is tied to the start of the text.
        if (i == 0 && !leading) {
            if (text.compare(0, piece.size(), piece) != 0) return false;
            pos = piece.size();
            continue;
        }
        // The length test stops pieces from overlapping and keeps the subtraction from wrapping:
        // "ab*ba" rejects "aba", since 3 is less than 2 + 2.
        if (i + 1 == pieces.size() && !trailing) {
            // The last piece must end the text, after what the earlier pieces took.
            return text.size() >= pos + piece.size() &&
                   text.compare(text.size() - piece.size(), piece.size(), piece) == 0;
        }
        // Taking the earliest hit leaves the most text for later pieces, so no backtracking is
        // needed.
        const size_t found = text.find(piece, pos);
        if (found == std::string::npos) return false;
        pos = found + piece.size();
    }
    // A pattern of stars alone has no pieces and arrives here with trailing set, so it matches any
    // text, even an empty one.
    return trailing || pos == text.size();
}

bool wildcard_in_list(const std::string& list, const std::string& text, char separator) {
    std::vector<std::string> patterns;
    str_split_char(list, &patterns, separator);
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return wildcard_match(text, p); });
}

// Pieces are trimmed before the empty test, so " a, ,b" split at commas gives "a" and "b". Earlier
// contents of list are dropped, and an empty text leaves it empty.
void str_split_char(const std::string& text, std::vector<std::string>* list, char separator) {
    if (!list) return;
    list->clear();
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(separator, from);
        std::string piece =
            str_trim(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (!piece.empty()) list->push_back(std::move(piece));
        if (at == std::string::npos) break;
        from = at + 1;
    }
}

// ---- random numbers

uint32_t xorshift_step(uint32_t (&s)[4]) {
    // Mixes the oldest word into a new newest one while the others move down. From {1, 0, 0, 0}, t
    // is 2049 and the new word is 2049 ^ 8 = 2057. Only the low 15 bits are returned, but the
    // state keeps all 32. A state of four zeros would never leave zero.
    const uint32_t t = s[0] ^ (s[0] << 11);
    s[0] = s[1];
    s[1] = s[2];
    s[2] = s[3];
    s[3] = s[3] ^ (s[3] >> 19) ^ t ^ (t >> 8);
    return s[3] & 0x7FFF;
}

uint32_t rand15() {
    static std::mutex lock;
    static uint32_t state[4];
    static bool seeded = false;
    std::lock_guard<std::mutex> guard(lock);
    if (!seeded) {
        const uint32_t x = precise_ms();
        const uint32_t y = static_cast<uint32_t>(now_us());
        state[0] = x;
        state[1] = y;
        state[2] = y ^ x;
        // This word is the complement of state[2], so the two cannot both be zero and the
        // generator cannot get stuck, whatever the clocks read.
        state[3] = ~y ^ x;
        seeded = true;
    }
    return xorshift_step(state);
}

void random_id128(uint8_t (&id)[16]) {
    for (int i = 0; i < 4; ++i) {
        // Drawn in its own statement so that the high half always comes first; two calls within
        // one expression would have no fixed order. Each draw has 15 bits, so bits 15 and 31 of
        // every word are 0.
        const uint32_t high = rand15();
        const uint32_t word = high << 16 | rand15();
        std::memcpy(id + 4 * i, &word, 4);
    }
}

// ---- logging

void log_text_block(size_t length, const char* text, bool banners, const void* object) {
    if (!text) length = 0;
    auto line = [&](const char* s) {
        if (object) {
            TVN_LOG(INFO, s << ", obj = " << object);
        } else {
            TVN_LOG(INFO, s);
        }
    };
    if (banners) {
        char begin[64];
        std::snprintf(begin, sizeof begin, "================== BEGIN[%zu] ==================", length);
        line(begin);
    }
    // One byte more than a piece, for the terminator: text itself need not have one, as length
    // alone bounds it. 2500 bytes are logged as 1024, 1024 and 452; an empty or null text logs
    // only the banners, if asked for.
    char piece[1025];
    for (size_t at = 0; at < length; at += 1024) {
        const size_t n = std::min<size_t>(1024, length - at);
        std::memcpy(piece, text + at, n);
        piece[n] = 0;
        line(piece);
    }
    if (banners) line("================== END ==================");
}

}  // namespace tvn
