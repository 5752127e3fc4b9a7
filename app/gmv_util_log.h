// The utility log: the application's lines in one module ring of the base library, kept
// open for the whole run. Type 0 writes to module 13 on the heap, type 1 to module 12 and
// type 2 to module 22 in their sections shared with other processes. Lines carry the log
// line prefix with level INFO and the module's name as tag.
//
// gmv_util_log_printf may be called from any thread; the ring is guarded by the
// module-log lock.
#pragma once

#include <atomic>
#include <cstdint>

// The application utility library's process-wide object, through which the utility log
// reaches the module logs.
class gmv_static_util_wrapper {
public:
    static constexpr uint32_t kHeapRing = 1048576;  // what a module not open yet gets on a write
    static constexpr uint32_t kLineSize = 2049;

    static gmv_static_util_wrapper& instance();

    virtual bool init() { return true; }
    virtual void uninit() {}
    // Closes an open log first, then opens the module's ring (shared: in its named section).
    virtual void open(int32_t module, bool shared);
    virtual void close();
    // One line; the two numbers are not used.
    virtual void write(int32_t a, uint32_t b, const char* text);
    virtual ~gmv_static_util_wrapper() = default;

    int32_t module() const { return module_.load(std::memory_order_acquire); }
    bool shared() const { return shared_; }
    uint32_t line_counter() const { return line_counter_.load(std::memory_order_relaxed); }

private:
    friend void gmv_util_log_start(int type);
    friend void gmv_util_log_write(const char* text);

    std::atomic<int32_t> module_{-1};
    bool shared_ = false;
    std::atomic<uint32_t> line_counter_{0};
};

// Gives the settings object the program's file name and path and `text` (null: empty) as
// its base folder, then starts the utility log of `type` (0, 1 or 2; others open nothing).
void gmv_util_log_open(const char* text, int type);
void gmv_util_log_set_module_info(const char* text);
void gmv_util_log_start(int type);
// Formats at most 1024 characters (longer output is cut) and writes them as one line.
void gmv_util_log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void gmv_util_log_write(const char* text);
void gmv_util_log_close();
