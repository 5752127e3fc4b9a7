#include "app/process_log.h"

#include <unistd.h>

#include "app/crash_report.h"
#include "app/gmv_util_log.h"
#include "app/gmv_util_settings.h"
#include "common/platform/util/mem_log_file.h"

namespace {

constexpr int32_t kLogBytes = 67108864;
constexpr int kUtilityLogShared = 2;  // module 22 in its named section

}  // namespace

gmv_file_logger& process_logger() {
    static gmv_file_logger logger("miravon-problem", "", "log", kLogBytes, 1);
    return logger;
}

std::string process_log_attachment() {
    const std::string folder = gmv_util_settings::instance().logs_folder();
    const std::string name = process_logger().file_name();
    if (folder.empty() || name.empty()) return {};
    return folder + "/" + name + ".log";
}

std::string process_log_ring_name(pid_t pid) {
    return kProcessLogRingPrefix + std::to_string(pid);
}

void process_log_start() {
    // Before the first line, which would make the sink on the heap.
    tvn::mem_log_file::instance(process_log_ring_name(getpid()).c_str(), tvn::mem_log_file::default_capacity);
    gmv_file_logger& logger = process_logger();
    // Nothing is attached while the process logger has no file.
    const std::string attachment = process_log_attachment();
    if (!attachment.empty()) add_log_to_crash_report(attachment, logger.file_name_with_extension());
    gmv_util_log_open(nullptr, kUtilityLogShared);
}

void process_log_stop() {
    gmv_util_log_close();
}

std::unique_ptr<gmv_file_logger> make_transport_traffic_logger() {
    return std::make_unique<gmv_file_logger>("tp", "miravon", "dat", kLogBytes, 1);
}
