// The process log sink: every log line of the base and network libraries ends up in one
// memory ring (8 MiB on the heap, or a named section that another process can map). Once
// the ring wraps, writing continues after a reserved head instead of at 0, so the first
// lines of the process survive however much is logged later.
//
// Every sink operation runs under the process log lock, which log statements hold from
// fetching the sink until their line is written, so lines never interleave.
//
// The named section has the layout of log_section_t.
#pragma once

#include <cstdint>
#include <memory>

#include "common/platform/util/lock.h"
#include "common/platform/util/log_section.h"
#include "common/platform/util/rate_limiter.h"

namespace tvn {

// The process log lock: recursive, usable before main and until the process ends.
void log_lock();
void log_unlock();

class log_guard_t : no_copy {
public:
    log_guard_t() { log_lock(); }
    ~log_guard_t() { log_unlock(); }
};

class mem_log_file : no_copy {
public:
    static constexpr uint32_t default_capacity = 8388608;
    static constexpr uint32_t reserved_head = 2097152;  // smaller rings reserve a quarter
    static constexpr uint32_t named_min = 1048576;
    static constexpr uint32_t named_max = 104857600;
    static constexpr uint32_t header_size = log_section_t::header_size;
    static constexpr uint32_t banner_size = log_banner_size;
    static constexpr const char (&begin_banner)[banner_size + 1] = log_reserved_begin_banner;
    static constexpr const char (&end_banner)[banner_size + 1] = log_reserved_end_banner;

    using dump_fn = void (*)(void* context, const char* data, uint32_t length);

    // The process sink, created on first use (the heap flavour, or with a name and length
    // the named flavour); null once shutdown() has run.
    static mem_log_file* instance();
    static mem_log_file* instance(const char* name, uint32_t length);
    static void shutdown();
    // Allows a new sink after shutdown (running shutdown first when destroy is set).
    static void restart(bool destroy);
    // Trims the process sink to its newest n bytes; 9 when there is no sink.
    static int keep_last(uint32_t n);

    // A heap ring of `capacity` bytes.
    explicit mem_log_file(uint32_t capacity = default_capacity);
    // A ring in the named section, its length clamped to [1 MiB, 100 MiB]; on the heap when
    // the section cannot be had, or when an existing one is too small to hold the ring.
    mem_log_file(const char* name, uint32_t length);
    virtual ~mem_log_file();

    // Appends the bytes (module and level are not used by the ring) → 0; 9 without a ring.
    virtual int write(int32_t module, int32_t level, const char* data, uint32_t length);
    // The sink's limiter: 20 records per key, 3 quiet minutes. Takes no lock.
    virtual bool check_rate(uint32_t a, uint32_t b) { return limiter_.check(a, b); }

    // Hands the content to fn in chronological order (with banners around the reserved head
    // once wrapped) → 0; 2 without fn; 9 without a ring.
    int dump(void* context, dump_fn fn);
    // Keeps only the newest n bytes, moved to the start of the ring → 0; 2 when n is not
    // below what the ring can hold; 9 without a ring.
    int keep_newest(uint32_t n);

    // The reserved head of a ring of `capacity` bytes.
    static uint32_t reserved_for(uint32_t capacity) {
        return capacity <= reserved_head ? capacity / 4 : reserved_head;
    }

    const uint8_t* data() const { return data_; }
    uint32_t capacity() const { return capacity_; }
    uint32_t position() const { return position_; }
    uint32_t reserved() const { return reserved_; }
    bool wrapped() const { return wrapped_; }
    bool shared() const { return shared_; }
    // Set when a named sink had to fall back to the heap because the existing section was
    // smaller than the ring.
    bool section_too_small() const { return section_too_small_; }
    rate_limiter& limiter() { return limiter_; }

private:
    void allocate_heap_ring(uint32_t capacity);
    void set_reserved();
    void save_header();
    void load_header();

    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t position_ = 0;
    bool wrapped_ = false;
    bool shared_ = false;
    log_section_t section_;
    rate_limiter limiter_;
    std::unique_ptr<uint8_t, void (*)(void*)> heap_ring_{nullptr, nullptr};
    uint32_t reserved_ = 0;
    bool section_too_small_ = false;
};

}  // namespace tvn
