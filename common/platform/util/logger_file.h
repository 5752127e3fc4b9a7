// A text log file in the user's logs folder that starts a new file each day and whenever the
// file grows past its size limit, cycling through numbered files:
//
//   <folder><base name>_<yyyymmdd>_<nn>.log     nn from 00 to the max index (99)
//
// Within one day the numbers run up to the max index and start again at 00; a file is
// emptied when it is opened, so a number that comes round again loses its old content. The
// limits act after the write that crosses them: a file can exceed its size limit by one
// record.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/platform/util/date_time.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/log_control.h"

namespace tvn {

class logger_file_base_t : public log_it, no_copy {
public:
    static constexpr uint32_t kSizeLimit = 41943040;  // 40 MiB
    static constexpr uint32_t kMaxIndex = 99;
    static constexpr uint32_t kMinSize = 1048576;
    static constexpr uint32_t kMaxSize = 1073741824;
    static constexpr uint32_t kMinCount = 9;

    // Local time now, with milliseconds when precise. Injectable so that day changes can be
    // tested.
    using clock_fn = date_time_t (*)(bool precise);

    // Writes the record, then starts the next file when the size limit was crossed or the
    // day changed → 0; 999 when no file can be opened (the record is lost; the next write
    // tries again).
    int write(uint32_t module, uint32_t level, const char* data, uint32_t length) override;
    ~logger_file_base_t() override;
    // Writes the bytes and flushes: the number of blocks written, 1 or 0.
    virtual size_t write_raw(FILE* file, const char* data, uint32_t length);

    // size 1 MiB to 1 GiB and count 9 to 99, both inclusive → 0; 8 otherwise (nothing
    // changes).
    int set_limits(uint32_t size, uint32_t count);

    // The name of the file open now, or of the one the next write opens.
    std::string file_name() const;
    bool is_open() const { return file_ != nullptr; }

protected:
    // base_path: the folder followed by the base name of every file.
    logger_file_base_t(std::string folder, std::string base_path, clock_fn clock);
    void open_file();
    void close_file();

    std::string base_path_;
    std::string extension_ = "log";
    std::string folder_;
    uint32_t size_limit_ = kSizeLimit;
    uint32_t bytes_written_ = 0;
    std::unique_ptr<FILE, int (*)(FILE*)> file_{nullptr, std::fclose};
    uint32_t max_index_ = kMaxIndex;
    uint32_t index_ = 0;
    date_time_t file_date_{};
    clock_fn clock_;
};

// The file logger. It has no lock of its own: it is written through the log control table,
// whose lock serialises its writes.
class logger_file : public logger_file_base_t, public safe_class<logger_file> {
public:
    // Files in the user's logs folder (made when missing), named after name, or without one
    // after the executable and the process id; opens file 00 of today. Without a logs folder
    // no file is ever opened.
    explicit logger_file(const char* name, clock_fn clock = nullptr);
};

// The executable's base name, "_" and the process id: the name of this process's files.
std::string process_log_name();

}  // namespace tvn
