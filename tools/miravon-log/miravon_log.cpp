// miravon-log: prints the log of a receiver that runs as this user, read from its named ring
// (see --help). The ring is mapped for reading only: nothing here can change what the
// receiver writes, and a ring another user owns is refused.
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/process_log.h"
#include "common/platform/util/log_section.h"
#include "common/platform/util/mem_log_file.h"
#include "os/process.h"
#include "os/shm.h"

namespace {

constexpr const char* kHelp =
    "Usage: miravon-log [PID] [--follow]\n"
    "\n"
    "Prints the log of a receiver (miravon) that runs as you, oldest line first. A\n"
    "receiver keeps its log lines in memory, in a ring of 8 MiB whose first 2 MiB (its\n"
    "start-up) are kept once the ring is full; those first lines come first, between\n"
    "\"Reserved section begin\" and \"Reserved section end\", then the rest in order.\n"
    "None of these lines go to files (see the README, \"Where settings and logs go\").\n"
    "\n"
    "Finding the receiver: give its process id, which `pgrep -a miravon` lists (its\n"
    "ring is /dev/shm/miravonlog<PID>). While only one receiver runs as you, PID may\n"
    "be left out. The ring goes when the receiver stops; after a crash it stays, and\n"
    "the receiver's process id ends the crash folder's name.\n"
    "\n"
    "Options:\n"
    "  -f, --follow   then print new lines as they come, until the receiver ends\n"
    "                 (Ctrl-C stops it sooner)\n"
    "  --help         show this text\n"
    "\n"
    "Exit status: 0 printed, 1 no such log (or another user's), 2 bad arguments.\n";

constexpr int kFollowTickMs = 200;

struct options {
    long pid = 0;  // 0: the only receiver
    bool follow = false;
};

int parse(int argc, char** argv, options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kHelp, stdout);
            return 1;
        }
        if (a == "--follow" || a == "-f") {
            o->follow = true;
        } else if (o->pid == 0 && !a.empty() && a.find_first_not_of("0123456789") == std::string::npos &&
                   a.size() < 10 && std::stol(a) > 0) {
            o->pid = std::stol(a);
        } else {
            std::fprintf(stderr, "miravon-log: bad argument '%s' (see miravon-log --help)\n", a.c_str());
            return 2;
        }
    }
    return 0;
}

// The process ids of this user's log rings: of receivers that run, and of those that ended
// without their stop (a crash leaves its ring for a reader).
struct rings_found {
    std::vector<long> running, ended;
};

