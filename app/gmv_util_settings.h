// The process-wide settings of the application: the program's own name and path, the
// per-user folders (a base folder under the user's configuration folder and the settings
// file "data/Vexoapp.ini" in it), the values of the settings file's section "AS", the
// starting numbers of rotating log files, and the settings logger, whose log-to-memory
// switch comes from the file.
//
// Initialised once on the main thread at start-up; its operations take no lock.
#pragma once

#include "app/gmv_logger.h"

#include <cstdint>
#include <memory>
#include <string>

struct gmv_rect {
    int32_t left, top, right, bottom;
    bool operator==(const gmv_rect&) const = default;
};

class gmv_util_settings {
public:
    static constexpr int32_t kDefaultMaxConnections = 8;
    static constexpr int32_t kDefaultConnectionsPerAddress = 4;
    static constexpr int32_t kDefaultHeadTimeoutSeconds = 10;
    static constexpr int32_t kDefaultIdleTimeoutSeconds = 60;
    static constexpr int32_t kDefaultShareCodeTries = 5;
    static constexpr int32_t kDefaultShareLockoutSeconds = 30;
    static constexpr const char* kDefaultShareLockoutReason = "too many attempts";
    static constexpr int32_t kDefaultUnprovedTimeoutSeconds = 30;
    static constexpr int32_t kDefaultSharePendingPerAddress = 8;
    static constexpr int32_t kDefaultSharePendingMax = 64;
    static constexpr int32_t kDefaultSharePendingTimeoutSeconds = 10;

    static gmv_util_settings& instance();

    // Stops the settings logger, stores the module's file name and path, computes the
    // folders (an empty `base` means the user's configuration folder + "/Vexo"), reads
    // the file, stamps the start time and applies the log settings.
    void init(const std::string& module_file_name, const std::string& module_path, const std::string& base);
    void reload();

    int32_t frame_rate() const { return frame_rate_ < 0 ? 1 : frame_rate_; }
    int32_t mouse_rate() const { return mouse_rate_ < 0 ? 50 : mouse_rate_; }
    void share_rect(int32_t* x, int32_t* y, int32_t* width, int32_t* height) const;
    gmv_rect last_share_rect() const { return {left_, top_, right_, bottom_}; }
    int32_t capture_mode(bool reload_first);
    bool show_stat() const { return show_stat_; }
    bool log_enabled() const { return log_; }
    bool dump_images() const { return dump_images_; }
    bool dump_audio() const { return dump_audio_; }
    // The most control connections the AirPlay receiver keeps at once ("maxconnections");
    // 8 when the file has no positive value.
    int32_t max_connections() const { return max_connections_; }
    // The most connections the AirPlay receiver's control and mirroring servers keep from one
    // sender address ("connectionsperaddress", 4), the seconds a connection has to send a
    // whole request head ("headtimeout", 10), the seconds a control connection without a
    // session may stay silent ("idletimeout", 60), and the seconds a connection that has proved
    // nothing (no session, and the pairing code in force not proved) may stay from its accept,
    // whatever it sends ("unprovedtimeout", 30); the default where the file has no positive
    // value.
    int32_t connections_per_address() const { return connections_per_address_; }
    int32_t head_timeout_seconds() const { return head_timeout_seconds_; }
    int32_t idle_timeout_seconds() const { return idle_timeout_seconds_; }
    int32_t unproved_timeout_seconds() const { return unproved_timeout_seconds_; }
    // What the native share listeners hold of connections not yet welcomed or bound: from one
    // peer address ("sharependingperaddress", 8), in all ("sharependingmax", 64), and for how
    // many seconds each ("sharependingtimeout", 10); the default where the file has no positive
    // value.
    int32_t share_pending_per_address() const { return share_pending_per_address_; }
    int32_t share_pending_max() const { return share_pending_max_; }
    int32_t share_pending_timeout_seconds() const { return share_pending_timeout_seconds_; }
    // The AirPlay receiver's stream-key module ("streamkeymodule": "none", "test-envelope" or
    // "plugin:<file name>"; empty means none) and the test envelope's key for senders
    // without pair-verify ("streamkeytestkey", 32 hexadecimal digits, set per test run).
    const std::string& stream_key_module() const { return stream_key_module_; }
    // Whether native share connections may fall back to the legacy ciphers, which older share
    // clients speak ("legacysharecipher"; on unless the file stores 0).
    bool allow_legacy_share_ciphers() const { return allow_legacy_share_ciphers_; }
    // The wrong access codes one address may give the share server, over all its connections,
    // before it is locked out ("sharecodetries", 5), the seconds the lock-out lasts
    // ("sharelockout", 30), both the default where the file has no positive value, and the
    // reason its connections are given in "bye" ("sharelockoutreason", "too many attempts"
    // unless the file holds a text).
    int32_t share_code_tries() const { return share_code_tries_; }
    int32_t share_lockout_seconds() const { return share_lockout_seconds_; }
    const std::string& share_lockout_reason() const { return share_lockout_reason_; }
    const std::string& stream_key_test_key() const { return stream_key_test_key_; }

