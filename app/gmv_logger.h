// The application's delegate for the logging framework: it asks for a formatter, a
// filter at level 3, the console handler and, once a file configuration is set, a file or
// memory handler for it; it carries the switches the settings give it (log to memory and
// the buffered bytes that wake the flush thread).
//
// gmv_file_logger is the named form: it composes a time-stamped file name in the logs
// folder and initialises itself on its first record. Every record is tagged with the
// milliseconds since the previous record of any file logger of the process.
#pragma once

#include "app/logger.h"

#include <cstdint>
#include <memory>
#include <string>

class gmv_logger : public LoggerWrapper {
public:
    bool use_formatter() override { return true; }
    bool use_filter() override { return true; }
    ILogPlugin* plugin() override { return plugin_; }
    bool file_config(log_file_config* out) override;
    bool net_config(log_net_config*) override { return false; }
    bool console_config(log_console_config*) override { return true; }
    int32_t filter_level() override { return 3; }

    void set_plugin(ILogPlugin* plugin) { plugin_ = plugin; }
    void set_log_to_memory(bool on) { log_to_memory_ = on; }
    void set_memory_threshold(uint32_t bytes) { memory_threshold_ = bytes; }
    bool log_to_memory() const { return log_to_memory_; }
    uint32_t memory_threshold() const { return memory_threshold_; }

    // Replaces the file configuration; in memory and the threshold come from the two
    // switches above. Takes effect at the next init.
    void set_file_config(const std::string& folder, const std::string& name, bool rotate, bool append,
                         const std::string& extension, int32_t size_limit, int32_t count);

private:
    ILogPlugin* plugin_ = nullptr;
    std::unique_ptr<log_file_config> file_config_;
    bool log_to_memory_ = false;
    uint32_t memory_threshold_ = 0;
};

class gmv_file_logger : public gmv_logger {
public:
    static constexpr size_t kMaxNameChars = 255;

    gmv_file_logger(const std::string& suffix, const std::string& base_name, const std::string& extension,
                    int32_t size_limit, int32_t count);
    ~gmv_file_logger() override;

    // "<base>-YYYYMMDD-HHMMSS-<pid>-<suffix>" for now and this process; empty without a
    // base name.
    std::string file_name() const;
    std::string file_name_with_extension() const;
    static std::string compose_file_name(const std::string& base_name, const tvn::date_time_t& time,
                                         long process_id, const std::string& suffix);

    // Both initialise the logger first when needed (in the logs folder of the settings);
    // without a folder or a name the record is dropped.
    void log(int32_t level, int32_t a, int32_t b, const char* message);
    void write_raw(const std::string& text);

private:
    bool ensure_initialised();

    std::string base_name_;
    std::string suffix_;
    std::string extension_;
    int32_t size_limit_;
    int32_t count_;
};

// The process-wide elapsed-time clock: milliseconds since the previous reading.
double gmv_elapsed_ms();
// CPU time of the calling thread in kernel and user mode (100-ns units, low 32 bits) since
// this thread's previous call.
void gmv_thread_time_delta(uint32_t* kernel, uint32_t* user);
