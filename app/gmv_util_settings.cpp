/*
 * Holds the application's settings in memory, filled from one section of an initialisation file.
 * init works out the file's path, loads the values, stamps the start time and sets up the logger,
 * in that order, since each load needs the path and the logger needs a loaded value. Getters
 * answer from memory, while the log indexes are read from the file each time. Setters write to the
 * file at once through write_value. With no settings path, loading and writing do nothing.
 */
#include "app/gmv_util_settings.h"

#include "app/gmv_profile_file.h"
#include "os/user_folders.h"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <string_view>

namespace {

constexpr const char* kSection = "AS";
constexpr const char* kVendorFolder = "Vexo";
constexpr const char* kDataFolder = "/data/";
constexpr const char* kSettingsFileName = "Vexoapp.ini";
constexpr uint32_t kLoggerMemoryThreshold = 10485760;

// Text to integer as the platform's conversion does it: leading white space, a sign,
// then digits up to the first other character; out-of-range values saturate and text
// without digits gives 0.
int32_t to_int(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        ++i;
    const bool negative = i < s.size() && s[i] == '-';
    // One sign at most is taken, so "+-5" stops at the second sign and gives 0.
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Clamps at 2147483648, one above INT32_MAX, so that the lowest int32_t can still be
        // formed: "-99999999999" gives -2147483648 and "99999999999" gives 2147483647. Clamping at
        // each digit also keeps v from overflowing on long input.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) return static_cast<int32_t>(-v);
    return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
}

// Edges of a rectangle from a corner and a size, wrapping at 32 bits as the stored
// rectangle always has.
int32_t wrap_add(int32_t a, int32_t b) {
    // Signed overflow is undefined in C++, so the sum is made in unsigned arithmetic: 2147483647 +
    // 1 gives -2147483648. wrap_sub reverses it exactly, which lets share_rect recover the size
    // from the edges.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// Creates `folder` and its missing parents, private to the user.
bool make_folders(const std::string& folder) {
    // Makes one folder per slash and then the whole path: "/a/b" creates "/a" at 2 and "/a/b" at
    // 4. Starting at 1 skips the leading slash, which would give an empty prefix.
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/') continue;
        const std::string prefix = folder.substr(0, at);
        // A folder that exists already is the usual case and no failure.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

gmv_util_settings& gmv_util_settings::instance() {
    static gmv_util_settings settings;
    return settings;
}

gmv_util_settings::~gmv_util_settings() {
    if (logger_) logger_->uninit();
}

void gmv_util_settings::init(const std::string& module_file_name, const std::string& module_path,
                             const std::string& base) {
    // The old logger is shut down before the paths and settings change; apply_log_settings makes a
    // new one at the end.
    if (logger_) {
        logger_->uninit();
        logger_.reset();
    }
    module_file_name_ = module_file_name;
    module_path_ = module_path;
    compute_folders(base);
    load();

    const std::time_t now = std::time(nullptr);
    std::tm t{};
    localtime_r(&now, &t);
    char stamp[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    std::snprintf(stamp, sizeof stamp, "[%04d%02d%02d-%02d%02d%02d]", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    start_time_stamp_ = stamp;

    apply_log_settings();
}

// Refreshes the values only. The logger keeps the memory setting it was last given, as
// apply_log_settings is not run here.
void gmv_util_settings::reload() {
    load();
}

// A given base is used as it is; an empty one falls back to a folder under the user's
// configuration folder. If that is unknown too, both paths stay empty, which the other methods
// take as having no settings file.
void gmv_util_settings::compute_folders(const std::string& base) {
    if (base.empty()) {
        const std::string config = os::user_config_folder();
        base_folder_ = config.empty() ? std::string() : config + "/" + kVendorFolder;
    } else {
        base_folder_ = base;
    }
    settings_file_ = base_folder_.empty() ? std::string() : base_folder_ + kDataFolder + kSettingsFileName;
}

void gmv_util_settings::load() {
    // Without a file the members keep the values they have.
    if (settings_file_.empty()) return;
    const gmv_profile_file file(settings_file_, 0);
    frame_rate_ = file.get_int(kSection, "framerate", 0);
    mouse_rate_ = file.get_int(kSection, "mouserate", 0);

    // Cleared first, so a missing or malformed entry leaves an empty rectangle and not the
    // previous one.
    left_ = top_ = right_ = bottom_ = 0;
    const std::string rect = file.get_string(kSection, "lastsharerect", "");
    size_t commas[3];
    size_t found = 0;
    // Finds the first three commas. "10,20,300,200" has them at 2, 5 and 9, which gives x 10, y
    // 20, width 300 and height 200, stored as right 310 and bottom 220. With fewer commas the
    // rectangle stays zero; text after a fourth is ignored, because to_int stops there.
    for (size_t at = 0; found < 3 && (at = rect.find(',', at)) != std::string::npos; ++at)
        commas[found++] = at;
    if (found == 3) {
        const std::string_view r(rect);
        const int32_t x = to_int(r.substr(0, commas[0]));
        const int32_t y = to_int(r.substr(commas[0] + 1, commas[1] - commas[0] - 1));
        const int32_t w = to_int(r.substr(commas[1] + 1, commas[2] - commas[1] - 1));
        const int32_t h = to_int(r.substr(commas[2] + 1));
        left_ = x;
        top_ = y;
        right_ = wrap_add(x, w);
        bottom_ = wrap_add(y, h);
    }

    capture_mode_ = file.get_int(kSection, "capturemode", 0);
    if (capture_mode_ < 0) capture_mode_ = 0;
    // For these switches only a value above 0 means on, so -1 is off.
    show_stat_ = file.get_int(kSection, "showstat", 0) > 0;
    log_ = file.get_int(kSection, "log", 0) > 0;
    dump_images_ = file.get_int(kSection, "dumpimg", 0) > 0;
    dump_audio_ = file.get_int(kSection, "dumpaudio", 0) > 0;
    log_to_memory_ = file.get_int(kSection, "log2mem", 0) > 0;
    // Limits and timeouts must be at least 1. A stored 0 or negative number gives the default, so
    // 0 cannot be used to switch a limit off.
    const auto positive = [&](const char* key, int32_t fallback) {
        const int32_t value = file.get_int(kSection, key, fallback);
        return value < 1 ? fallback : value;
    };
    max_connections_ = positive("maxconnections", kDefaultMaxConnections);
    connections_per_address_ = positive("connectionsperaddress", kDefaultConnectionsPerAddress);
    head_timeout_seconds_ = positive("headtimeout", kDefaultHeadTimeoutSeconds);
    idle_timeout_seconds_ = positive("idletimeout", kDefaultIdleTimeoutSeconds);
    unproved_timeout_seconds_ = positive("unprovedtimeout", kDefaultUnprovedTimeoutSeconds);
    share_pending_per_address_ = positive("sharependingperaddress", kDefaultSharePendingPerAddress);
    share_pending_max_ = positive("sharependingmax", kDefaultSharePendingMax);
    share_pending_timeout_seconds_ = positive("sharependingtimeout", kDefaultSharePendingTimeoutSeconds);
    stream_key_module_ = file.get_string(kSection, "streamkeymodule", "");
    stream_key_test_key_ = file.get_string(kSection, "streamkeytestkey", "");
    // Unlike the switches above, this one is on when the key is absent, and any value other than 0
    // keeps it on.
    allow_legacy_share_ciphers_ = file.get_int(kSection, "legacysharecipher", 1) != 0;
    share_code_tries_ = positive("sharecodetries", kDefaultShareCodeTries);
    share_lockout_seconds_ = positive("sharelockout", kDefaultShareLockoutSeconds);
    share_lockout_reason_ = file.get_string(kSection, "sharelockoutreason", "");
    if (share_lockout_reason_.empty()) share_lockout_reason_ = kDefaultShareLockoutReason;
}

void gmv_util_settings::apply_log_settings() {
    if (!logger_) logger_ = std::make_unique<gmv_logger>();
    logger_->uninit();
    // The settings are handed over between uninit and init, so that the logger starts with them.
    logger_->set_log_to_memory(log_to_memory_);
    logger_->set_memory_threshold(kLoggerMemoryThreshold);
    if (!logger_->initialised()) logger_->init();
}

// The members hold edges, so the size is worked out again here. All four pointers are written and
// must not be null.
void gmv_util_settings::share_rect(int32_t* x, int32_t* y, int32_t* width, int32_t* height) const {
    *x = left_;
    *y = top_;
    *width = wrap_sub(right_, left_);
    *height = wrap_sub(bottom_, top_);
}

// reload_first reads every setting again, not just this one. The share rectangle in memory is then
// replaced by what the file holds.
int32_t gmv_util_settings::capture_mode(bool reload_first) {
    if (reload_first) reload();
    return capture_mode_;
}

void gmv_util_settings::set_share_rect(int32_t x, int32_t y, int32_t width, int32_t height) {
    left_ = x;
    top_ = y;
    right_ = wrap_add(x, width);
    bottom_ = wrap_add(y, height);
    char text[64];
    // Four numbers of at most 11 characters and three commas take 47 characters, so the buffer is
    // large enough. The order is the one load parses.
    std::snprintf(text, sizeof text, "%d,%d,%d,%d", x, y, width, height);
    write_value("lastsharerect", text);
}

int32_t gmv_util_settings::log_index(const std::string& name) const {
    if (name.empty() || settings_file_.empty()) return 0;
    // Each name has its own key: "audio" is stored under "audio_logIndex". A negative stored value
    // counts as 0.
    const int32_t index =
        gmv_profile_file(settings_file_, 0).get_int(kSection, (name + "_logIndex").c_str(), 0);
    return index < 0 ? 0 : index;
}

void gmv_util_settings::set_log_index(const std::string& name, int32_t value) {
    // Negative values are not written, so the stored index stays as it was.
    if (name.empty() || value < 0) return;
    write_value(name + "_logIndex", std::to_string(value));
}

const std::string& gmv_util_settings::logs_folder() {
    // Only folders not computed yet are computed: a base folder chosen at init stays.
    if (logs_folder_.empty() && base_folder_.empty()) compute_folders(std::string());
    return logs_folder_;
}

void gmv_util_settings::flush_logger() {
    if (logger_) logger_->flush();
}

// settings_file_ always contains the data folder when it is not empty, so the last slash is found
// and the text before it is the folder to create. Callers are not told of a failed write;
// set_share_rect has changed the values in memory by then, and they stay changed.
void gmv_util_settings::write_value(const std::string& key, const std::string& value) const {
    if (settings_file_.empty()) return;
    // The meeting client's installer made this folder on the design's platform; here the
    // settings object makes it on its first write. Failures are ignored like every write.
    make_folders(settings_file_.substr(0, settings_file_.rfind('/')));
    gmv_profile_file(settings_file_, 0).set_string(kSection, key.c_str(), value.c_str());
}
