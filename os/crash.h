// The crash reporter: signal handlers for SEGV, BUS, ILL, FPE and ABRT that run on an
// alternate stack and, using only async-signal-safe calls, write a report folder
// "crash-YYYYMMDD-HHMMSS-<pid>" (UTC) into the report folder named at install: "report.txt"
// with the install record, the signal, the fault address, a backtrace and the memory map,
// and a copy of every registered file. The previous handler then gets the signal: a fault
// is taken again by it, a sent signal is raised again.
//
// The alternate stack belongs to the thread that installs; a stack overflow on another
// thread dies without a report. Names of functions appear in the backtrace when the
// program exports its symbols.
#pragma once

#include <cstdint>
#include <string>

namespace os {

// What the program tells the reporter about itself; every field goes into the report.
struct crash_install_info {
    std::string app_name;
    std::string app_version;
    std::string email_to;
    std::string email_subject;
    std::string privacy_policy_url;
    std::string error_report_folder;  // where report folders are made; must exist
    uint32_t flags = 0;
    uint32_t minidump_type = 0;
};

// 0 installed; -1 without a report folder, when installed already or when a handler cannot
// be set (nothing stays changed then).
int crash_install(const crash_install_info& info);
// Restores the handlers and the alternate stack that were there before: 0; -1 when not
// installed.
int crash_uninstall();
bool crash_installed();

// Registers a file to be copied into every report under dest_name (a plain file name; the
// path's own file name when empty or not plain). 0, or -1 for an empty or too long path or
// when the list is full. Registrations stay across install and uninstall.
inline constexpr int kCrashMaxFiles = 16;
int crash_add_file(const std::string& path, const std::string& dest_name, const std::string& description,
                   uint32_t flags);
void crash_clear_files();

// The values of a report the program asks for without crashing.
struct crash_manual_request {
    uint32_t code = 0;
    uint32_t no_flag = 0;
    uint32_t value = 0;
};
// Writes a report as a crash would, without a signal: 0, or -1 when not installed or when the
// report could not be written.
int crash_manual_report(const crash_manual_request& request);

// The folder of the last report written by this process (empty before the first).
std::string crash_last_report_folder();

}  // namespace os
