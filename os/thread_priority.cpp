#include "os/thread_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <string>

namespace os {

namespace {

// Low among real-time priorities (1..99): above every time-shared thread, below the
// system's own real-time work such as interrupt threads.
constexpr int kRealtimePriority = 10;

}  // namespace

bool set_thread_priority(uint32_t tid, thread_priority priority) {
    const pid_t id = static_cast<pid_t>(tid);
    if (priority == thread_priority::time_critical) {
        sched_param param{};
        param.sched_priority = kRealtimePriority;
        return ::sched_setscheduler(id, SCHED_RR, &param) == 0;
    }
    int nice = 0;
    switch (priority) {
        case thread_priority::below_normal:
            nice = 5;
            break;
        case thread_priority::normal:
            nice = 0;
            break;
        case thread_priority::above_normal:
            nice = -5;
            break;
        case thread_priority::highest:
            nice = -10;
            break;
        case thread_priority::time_critical:
            break;
    }
    // Back to time sharing first, in case the thread was real-time before.
    const sched_param other{};
    if (::sched_setscheduler(id, SCHED_OTHER, &other) != 0) return false;
    return ::setpriority(PRIO_PROCESS, id, nice) == 0;
}

void set_thread_name(std::string_view name) {
    const std::string shown(name.substr(0, 15));
    pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace os
