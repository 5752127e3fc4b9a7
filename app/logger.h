// The shell's own logging framework: a logger asks its delegate what it should do and
// builds its handlers accordingly, then hands every record to all of them in order.
// Records may come from any thread; the logger holds its lock while it calls the
// handlers. A logger is inert until init succeeds and again after uninit.
#pragma once

#include "app/gmv_thread.h"
#include "common/platform/util/date_time.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Where and how a file handler writes.
struct log_file_config {
    std::string folder;
    std::string name;  // file name without extension
    std::string extension;
    int32_t size_limit = 0;  // bytes per file
    int32_t count = 0;       // 1: one circular file; above 1: numbered files
    bool rotate = false;     // enforce the size limit and keep the file number in the settings
    bool append = false;     // continue an existing file; lines carry the process id
    bool in_memory = false;  // buffer lines and write them from a flush thread
    int32_t memory_threshold = 0;
};

// The console and network handlers discard what they get; their configurations carry
// nothing.
struct log_net_config {};
struct log_console_config {};

struct log_record {
    int32_t level = 0;
    int32_t a = 0;  // passed through by the caller, read by no handler
    int32_t b = 0;
    const char* message = nullptr;
    std::string tag;
};

// Receives the bare text of every record (the plug-in callback object).
class ILogPlugin {
public:
    virtual void write(const std::string& text, int32_t level) = 0;
    virtual ~ILogPlugin() = default;
};

class ILoggerDelegate {
public:
    virtual bool use_formatter() = 0;
    virtual bool use_filter() = 0;
    virtual ILogPlugin* plugin() = 0;
    virtual bool file_config(log_file_config* out) = 0;
    virtual bool net_config(log_net_config* out) = 0;
    virtual bool console_config(log_console_config* out) = 0;
    virtual int32_t filter_level() = 0;
    virtual ~ILoggerDelegate() = default;
};

class IFormatter {
public:
    virtual std::string format(const log_record& record) = 0;
    virtual std::string level_name(int32_t level) = 0;
    virtual ~IFormatter() = default;
};

class Formatter : public IFormatter {
public:
    // "FATAL", "ERROR", "WARNING", "INFO", "DEBUG" for 0 to 4, "" for -1, else "UNKNOWN".
    std::string level_name(int32_t level) override;
};

// One text line per record: the bracketed local time, the process id (only when asked
// for), the thread id, the tag when there is one, then the message and CR LF. The level is
// not part of the line.
class TextFormatter final : public Formatter {
public:
    explicit TextFormatter(bool with_process_id) : with_process_id_(with_process_id) {}
    std::string format(const log_record& record) override;

    // The line for given time and ids, e.g.
    // "[2026-12-15-09:05:03:007] [ 4242] [ 5120] [   12.500000] message\r\n".
    static std::string format_line(const tvn::date_time_t& time, long process_id, long thread_id,
                                   bool with_process_id, const std::string& tag, const char* message);
    bool with_process_id() const { return with_process_id_; }

private:
    bool with_process_id_;
};

class IFilter {
public:
    virtual bool filtered(int32_t level) = 0;
    virtual ~IFilter() = default;
};

// Holds a level but marks none: every record passes.
class LevelFilter final : public IFilter {
public:
    explicit LevelFilter(int32_t level = 3) : level_(level) {}
    bool filtered(int32_t) override { return false; }
    int32_t level() const { return level_; }

private:
    int32_t level_;
};

class IHandler {
public:
    virtual void write_raw(const std::string& text) = 0;
    virtual void log(const log_record& record) = 0;
    virtual void flush() = 0;
    virtual ~IHandler() = default;
};

// A handler formats a record that its filter lets pass (without a formatter the bare
// message) and writes the text. Formatter and filter belong to the logger.
class Handler : public IHandler {
public:
    void write_raw(const std::string& text) override { write(text, -1); }
    void log(const log_record& record) override;
    void flush() override {}

    void set_formatter(IFormatter* formatter) { formatter_ = formatter; }
    void set_filter(IFilter* filter) { filter_ = filter; }

protected:
    virtual void write(const std::string& text, int32_t level) = 0;

private:
    IFormatter* formatter_ = nullptr;
    IFilter* filter_ = nullptr;
};

class ConsoleHandler final : public Handler {
protected:
    void write(const std::string&, int32_t) override {}
};

class NetHandler final : public Handler {
protected:
    void write(const std::string&, int32_t) override {}
};

class PluginHandler final : public Handler {
public:
    explicit PluginHandler(ILogPlugin* plugin) : plugin_(plugin) {}

protected:
    void write(const std::string& text, int32_t level) override { plugin_->write(text, level); }

private:
    ILogPlugin* plugin_;
};

