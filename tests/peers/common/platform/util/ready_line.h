// The "ready" line through which the section tools talk to their peer scripts.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

namespace peer_tool {

inline void print_hex(std::string_view bytes) {
    for (unsigned char c : bytes)
        std::printf("%02x", c);
}

// Ends the ready line, then keeps the process (and its sections) until the script writes a
// line to stdin.
inline void end_ready_line_and_wait() {
    std::printf("\n");
    std::fflush(stdout);
    std::string wait;
    std::getline(std::cin, wait);
}

}  // namespace peer_tool
