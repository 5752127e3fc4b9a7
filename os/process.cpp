#include "os/process.h"

#include <unistd.h>

namespace os {

bool process_session_id(pid_t pid, uint32_t* session) {
    if (pid <= 0 || session == nullptr) return false;
    const pid_t sid = getsid(pid);
    if (sid < 0) return false;
    *session = static_cast<uint32_t>(sid);
    return true;
}

}  // namespace os