    // Stores {x, y, x + width, y + height} and writes "lastsharerect" as "x,y,w,h".
    void set_share_rect(int32_t x, int32_t y, int32_t width, int32_t height);

    // The starting number of the rotating log file `name` (0 when the name is empty or the
    // stored number is negative), and storing it (only a non-empty name and a number >= 0).
    int32_t log_index(const std::string& name) const;
    void set_log_index(const std::string& name, int32_t value);

    const std::string& module_file_name() const { return module_file_name_; }
    const std::string& module_path() const { return module_path_; }
    const std::string& base_folder() const { return base_folder_; }
    const std::string& settings_file() const { return settings_file_; }
    const std::string& start_time_stamp() const { return start_time_stamp_; }
    // No step of the program chooses a logs folder, so this stays empty and the loggers
    // that need it stay inactive; asking computes the base folder first when needed.
    const std::string& logs_folder();

    gmv_logger* logger() const { return logger_.get(); }
    void flush_logger();

    gmv_util_settings(const gmv_util_settings&) = delete;
    gmv_util_settings& operator=(const gmv_util_settings&) = delete;

private:
    gmv_util_settings() = default;
    ~gmv_util_settings();

    void compute_folders(const std::string& base);
    void load();
    void apply_log_settings();
    // Writes one value of section "AS", creating the settings folder when needed.
    void write_value(const std::string& key, const std::string& value) const;

    int32_t frame_rate_ = 0;
    int32_t mouse_rate_ = 0;
    int32_t left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
    std::string picture_dump_folder_;
    std::string module_file_name_;
    std::string module_path_;
    std::string start_time_stamp_;
    std::string base_folder_;
    std::string settings_file_;
    std::string logs_folder_;
    int32_t capture_mode_ = 0;
    bool show_stat_ = false;
    bool log_ = false;
    bool dump_images_ = false;
    bool dump_audio_ = false;
    bool log_to_memory_ = false;
    int32_t max_connections_ = kDefaultMaxConnections;
    int32_t connections_per_address_ = kDefaultConnectionsPerAddress;
    int32_t head_timeout_seconds_ = kDefaultHeadTimeoutSeconds;
    int32_t idle_timeout_seconds_ = kDefaultIdleTimeoutSeconds;
    int32_t unproved_timeout_seconds_ = kDefaultUnprovedTimeoutSeconds;
    int32_t share_pending_per_address_ = kDefaultSharePendingPerAddress;
    int32_t share_pending_max_ = kDefaultSharePendingMax;
    int32_t share_pending_timeout_seconds_ = kDefaultSharePendingTimeoutSeconds;
    std::string stream_key_module_;
    bool allow_legacy_share_ciphers_ = true;
    int32_t share_code_tries_ = kDefaultShareCodeTries;
    int32_t share_lockout_seconds_ = kDefaultShareLockoutSeconds;
    std::string share_lockout_reason_ = kDefaultShareLockoutReason;
    std::string stream_key_test_key_;
    std::unique_ptr<gmv_logger> logger_;
};
