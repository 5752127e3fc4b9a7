// Facts about the running system that the program's version-dependent branches ask for.
#pragma once

#include <cstdint>
#include <string>

namespace os {

// The Windows version code (major × 10 + minor) that the program's branches test. This
// platform answers as the newest version those branches know, 10.0, so that every
// legacy path stays off.
int version_code();

// The kernel's release text ("6.1.0-18-amd64"); empty when the system does not say.
std::string kernel_release();

// True when the machine's native architecture is a 64-bit one.
bool is_64bit_system();

// The absolute path of the running executable; empty when it cannot be read.
std::string executable_path();

// Processors the system has online (at least 1).
uint32_t processor_count();

// CPU time (kernel + user) in nanoseconds consumed so far by a process (by its pid) or by
// one thread of this process (by its kernel thread id). False when it cannot be read,
// for example for a process or thread that is gone.
bool process_cpu_time_ns(int pid, uint64_t* ns);
bool thread_cpu_time_ns(uint32_t tid, uint64_t* ns);

// Binds the calling thread to one processor. False when the system refuses.
bool pin_calling_thread(uint32_t cpu);

}  // namespace os
