// The application's delegate for the logging framework: it asks for a formatter, a
// filter at level 3 and the console handler, and carries the switches the settings give
// it (log to memory and the buffered bytes that wake the flush thread).
#pragma once

#include "app/logger.h"

#include <cstdint>

class gmv_logger : public LoggerWrapper {
public:
    bool use_formatter() override { return true; }
    bool use_filter() override { return true; }
    ILogPlugin* plugin() override { return nullptr; }
    bool net_config(log_net_config*) override { return false; }
    bool console_config(log_console_config*) override { return true; }
    int32_t filter_level() override { return 3; }

    void set_log_to_memory(bool on) { log_to_memory_ = on; }
    void set_memory_threshold(uint32_t bytes) { memory_threshold_ = bytes; }
    bool log_to_memory() const { return log_to_memory_; }
    uint32_t memory_threshold() const { return memory_threshold_; }

private:
    bool log_to_memory_ = false;
    uint32_t memory_threshold_ = 0;
};
