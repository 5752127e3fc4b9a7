// The start-up's logging: the process logger (one for the whole run, destroyed at process
// exit), its registration as a crash-report attachment, and the utility log in the shared
// module-22 ring. Start-up calls process_log_start right after installing the crash
// reporter and process_log_stop at the end of the run.
#pragma once

#include "app/gmv_logger.h"

// Suffix "miravon-problem", no base name, extension "log", 64 MiB, one file: its name is
// empty, so it never opens a file.
gmv_file_logger& process_logger();
// The file a crash report attaches for the process log: the logs folder of the settings and
// the process logger's file name; empty when either is.
std::string process_log_attachment();
void process_log_start();
void process_log_stop();

// The traffic logger each text-protocol transport creates and destroys with itself; it takes
// no records.
std::unique_ptr<gmv_file_logger> make_transport_traffic_logger();
