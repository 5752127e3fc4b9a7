// Module logs: besides the process sink, one ring per module, identified by a small module
// number. A module ring lives on the heap or in a named section that another process maps
// by the module's fixed name; it can be bound to a file that receives the ring's content
// whenever the ring fills (oldest part first); its records can pass a rate limiter.
//
// A process-wide manager owns the module logs. Its own lock (not the process log lock)
// serialises every manager operation, its creation and its destruction; the rings and
// loggers have no locks of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "common/platform/util/lock.h"
#include "common/platform/util/mlog_file.h"
#include "common/platform/util/rate_limiter.h"

namespace tvn {

// One module log: its ring, an optional file the full ring spills into, and a limiter.
class mlog_logger : no_copy {
public:
    mlog_logger() = default;
    virtual ~mlog_logger();

    // The ring's open; without rate_limited the limiter lets everything pass.
    virtual int open(uint32_t length, const char* name, bool create, bool rate_limited);
    // Closes the ring and the attached file and resets the limiter (20 records, 3 minutes):
    // the ring's result.
    virtual int close(int32_t arg);
    virtual int keep_last(uint32_t n);
    // 8 when the limiter refuses code (nothing stored); else as write.
    virtual int write_limited(int32_t code, const char* data, uint32_t length);
    // The ring's write. When the ring is full and a file is attached, the ring's content
    // goes to the file first, the ring is emptied and the record becomes its first content.
    virtual int write(const char* data, uint32_t length);

    // Appends to the file at path from now on (null: nothing happens); a file attached
    // before is closed first.
    void attach_file(const char* path);
    void detach_file();
    // The ring's content into the attached file: 0 (also with none attached); 22 when the
    // last part was not written whole.
    int flush_to_file();

    mlog_file& ring() { return ring_; }
    rate_limiter& limiter() { return limiter_; }
    bool file_attached() const { return file_attached_; }
    const std::string& file_path() const { return file_path_; }

private:
    mlog_file ring_;
    std::unique_ptr<FILE, int (*)(FILE*)> file_{nullptr, std::fclose};
    rate_limiter limiter_;
    bool file_attached_ = false;
    std::string file_path_;
    int32_t rate_key_ = 0;  // the high half of the limiter's key
};

// The manager's operations. Every one holds the module-log lock.
class it_mlog_mgr {
public:
    virtual ~it_mlog_mgr() = default;
    // Creates and opens the module's log: the logger's result (9 when it cannot be made);
    // 10 when the module is open already (the existing ring stays).
    virtual int open(int32_t module, uint32_t length, const char* name, bool create, bool rate_limited) = 0;
    // 0 also for a module that is not open; a logger whose close answers 0 is deleted.
    virtual int close(int32_t module, int32_t arg) = 0;
    virtual void keep_last(int32_t module, uint32_t n) = 0;
    virtual void attach_file(int32_t module, const char* path) = 0;
    virtual void detach_file(int32_t module) = 0;
    // 5 for a module that is not open, 9 without a logger, else the logger's result.
    virtual int write_limited(int32_t module, int32_t code, const char* data, uint32_t length) = 0;
    virtual int write(int32_t module, const char* data, uint32_t length) = 0;
    virtual int for_each(int32_t module, void* context, mlog_file::part_fn fn) = 0;
};

class mlog_mgr_impl final : public it_mlog_mgr, no_copy {
public:
    mlog_mgr_impl() = default;
    // Closes every module log with arg 1.
    ~mlog_mgr_impl() override;

    int open(int32_t module, uint32_t length, const char* name, bool create, bool rate_limited) override;
    int close(int32_t module, int32_t arg) override;
    void keep_last(int32_t module, uint32_t n) override;
    void attach_file(int32_t module, const char* path) override;
    void detach_file(int32_t module) override;
    int write_limited(int32_t module, int32_t code, const char* data, uint32_t length) override;
    int write(int32_t module, const char* data, uint32_t length) override;
    int for_each(int32_t module, void* context, mlog_file::part_fn fn) override;

    // The module's logger while it is open, else null. Only under the module-log lock.
    mlog_logger* find(int32_t module);

private:
    std::map<int32_t, std::unique_ptr<mlog_logger>> loggers_;
};

// The module-log lock: recursive, usable before main and until the process ends.
void mlog_lock();
void mlog_unlock();

class mlog_guard_t : no_copy {
public:
    mlog_guard_t() { mlog_lock(); }
    ~mlog_guard_t() { mlog_unlock(); }
};

inline constexpr uint32_t kMlogSharedLength = 1048576;
inline constexpr uint32_t kMlogHeapLength = 104857600;

// The manager, created on first use; null once re-creation was forbidden. Callers that keep
// the pointer across calls hold the module-log lock.
it_mlog_mgr* get_mlog_mgr();
// Destroys the manager (when there is one); with forbid, no manager is made again.
void destroy_mlog_mgr(bool forbid);

// The module's name, also the tag of its log lines: "App", "Video", ... or "VEXO" for a
// number without one.
const char* get_log_module_name(int32_t module);
// The fixed section name of a module whose ring is shared between processes, or null.
const char* get_log_module_shared_name(int32_t module);

// Opens the module's log, rate-limited: shared, a 1 MiB ring in the module's section (on
// the heap for a module without a section name); otherwise a 100 MiB heap ring. The
// manager's result; 0 when there is no manager.
int mlog_open(int32_t module, bool shared, bool create);
int mlog_close(int32_t module, int32_t arg);
// Stores one record "<<module : code>>{{s1}}...{{s5}}" (null strings left out) as a log
// line tagged with the module's name, at WARNING for type 1, ERROR for type 2, else INFO.
// The module's log is opened (1 MiB on the heap) when it is not yet. Results are ignored.
void mlog_write(int32_t module, int32_t type, int32_t code, const char* s1, const char* s2 = nullptr,
                const char* s3 = nullptr, const char* s4 = nullptr, const char* s5 = nullptr);

}  // namespace tvn
