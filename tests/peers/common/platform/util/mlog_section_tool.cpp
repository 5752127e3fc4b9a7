// Opens module 22's ring in a named section for the peer check:
//   mlog_section_tool NAME LENGTH COUNT
// stores one record through mlog_write ("<<22 : 7>>{{peer}}"), then COUNT raw records
// "rec %05d " + (i % 37) × 'x' + "\n", prints "ready <shared 0/1> <the mlog_write record in
// hex> <first line of the process log in hex, or ->" and keeps the section until a line
// arrives on stdin.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/platform/util/mem_log_file.h"
#include "common/platform/util/mlog_mgr.h"
#include "ready_line.h"

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const uint32_t length = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const int count = std::atoi(argv[3]);
    tvn::mlog_guard_t guard;
    auto* mgr = static_cast<tvn::mlog_mgr_impl*>(tvn::get_mlog_mgr());
    if (mgr->open(22, length, argv[1], true, false) != 0) return 1;
    const tvn::mlog_file& ring = mgr->find(22)->ring();
    const uint32_t start = ring.position();
    tvn::mlog_write(22, 0, 7, "peer");
    const std::string record(reinterpret_cast<const char*>(ring.data()) + start, ring.position() - start);
    char line[80];
    for (int i = 0; i < count; ++i) {
        const int n = std::snprintf(line, sizeof line, "rec %05d %s\n", i, std::string(i % 37, 'x').c_str());
        mgr->write(22, line, static_cast<uint32_t>(n));
    }
    std::string log;
    if (auto* sink = tvn::mem_log_file::instance()) {
        sink->dump(&log,
                   [](void* c, const char* d, uint32_t n) { static_cast<std::string*>(c)->append(d, n); });
    }
    std::printf("ready %d ", ring.shared() ? 1 : 0);
    peer_tool::print_hex(record);
    std::printf(" ");
    if (log.empty()) std::printf("-");
    peer_tool::print_hex(log.substr(0, log.find('\n') + 1));
    peer_tool::end_ready_line_and_wait();
    return 0;
}
