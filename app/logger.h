// The shell's own logging framework: a logger asks its delegate what it should do and
// builds its handlers accordingly, then hands every record to all of them in order.
// Records may come from any thread; the logger holds its lock while it calls the
// handlers. A logger is inert until init succeeds and again after uninit.
#pragma once

#include <cstdint>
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

class IHandler {
public:
    virtual void write_raw(const std::string& text) = 0;
    virtual void log(const log_record& record) = 0;
    virtual void flush() = 0;
    virtual ~IHandler() = default;
};

class Handler : public IHandler {
public:
    void write_raw(const std::string& text) override { write(text, -1); }
    void log(const log_record& record) override;
    void flush() override {}

protected:
    virtual void write(const std::string& text, int32_t level) = 0;
};

class ConsoleHandler final : public Handler {
protected:
    void write(const std::string&, int32_t) override {}
};

class NetHandler final : public Handler {
protected:
    void write(const std::string&, int32_t) override {}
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
    // Builds the handlers the delegate asks for; true when there is at least one.
    bool init(ILoggerDelegate* delegate) override;
    int32_t uninit() override;
    void write_raw(const std::string& text) override;
    void log(const log_record& record) override;
    void flush() override;

    bool initialised() const { return initialised_; }

private:
    std::mutex lock_;
    std::vector<std::unique_ptr<IHandler>> handlers_;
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

private:
    std::unique_ptr<Logger> logger_;
    bool initialised_ = false;
};
