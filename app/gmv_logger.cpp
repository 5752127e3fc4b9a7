/*
 * Builds the file configuration that the logging framework asks its delegate for, and gives log
 * files their time-stamped names. A file logger opens nothing until its first record: log and
 * write_raw both pass through ensure_initialised, which composes the name, stores the
 * configuration and calls init before the record goes on to LoggerWrapper. Two delta clocks
 * follow, a process-wide one whose readings tag the records and a per-thread one for CPU time.
 */
#include "app/gmv_logger.h"

#include "app/gmv_util_settings.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>

// ---- gmv_logger ----

bool gmv_logger::file_config(log_file_config* out) {
    if (!file_config_) return false;
    // A null out just asks whether a configuration is set.
    if (out != nullptr) *out = *file_config_;
    return true;
}

void gmv_logger::set_file_config(const std::string& folder, const std::string& name, bool rotate, bool append,
                                 const std::string& extension, int32_t size_limit, int32_t count) {
    auto config = std::make_unique<log_file_config>();
    config->folder = folder;
    config->name = name;
    config->extension = extension;
    config->size_limit = size_limit;
    config->count = count;
    config->rotate = rotate;
    config->append = append;
    // Both switches are copied at this point, so changing them later does not reach a
    // configuration already stored.
    config->in_memory = log_to_memory_;
    config->memory_threshold = static_cast<int32_t>(memory_threshold_);
    file_config_ = std::move(config);
}

// ---- gmv_file_logger ----

gmv_file_logger::gmv_file_logger(const std::string& suffix, const std::string& base_name,
                                 const std::string& extension, int32_t size_limit, int32_t count)
    : base_name_(base_name), suffix_(suffix), extension_(extension), size_limit_(size_limit), count_(count) {
    gmv_elapsed_ms();  // the first record's tag counts from here
}

gmv_file_logger::~gmv_file_logger() {
    uninit();
}

std::string gmv_file_logger::compose_file_name(const std::string& base_name, const tvn::date_time_t& t,
                                               long process_id, const std::string& suffix) {
    if (base_name.empty()) return {};
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "-%04d%02d%02d-%02d%02d%02d-%ld-", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, process_id);
    std::string name = base_name + stamp + suffix;
    if (name.size() > kMaxNameChars) {
        // Cut at a character boundary.
        size_t at = kMaxNameChars;
        // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut in front of one would
        // split it. With a three-byte character at indexes 254 to 256, the cut moves from 255 back
        // to 254 and drops the character whole.
        while (at > 0 && (static_cast<unsigned char>(name[at]) & 0xC0) == 0x80)
            --at;
        name.resize(at);
    }
    return name;
}

std::string gmv_file_logger::file_name() const {
    tvn::date_time_t now{};
    now.now_local(false);
    return compose_file_name(base_name_, now, static_cast<long>(getpid()), suffix_);
}

std::string gmv_file_logger::file_name_with_extension() const {
    return file_name() + "." + extension_;
}

bool gmv_file_logger::ensure_initialised() {
    if (initialised()) return true;
    const std::string folder = gmv_util_settings::instance().logs_folder();
    // Composed anew on each attempt, so the stamp shows when the log was opened, not when the
    // logger was constructed.
    const std::string name = file_name();
    if (folder.empty() || name.empty()) return false;
    set_file_config(folder, name, count_ > 1, false, extension_, size_limit_, count_);
    init();
    return initialised();
}

void gmv_file_logger::log(int32_t level, int32_t a, int32_t b, const char* message) {
    if (!ensure_initialised()) return;
    char tag[64];
    // Reading the clock also restarts it. A dropped record has returned before this point and so
    // does not shorten the next tag.
    std::snprintf(tag, sizeof tag, "%11f", gmv_elapsed_ms());
    LoggerWrapper::log({level, a, b, message, tag});
}

void gmv_file_logger::write_raw(const std::string& text) {
    if (!ensure_initialised()) return;
    LoggerWrapper::write_raw(text);
}

// ---- elapsed-time clock ----

namespace {

std::atomic<int64_t> g_last_counter_ns{0};

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t low_100ns(const timeval& tv) {
    // One second and 5 microseconds give 10,000,050 units. The low 32 bits wrap after about 429
    // seconds of CPU time.
    const uint64_t units =
        static_cast<uint64_t>(tv.tv_sec) * 10000000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
    return static_cast<uint32_t>(units);
}

}  // namespace

double gmv_elapsed_ms() {
    const int64_t now = monotonic_ns();
    // The exchange reads and replaces in one step, so with several threads logging each reading
    // starts just one interval. The first call in the process subtracts 0 and returns the whole
    // monotonic time; the file logger's constructor uses up that reading.
    const int64_t last = g_last_counter_ns.exchange(now, std::memory_order_relaxed);
    return static_cast<double>(now - last) / 1e6;
}

void gmv_thread_time_delta(uint32_t* kernel, uint32_t* user) {
    thread_local uint32_t last_kernel = 0;
    thread_local uint32_t last_user = 0;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const uint32_t k = low_100ns(usage.ru_stime);
    const uint32_t u = low_100ns(usage.ru_utime);
    // Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 is 0x20. A
    // thread's first call reports its CPU time since it started.
    if (kernel != nullptr) *kernel = k - last_kernel;
    if (user != nullptr) *user = u - last_user;
    last_kernel = k;
    last_user = u;
}
