// Result codes of the base and socket libraries: plain integers, 0 for success.
#pragma once

namespace tvn::rc {

inline constexpr int ok = 0;
inline constexpr int bad_argument = 2;      // also: target thread not running
inline constexpr int queue_full = 3;
inline constexpr int small_buffer = 3;    // small helpers: the caller's buffer is too small
inline constexpr int not_found = 5;
inline constexpr int null_object = 6;       // null timer, no lower socket
inline constexpr int empty = 7;
inline constexpr int out_of_range = 8;
inline constexpr int not_started = 9;
inline constexpr int already_done = 10;
inline constexpr int too_short = 11;
inline constexpr int not_allowed = 12;      // also: wrong thread
inline constexpr int closed = 13;           // socket closed or thread stopped during timers
inline constexpr int nothing_pending = 15;
inline constexpr int no_socket = 15;        // an option needs a descriptor the object lacks
inline constexpr int busy = 16;             // also: time-out
inline constexpr int pending = 17;
inline constexpr int buffer_too_small = 24;
inline constexpr int connect_running = 25;
inline constexpr int wait_abandoned = 26;
inline constexpr int system_failure = 999;  // also: malformed data

}  // namespace tvn::rc
