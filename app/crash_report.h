// Whether and how the process's crash reporter runs. Start-up installs it before anything
// else and removes it as its last step; the user's settings file can switch it off, and a
// logs folder the process cannot write into leaves it off.
#pragma once

#include <cstdint>
#include <string>

// The settings file that may switch reporting off, and the folder the reports go to:
// below the user's configuration folder, empty when that is unknown.
std::string crash_report_settings_file();
std::string crash_report_logs_folder();

// True when the reporter is now installed (false: switched off, folder not writable, or the
// reporter refused).
bool crash_report_install();
// Removes the reporter when it was installed; restores the previous signal handlers.
void crash_report_uninstall();
bool crash_report_installed();

// Registers a file to be attached to every report under destination_name, described as
// "miravon log file": 0, or -1 when the reporter does not take it.
int add_log_to_crash_report(const std::string& file_path, const std::string& destination_name);

// A report without a crash: the reporter's result (-1 when it is not installed).
int crash_report_manual(bool flag, uint32_t value);
