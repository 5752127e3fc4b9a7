// The start-up's logging: the process log ring, the process logger (one for the whole run,
// destroyed at process exit), its registration as a crash-report attachment, and the utility
// log in the shared module-22 ring. Start-up calls process_log_start right after installing
// the crash reporter and process_log_stop at the end of the run.
//
// The base and network libraries' lines go to the process sink, which this process keeps in
// the named section "miravonlog<pid>" (8 MiB, the first 2 MiB kept once it wraps), so that
// another process of the user (tools/miravon-log) can read it while this one runs. The
// creator removes the name when the sink goes at the end of the stop; after a crash it
// stays for a reader.
#pragma once

#include <sys/types.h>

#include <string>

#include "app/gmv_logger.h"

// The name of the process log ring of process `pid`, and what every such name starts with.
inline constexpr const char* kProcessLogRingPrefix = "miravonlog";
std::string process_log_ring_name(pid_t pid);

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