rings_found receivers() {
    rings_found found;
    const std::string prefix = kProcessLogRingPrefix;
    for (const std::string& name : os::shared_mapping_names(prefix)) {
        const std::string digits = name.substr(prefix.size());
        if (digits.empty() || digits.size() >= 10 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long pid = std::stol(digits);
        const bool alive = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
        (alive ? found.running : found.ended).push_back(pid);
    }
    return found;
}

void list(const char* what, const std::vector<long>& pids) {
    std::fprintf(stderr, "%s\n", what);
    for (const long pid : pids)
        std::fprintf(stderr, "  %ld\n", pid);
}

// Which receiver: the one named, or the only one running. 0 when it cannot be told (said why).
long choose_receiver(long asked) {
    if (asked != 0) return asked;
    const rings_found found = receivers();
    if (found.running.size() == 1) return found.running.front();
    if (found.running.size() > 1) {
        list("miravon-log: several receivers run as you; name one: miravon-log PID", found.running);
        return 0;
    }
    std::fputs("miravon-log: no receiver runs as you (`make run` starts one; see miravon-log --help)\n",
               stderr);
    if (!found.ended.empty())
        list(
            "miravon-log: these ended without their stop, and their logs are left (miravon-log PID prints "
            "one):",
            found.ended);
    return 0;
}

std::unique_ptr<os::shared_mapping_reader> map_ring(const std::string& name, long pid) {
    os::shared_mapping::failure why = os::shared_mapping::failure::none;
    auto ring = os::shared_mapping_reader::open(name, &why);
    if (ring) return ring;
    switch (why) {
        case os::shared_mapping::failure::foreign:
            std::fprintf(
                stderr,
                "miravon-log: the log %s belongs to another user: refused (run miravon-log as the user "
                "the receiver runs as)\n",
                name.c_str());
            break;
        case os::shared_mapping::failure::unmappable:
            std::fprintf(stderr, "miravon-log: the log %s cannot be read\n", name.c_str());
            break;
        default:
            std::fprintf(
                stderr,
                "miravon-log: no log of a receiver with process id %ld (is it running, as you? `pgrep -a "
                "miravon` lists receivers)\n",
                pid);
            break;
    }
    return nullptr;
}

void print(const char* data, uint32_t length) {
    if (length != 0) std::fwrite(data, 1, length, stdout);
}

// The ring's header as it stands; false when it makes no sense (the section is no log ring).
bool view_of(const os::shared_mapping_reader& section, uint32_t head, tvn::log_ring_view* view) {
    return tvn::view_log_section(section.data(), section.size(), head, view);
}

// What the ring held when it was read, copied first so that the writer does not move it
// while it prints.
bool print_all(const os::shared_mapping_reader& section, uint32_t head, tvn::log_ring_view* seen) {
    const std::vector<uint8_t> copy(section.data(), section.data() + section.size());
    tvn::log_ring_view view;
    if (!tvn::view_log_section(copy.data(), copy.size(), head, &view)) return false;
    tvn::for_each_in_order(view, print);
    std::fflush(stdout);
    *seen = view;
    seen->data = section.data() + tvn::log_section_t::header_size;
    return true;
}

// The bytes written since `seen`, from the live ring. A writer that went round the whole ring
// between two looks cannot be told from one that did not move: lines are lost then.
void print_new(const tvn::log_ring_view& now, tvn::log_ring_view* seen) {
    const char* ring = reinterpret_cast<const char*>(now.data);
    auto piece = [&](uint32_t from, uint32_t to) {
        if (to > from) {
            const std::string bytes(ring + from, to - from);
            print(bytes.data(), static_cast<uint32_t>(bytes.size()));
        }
    };
    if (now.position == seen->position && now.wrapped == seen->wrapped) return;
    if (now.position >= seen->position && now.wrapped == seen->wrapped) {
        piece(seen->position, now.position);
    } else if (now.wrapped) {  // it went past its end since
        piece(seen->position, now.capacity);
        piece(now.head, now.position);
    } else {  // started over (trimmed): all of it is new
        piece(0, now.position);
    }
    std::fflush(stdout);
    *seen = now;
}

bool name_exists(const std::string& name) {
    for (const std::string& n : os::shared_mapping_names(name))
        if (n == name) return true;
    return false;
}

// Prints what comes until the receiver ends or lets go of its ring.
void follow(const os::shared_mapping_reader& section, const std::string& name, uint32_t head, long pid,
            tvn::log_ring_view* seen) {
    const std::unique_ptr<os::process_handle> receiver = os::process_handle::open(static_cast<pid_t>(pid));
    for (;;) {
        // A receiver that cannot be watched has ended already.
        const bool ended = !receiver || receiver->wait(kFollowTickMs) == os::wait_result::signalled;
        tvn::log_ring_view now;
        if (view_of(section, head, &now)) print_new(now, seen);
        if (ended || !name_exists(name)) {
            std::fputs("miravon-log: the receiver ended\n", stderr);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    if (const int r = parse(argc, argv, &o); r != 0) return r == 1 ? 0 : 2;

    const long pid = choose_receiver(o.pid);
    if (pid == 0) return 1;
    const std::string name = process_log_ring_name(static_cast<pid_t>(pid));
    const auto section = map_ring(name, pid);
    if (!section) return 1;
    // As big a head as the receiver's sink keeps in a ring of that size.
    const size_t ring_bytes = section->size() > tvn::log_section_t::header_size
                                  ? section->size() - tvn::log_section_t::header_size
                                  : 0;
    const uint32_t head =
        ring_bytes > UINT32_MAX ? 0 : tvn::mem_log_file::reserved_for(static_cast<uint32_t>(ring_bytes));
    tvn::log_ring_view seen;
    if (!print_all(*section, head, &seen)) {
        std::fprintf(stderr, "miravon-log: %s holds no log ring\n", name.c_str());
        return 1;
    }
    if (o.follow) follow(*section, name, head, pid, &seen);
    return 0;
}
