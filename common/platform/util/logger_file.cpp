/*
 * Writes log records to dated, numbered files in the user's logs folder. The logger_file
 * constructor settles the path prefix and opens the first file; from then on write() appends a
 * record, counts its bytes and only afterwards decides whether to move on to a new file.
 * file_name() builds the name from index_ and the clock, so index_ must be updated before
 * open_file() runs.
 */
#include "common/platform/util/logger_file.h"

#include <cstdio>
#include <string>
#include <utility>

#include "common/platform/util/result.h"
#include "common/platform/util/sys_util.h"

namespace tvn {
namespace {

date_time_t local_now(bool precise) {
    date_time_t t{};
    t.now_local(precise);
    return t;
}

// The user's logs folder with its final "/", made when missing; empty when there is none.
std::string logs_folder() {
    char folder[kLogsFolderSize];
    if (get_logs_folder(folder, sizeof folder) != rc::ok) return {};
    if (!is_directory(folder)) make_dirs(folder);
    return is_directory(folder) ? folder : std::string();
}

bool same_day(const date_time_t& a, const date_time_t& b) {
    return a.day == b.day && a.month == b.month && a.year == b.year;
}

}  // namespace

logger_file_base_t::logger_file_base_t(std::string folder, std::string base_path, clock_fn clock)
    : base_path_(std::move(base_path)), folder_(std::move(folder)), clock_(clock ? clock : local_now) {
    file_date_ = clock_(false);
}

logger_file_base_t::~logger_file_base_t() = default;

int logger_file_base_t::write(uint32_t, uint32_t, const char* data, uint32_t length) {
    if (!file_) open_file();
    if (!file_) return rc::system_failure;
    write_raw(file_.get(), data, length);
    bytes_written_ += length;

    // Read after the write, so the first record past midnight still lands in the old day's file.
    const date_time_t now = clock_(true);
    const bool full = bytes_written_ > size_limit_;
    if (same_day(now, file_date_)) {
        if (!full) return rc::ok;
        // With max_index_ 99, index 98 moves to 99 and index 99 goes back to 0.
        index_ = index_ + 1 > max_index_ ? 0 : index_ + 1;
    } else {
        index_ = 0;
        file_date_ = now;
    }
    close_file();
    open_file();
    return rc::ok;
}

size_t logger_file_base_t::write_raw(FILE* file, const char* data, uint32_t length) {
    const size_t blocks = std::fwrite(data, length, 1, file);
    std::fflush(file);
    return blocks;
}

int logger_file_base_t::set_limits(uint32_t size, uint32_t count) {
    if (size < kMinSize || size > kMaxSize || count < kMinCount || count > kMaxIndex) return rc::out_of_range;
    size_limit_ = size;
    // count becomes the highest index, so a count of 9 gives ten files, 00 to 09.
    max_index_ = count;
    return rc::ok;
}

std::string logger_file_base_t::file_name() const {
    const date_time_t today = clock_(false);
    char stamp[32];
    // 5 March 2024 with index 7 gives "_20240305_07."; the dot belongs here because extension_ has
    // none.
    std::snprintf(stamp, sizeof stamp, "_%4hu%02hu%02hu_%02u.", today.year, today.month, today.day, index_);
    return base_path_ + stamp + extension_;
}

// Opening empties a file left with the same name.
void logger_file_base_t::open_file() {
    // An empty base path stands for a missing logs folder: file_ stays null and write() answers
    // system_failure.
    file_.reset(base_path_.empty() ? nullptr : std::fopen(file_name().c_str(), "w+"));
    bytes_written_ = 0;
}

void logger_file_base_t::close_file() {
    file_.reset();
}

logger_file::logger_file(const char* name, clock_fn clock) : logger_file_base_t(logs_folder(), "", clock) {
    // The prefix needs folder_, which is ready only once the base is built, so the base starts
    // with an empty path.
    if (!folder_.empty()) base_path_ = folder_ + (name ? std::string(name) : process_log_name());
    open_file();
}

std::string process_log_name() {
    char exe[kLogsFolderSize] = {};
    uint32_t length = sizeof exe;
    get_module_base_name(exe, &length);
    return std::string(exe) + "_" + std::to_string(get_process_id());
}

}  // namespace tvn
