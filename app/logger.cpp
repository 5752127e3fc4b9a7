/*
 * Passes log records from a Logger to the handlers its delegate asked for. Handler::log filters
 * and formats a record, then calls the handler's own write. FileHandler writes to a size-limited
 * file, while MemoryHandler collects lines and lets a flush thread pass them in batches to a
 * FileHandler of its own. The logger's lock covers init, uninit and every record, so handlers see
 * one call at a time; the flush thread works outside it, under the locks in flush_state.
 */
#include "app/logger.h"

#include "app/gmv_util_settings.h"
#include "common/platform/util/thread_base.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>

// ---- logger ----

bool Logger::init(ILoggerDelegate* delegate) {
    // The lock is not recursive and stays held while the delegate and the handlers are called, so
    // none of them may log through this logger. A second init returns true without asking the
    // delegate.
    std::lock_guard<std::mutex> hold(lock_);
    if (initialised_) return true;
    if (delegate == nullptr) return false;

    log_file_config file;
    const bool has_file = delegate->file_config(&file);
    if (delegate->use_formatter()) formatter_ = std::make_unique<TextFormatter>(has_file && file.append);
    if (delegate->use_filter()) filter_ = std::make_unique<LevelFilter>(delegate->filter_level());

    // Attaches the shared formatter and filter. The plug-in handler is added without this step and
    // so gets every record as bare text.
    const auto add = [&](std::unique_ptr<Handler> h) {
        h->set_formatter(formatter_.get());
        h->set_filter(filter_.get());
        handlers_.push_back(std::move(h));
    };
    if (ILogPlugin* plugin = delegate->plugin()) handlers_.push_back(std::make_unique<PluginHandler>(plugin));
    if (has_file) {
        if (file.in_memory) {
            add(std::make_unique<MemoryHandler>(file));
        } else {
            add(std::make_unique<FileHandler>(file));
        }
    }
    if (log_net_config net; delegate->net_config(&net)) add(std::make_unique<NetHandler>());
    if (log_console_config console; delegate->console_config(&console))
        add(std::make_unique<ConsoleHandler>());

    // This counts handlers, not open files: a file handler whose file could not be opened still
    // makes init succeed.
    initialised_ = !handlers_.empty();
    if (!initialised_) {
        formatter_.reset();
        filter_.reset();
    }
    return initialised_;
}

int32_t Logger::uninit() {
    // Destroying a memory handler joins its flush thread while this lock is held, so nothing on
    // that thread may wait for this logger.
    std::lock_guard<std::mutex> hold(lock_);
    if (!initialised_) return 0;
    initialised_ = false;
    handlers_.clear();  // before the formatter and filter they point to
    formatter_.reset();
    filter_.reset();
    return 0;
}

void Logger::write_raw(const std::string& text) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!initialised_) return;
    for (auto& h : handlers_)
        h->write_raw(text);
}

void Logger::log(const log_record& record) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!initialised_) return;
    for (auto& h : handlers_)
        h->log(record);
}

void Logger::flush() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!initialised_) return;
    for (auto& h : handlers_)
        h->flush();
}

bool Logger::initialised() const {
    std::lock_guard<std::mutex> hold(lock_);
    return initialised_;
}

size_t Logger::handler_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return handlers_.size();
}

const IHandler* Logger::handler(size_t i) const {
    // The lock covers only the lookup; the pointer is good until uninit destroys the handlers.
    std::lock_guard<std::mutex> hold(lock_);
    return i < handlers_.size() ? handlers_[i].get() : nullptr;
}

// ---- formatter and handler ----

std::string Formatter::level_name(int32_t level) {
    switch (level) {
        case -1:
            return "";
        case 0:
            return "FATAL";
        case 1:
            return "ERROR";
        case 2:
            return "WARNING";
        case 3:
            return "INFO";
        case 4:
            return "DEBUG";
        default:
            return "UNKNOWN";
    }
}

std::string TextFormatter::format(const log_record& record) {
    // Runs on the thread that logs, before a memory handler buffers the line, so time and thread
    // id are those of the call and not of the later flush.
    tvn::date_time_t now{};
    now.now_local(true);
    return format_line(now, static_cast<long>(getpid()), static_cast<long>(tvn::calling_thread_id()),
                       with_process_id_, record.tag, record.message);
}

std::string TextFormatter::format_line(const tvn::date_time_t& t, long process_id, long thread_id,
                                       bool with_process_id, const std::string& tag, const char* message) {
    // With a four-digit year the time takes 25 characters and each id at most 23, 71 in all. Tag
    // and message have no such bound and go into the string instead.
    char head[96];
    int n = std::snprintf(head, sizeof head, "[%d-%02d-%02d-%02d:%02d:%02d:%03d]", t.year, t.month, t.day,
                          t.hour, t.minute, t.second, t.millisecond);
    if (with_process_id) n += std::snprintf(head + n, sizeof head - n, " [%5ld]", process_id);
    std::snprintf(head + n, sizeof head - n, " [%5ld]", thread_id);
    std::string line = head;
    if (!tag.empty()) {
        line += " [";
        line += tag;
        line += "]";
    }
    line += " ";
    if (message != nullptr) line += message;
    line += "\r\n";
    return line;
}