// Writes to a size-limited file: numbered files that follow each other (count above 1) or
// one file overwritten from its start (count 1). With rotate the file number carries over
// to the next run through the settings file. Not locked: it is reached through one logger
// or one memory handler.
class FileHandler final : public Handler {
public:
    static constexpr size_t kMaxPathChars = 255;

    explicit FileHandler(const log_file_config& config);
    ~FileHandler() override;
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // The file of number n: folder/name.extension, or folder/name-n.extension for a
    // number other than 0 when count is not 1. Empty without a folder or a name, or when
    // longer than kMaxPathChars characters.
    std::string path_of(int32_t n) const;

    bool is_open() const { return file_ != nullptr; }
    uint32_t bytes_written() const { return bytes_written_; }
    uint32_t files_opened() const { return files_opened_; }
    const std::map<uint32_t, std::string>& remembered_paths() const { return paths_; }

protected:
    void write(const std::string& text, int32_t level) override;

private:
    void open();
    int32_t next_number(int32_t n) const;

    FILE* file_ = nullptr;
    log_file_config config_;
    uint32_t bytes_written_ = 0;
    uint32_t files_opened_ = 0;
    std::map<uint32_t, std::string> paths_;
};

// Buffers lines in memory and leaves the file I/O to its "log flush thread": writers only
// take a lock to append, the thread swaps the two line buffers and writes the full one.
// The thread wakes when more than the threshold is pending, on flush and at destruction.
class MemoryHandler final : public Handler {
public:
    explicit MemoryHandler(const log_file_config& config);
    ~MemoryHandler() override;  // the pending lines are written once more, then the thread ends
    MemoryHandler(const MemoryHandler&) = delete;
    MemoryHandler& operator=(const MemoryHandler&) = delete;

    void flush() override;
    uint32_t pending_bytes() const;
    const gmv_thread& flush_thread() const { return thread_; }
    // Passes of the flush thread completed so far, and a wait (at most timeout_ms) until at
    // least n have: how a caller knows that what it wrote before a wake-up is in the file.
    uint64_t flushes_done() const;
    bool wait_flushes(uint64_t n, uint32_t timeout_ms) const;

protected:
    void write(const std::string& text, int32_t level) override;

private:
    struct flush_state;
    std::shared_ptr<flush_state> state_;
    gmv_thread thread_;
    bool threaded_ = false;
};

class ILogger {
public:
    virtual bool init(ILoggerDelegate* delegate) = 0;
    virtual int32_t uninit() = 0;
    virtual void write_raw(const std::string& text) = 0;
    virtual void log(const log_record& record) = 0;
    virtual void flush() = 0;
    virtual ~ILogger() = default;
};

class Logger final : public ILogger {
public:
    ~Logger() override { uninit(); }

    // Builds the formatter, the filter and the handlers the delegate asks for: a plug-in
    // handler (bare messages), a file or memory handler, a network handler, a console
    // handler, in that order. True when there is at least one handler.
    bool init(ILoggerDelegate* delegate) override;
    int32_t uninit() override;
    void write_raw(const std::string& text) override;
    void log(const log_record& record) override;
    void flush() override;

    bool initialised() const;
    // What init built, for inspection: the handlers in order, the formatter and the filter.
    size_t handler_count() const;
    const IHandler* handler(size_t i) const;
    const TextFormatter* formatter() const { return formatter_.get(); }
    const LevelFilter* filter() const { return filter_.get(); }

private:
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<IHandler>> handlers_;
    std::unique_ptr<TextFormatter> formatter_;
    std::unique_ptr<LevelFilter> filter_;
    bool initialised_ = false;
};

// A delegate that owns its logger; by itself it asks for no handler at all, so its
// logger stays uninitialised. Loggers of the shell derive from it.
class LoggerWrapper : public ILoggerDelegate {
public:
    LoggerWrapper() : logger_(std::make_unique<Logger>()) {}
    ~LoggerWrapper() override { logger_->uninit(); }

    bool use_formatter() override { return true; }
    bool use_filter() override { return true; }
    ILogPlugin* plugin() override { return nullptr; }
    bool file_config(log_file_config*) override { return false; }
    bool net_config(log_net_config*) override { return false; }
    bool console_config(log_console_config*) override { return false; }
    int32_t filter_level() override { return 3; }

    void init() { initialised_ = logger_->init(this); }
    void uninit() {
        logger_->uninit();
        initialised_ = false;
    }
    void log(const log_record& record) { logger_->log(record); }
    void write_raw(const std::string& text) { logger_->write_raw(text); }
    void flush() { logger_->flush(); }

    bool initialised() const { return initialised_; }
    Logger& logger() { return *logger_; }

private:
    std::unique_ptr<Logger> logger_;
    bool initialised_ = false;
};
