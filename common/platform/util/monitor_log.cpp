/*
 * Builds one comma-separated line per call in a stack buffer and hands it to the log control table
 * together with the monitor file. The first write creates that file and registers the module under
 * a once flag; later writes only load the shared atomic pointer. Asking for the file through
 * monitor_log_file creates nothing.
 */
#include "common/platform/util/monitor_log.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/platform/util/date_time.h"
#include "common/platform/util/log_control.h"
#include "common/platform/util/logger_file.h"
#include "common/platform/util/text_stream.h"

namespace tvn {
namespace {

constexpr uint32_t kRecordSize = 2048;
constexpr int kColumns = 18;  // commas closing a record without an identifier

// Lives until the process ends: records may come from anywhere up to then.
std::atomic<logger_file*> g_monitor{nullptr};

logger_file* monitor_file() {
    static std::once_flag once;
    // Threads racing on the first record wait here until the file exists, so none goes on with a
    // null pointer.
    std::call_once(once, [] {
        g_monitor.store(std::make_unique<logger_file>(("monitor_" + process_log_name()).c_str()).release(),
                        std::memory_order_release);
        if (log_control_t* table = log_control_t::instance())
            table->register_module(kMonitorModule, "MON", 3, nullptr);
    });
    return g_monitor.load(std::memory_order_acquire);
}

}  // namespace

void monitor_log_write(const uuid_t& id, const std::string& text) {
    logger_file* file = monitor_file();
    char buffer[kRecordSize];
    text_stream_t record(buffer, sizeof buffer);
    date_time_t now;
    now.now_local(true);
    record << now << ",";
    const bool has_id = id.hi != 0 || id.lo != 0;
    if (has_id) record << id << ",";
    record << text;
    // The identifier's own comma counts as one: 1 + 1 + 17 commas with it, 1 + 18 without, 19
    // either way.
    for (int i = has_id ? 1 : 0; i < kColumns; ++i)
        record << ',';
    record << "\n";
    if (log_control_t* table = log_control_t::instance()) {
        table->write(kMonitorModule, 0, record.buffer(), record.length(), file);
    }
}

logger_file* monitor_log_file() {
    return g_monitor.load(std::memory_order_acquire);
}

}  // namespace tvn
