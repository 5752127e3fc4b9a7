// How urgently the system should run a thread: the five steps the program asks for; and the
// name it shows the thread by.
#pragma once

#include <cstdint>
#include <string_view>

namespace os {

enum class thread_priority { below_normal, normal, above_normal, highest, time_critical };

// Applies `priority` to the thread with kernel id `tid` of this process. The four ordinary
// steps are nice values (5, 0, -5, -10) under normal time sharing; time_critical asks for
// real-time round-robin scheduling. Raising a thread needs a privilege (CAP_SYS_NICE or a
// real-time limit, RLIMIT_RTPRIO / RLIMIT_NICE): without it the system refuses, the answer
// is false and the thread keeps the scheduling it had.
bool set_thread_priority(uint32_t tid, thread_priority priority);

// Names the calling thread as tools show it (top -H, perf, /proc/<pid>/task/<tid>/comm):
// what it does, such as "share.frames". The system keeps at most 15 bytes; more are cut.
// A thread made by another starts with that thread's name, so every long-lived thread
// names itself first thing.
void set_thread_name(std::string_view name);

}  // namespace os
