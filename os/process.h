// Facts about other processes of this machine that the meeting-client link relies on.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace os {

// The session that process `pid` belongs to: the process id of its session leader, which
// every process started from the same login or terminal shares. The link's endpoint names
// carry it, and only callers of the own session are served. False when `pid` is 0 or
// negative or the process is gone.
bool process_session_id(pid_t pid, uint32_t* session);

}  // namespace os
