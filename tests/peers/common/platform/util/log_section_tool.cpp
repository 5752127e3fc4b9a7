// Makes the process log sink in a named section for the peer check:
//   log_section_tool NAME LENGTH COUNT
// writes one log statement, then COUNT raw lines "line %06d " + (i % 50) × 'x' + "\n",
// prints "ready <shared 0/1> <first line of the ring in hex>" and keeps the section until a
// line arrives on stdin.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/platform/util/log.h"
#include "common/platform/util/mem_log_file.h"
#include "ready_line.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const uint32_t length = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int count = std::atoi(argv[3]);
    tvn::mem_log_file* sink = tvn::mem_log_file::instance(argv[1], length);
    if (!sink) return 1;
    TVN_LOG(INFO, "peer_check::run "
                      << ", count = " << count << ", this = " << static_cast<const void*>(sink));
    char line[80];
    for (int i = 0; i < count; ++i) {
        const int n = std::snprintf(line, sizeof line, "line %06d %s\n", i, std::string(i % 50, 'x').c_str());
        sink->write(0, 3, line, static_cast<uint32_t>(n));
    }
    // The ring starts with the first line ever written, wrapped or not.
    const char* ring = reinterpret_cast<const char*>(sink->data());
    const std::string first(ring, std::string_view(ring, sink->capacity()).find('\n') + 1);
    std::printf("ready %d ", sink->shared() ? 1 : 0);
    peer_tool::print_hex(first);
    peer_tool::end_ready_line_and_wait();
    return 0;
}
