#include "app/logger.h"

void Handler::log(const log_record& record) {
    write(record.message == nullptr ? "" : record.message, record.level);
}

bool Logger::init(ILoggerDelegate* delegate) {
    if (initialised_) return true;
    if (delegate == nullptr) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (log_net_config net; delegate->net_config(&net)) handlers_.push_back(std::make_unique<NetHandler>());
    if (log_console_config console; delegate->console_config(&console))
        handlers_.push_back(std::make_unique<ConsoleHandler>());
    initialised_ = !handlers_.empty();
    return initialised_;
}

int32_t Logger::uninit() {
    if (!initialised_) return 0;
    initialised_ = false;
    std::lock_guard<std::mutex> hold(lock_);
    handlers_.clear();
    return 0;
}

void Logger::write_raw(const std::string& text) {
    if (!initialised_) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& h : handlers_)
        h->write_raw(text);
}

void Logger::log(const log_record& record) {
    if (!initialised_) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& h : handlers_)
        h->log(record);
}

void Logger::flush() {
    if (!initialised_) return;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& h : handlers_)
        h->flush();
}