void Handler::log(const log_record& record) {
    if (filter_ != nullptr && filter_->filtered(record.level)) return;
    if (formatter_ != nullptr) {
        write(formatter_->format(record), record.level);
    } else {
        write(record.message == nullptr ? "" : record.message, record.level);
    }
}

// ---- file handler ----

namespace {

// Counts the bytes that do not continue a UTF-8 sequence: "é" is C3 A9, and only C3 counts.
size_t code_points(const std::string& s) {
    size_t n = 0;
    for (const unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

FileHandler::FileHandler(const log_file_config& config) : config_(config) {
    open();
}

FileHandler::~FileHandler() {
    if (file_ != nullptr) std::fclose(file_);
}

std::string FileHandler::path_of(int32_t n) const {
    // Without a folder the path would land in the file system's root.
    if (config_.name.empty() || config_.folder.empty()) return {};
    // Appended piece by piece: GCC's optimiser misreads "-" + std::to_string(n) (-O3 -Wrestrict).
    std::string path = config_.folder;
    path += '/';
    path += config_.name;
    if (config_.count != 1 && n != 0) {
        path += '-';
        path += std::to_string(n);
    }
    path += '.';
    path += config_.extension;
    // A path that does not fit is refused rather than cut, which could name another file.
    if (code_points(path) > kMaxPathChars) return {};
    return path;
}

int32_t FileHandler::next_number(int32_t n) const {
    // With a count of 3 the numbers run 0, 1, 2, 0. A saved number beyond the current count also
    // goes back to 0.
    return n >= config_.count - 1 ? 0 : n + 1;
}

void FileHandler::open() {
    if (file_ != nullptr) return;
    gmv_util_settings& settings = gmv_util_settings::instance();
    int32_t n;
    // With count 3 and saved number 1, append continues file 1 and a fresh start takes file 2.
    if (config_.rotate) {
        n = settings.log_index(config_.name);
        if (!config_.append) n = next_number(n);
    } else {
        n = static_cast<int32_t>(files_opened_);
    }
    std::string path = path_of(n);
    if (path.empty()) return;

    // "r+b" keeps the contents but fails on a missing file, hence the second try. "ab" would not
    // do: it sends each write to the end, whatever position write() seeks to.
    file_ = std::fopen(path.c_str(), config_.append ? "r+b" : "wb");
    if (config_.append) {
        if (file_ == nullptr) file_ = std::fopen(path.c_str(), "wb");
        if (file_ != nullptr) {
            std::fseek(file_, 0, SEEK_END);
            if (config_.rotate && std::ftell(file_) >= config_.size_limit) {
                std::fclose(file_);
                n = next_number(n);
                path = path_of(n);
                file_ = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
                if (file_ != nullptr) std::fseek(file_, 0, SEEK_END);
            }
        }
    }
    if (file_ != nullptr) {
        long at = std::ftell(file_);
        // Reached with append but no rotate: a file of exactly size_limit is continued, a longer
        // one is emptied.
        if (at < 0 || at > config_.size_limit) {
            std::fclose(file_);
            file_ = std::fopen(path.c_str(), "wb");
            at = 0;
        }
        bytes_written_ = static_cast<uint32_t>(at);
    }
    if (file_ != nullptr) {
        // The key is the order of opening, not the file number, so the first entry is the oldest,
        // which write() relies on when it drops one.
        paths_[files_opened_] = path;
        ++files_opened_;
    }
    // Saved only once the file is open, so a failed open leaves the earlier number in the
    // settings.
    if (config_.rotate && file_ != nullptr && config_.count > 1) settings.set_log_index(config_.name, n);
}

void FileHandler::write(const std::string& text, int32_t) {
    if (file_ == nullptr) return;
    // Added in 64 bits so the sum cannot wrap. With a limit of 1000 and 950 written, 50 more bytes
    // fit and 51 do not.
    if (config_.rotate && static_cast<int64_t>(bytes_written_) + static_cast<int64_t>(text.size()) >
                              static_cast<int64_t>(config_.size_limit)) {
        if (config_.count == 1) {
            // Blanks the rest of the file before starting over, so no lines of the previous round
            // remain behind the newest. With a limit of 2000 and 900 written, that takes chunks of
            // 512, 512 and 76.
            static const std::string kBlanks(512, ' ');
            for (int64_t left = static_cast<int64_t>(config_.size_limit) - bytes_written_; left > 0;) {
                const size_t chunk = static_cast<size_t>(std::min<int64_t>(left, kBlanks.size()));
                if (std::fwrite(kBlanks.data(), 1, chunk, file_) != chunk) break;
                left -= static_cast<int64_t>(chunk);
            }
            std::fseek(file_, 0, SEEK_SET);
            bytes_written_ = 0;
        } else {
            std::fclose(file_);
            // open() returns at once unless file_ is null.
            file_ = nullptr;
            open();
            if (file_ != nullptr && files_opened_ > static_cast<uint32_t>(config_.count) && !paths_.empty())
                paths_.erase(paths_.begin());
        }
    }
    if (file_ == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    bytes_written_ += static_cast<uint32_t>(text.size());
}

// ---- memory handler ----

// Everything the flush thread touches lives here, shared with the thread, so that a
// thread that outlives a join that gave up still finds it.
struct MemoryHandler::flush_state final : gmv_runnable {
    explicit flush_state(const log_file_config& config) : file(config), threshold(config.memory_threshold) {}

    // Stop is set before the last wake-up: a pass that begins after seeing it takes
    // everything written, and is the last one.
    void run() override {
        for (;;) {
            wait_wake();
            const bool last = stop.load(std::memory_order_acquire);
            flush_once();
            if (last) return;
        }
    }

    void wake() {
        // Setting the flag under the lock keeps a wake-up from being lost between the waiter's
        // check and its sleep. Several wake-ups before a pass count as one.
        std::lock_guard<std::mutex> hold(wake_lock);
        signalled = true;
        wake_changed.notify_one();
    }

    void wait_wake() {
        std::unique_lock<std::mutex> hold(wake_lock);
        wake_changed.wait(hold, [&] { return signalled; });
        signalled = false;  // auto-reset
    }

    void flush_once() {
        // Swapping the index under the lock sends writers to the other buffer, so the taken one is
        // read without it. This holds only while one pass runs at a time and empties its buffer
        // before the next swap.
        int taken;
        {
            std::lock_guard<std::mutex> hold(lock);
            taken = current;
            current ^= 1;
            pending = 0;
        }
        std::string text;
        for (const auto& line : buffers[taken])
            text += line;
        buffers[taken].clear();
        if (!text.empty()) file.write_raw(text);
        // Counted after the write, so whoever sees the new number finds the lines in the file. A
        // pass with nothing to write counts too.
        std::lock_guard<std::mutex> hold(wake_lock);
        ++flushes;
        flushed.notify_all();
    }

    FileHandler file;
    std::atomic<bool> stop{false};
    std::vector<std::string> buffers[2];
    int current = 0;
    uint32_t pending = 0;
    uint32_t threshold;
    // Guards current, pending and the buffer being filled; wake_lock guards signalled and flushes.
    // The two are never held together.
    mutable std::mutex lock;
    mutable std::mutex wake_lock;
    std::condition_variable wake_changed;
    bool signalled = false;
    uint64_t flushes = 0;
    std::condition_variable flushed;
};

MemoryHandler::MemoryHandler(const log_file_config& config)
    : state_(std::make_shared<flush_state>(config)), thread_(state_.get(), state_) {
    // If the thread does not start, flush() and the destructor write the lines themselves.
    threaded_ = thread_.start("log flush thread");
}

MemoryHandler::~MemoryHandler() {
    state_->stop.store(true, std::memory_order_release);
    state_->wake();
    if (threaded_) {
        thread_.join();
    } else {
        state_->flush_once();
    }
    thread_.release();
}

void MemoryHandler::write(const std::string& text, int32_t) {
    bool due;
    {
        std::lock_guard<std::mutex> hold(state_->lock);
        state_->pending += static_cast<uint32_t>(text.size());
        state_->buffers[state_->current].push_back(text);
        // Only decided here and acted on after the lock is released, because flush_once takes the
        // same lock. With a threshold of 100, exactly 100 pending bytes do not trigger a flush,
        // 101 do.
        due = state_->pending > state_->threshold;
    }
    if (due) flush();
}

void MemoryHandler::flush() {
    // Without its thread the handler writes on the caller's thread rather than keep
    // growing; records reach it under the logger's lock, one at a time.
    if (threaded_) {
        state_->wake();
    } else {
        state_->flush_once();
    }
}

uint64_t MemoryHandler::flushes_done() const {
    std::lock_guard<std::mutex> hold(state_->wake_lock);
    return state_->flushes;
}

bool MemoryHandler::wait_flushes(uint64_t n, uint32_t timeout_ms) const {
    std::unique_lock<std::mutex> hold(state_->wake_lock);
    // False when the time runs out first. A pass that swapped buffers before a line was written
    // also raises the count, without that line.
    return state_->flushed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                    [&] { return state_->flushes >= n; });
}

uint32_t MemoryHandler::pending_bytes() const {
    std::lock_guard<std::mutex> hold(state_->lock);
    // Lines already taken by a running pass are not included, even if they are not in the file
    // yet.
    return state_->pending;
}
