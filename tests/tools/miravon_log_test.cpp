// miravon-log, run as a person runs it, against log rings this test writes under its own
// process id as a receiver writes them: it prints a ring oldest first (the reserved head
// between its banners once the ring has wrapped), follows new lines across the wrap until the
// ring goes, finds the only receiver or names them all, and refuses what it cannot or may not
// read with a message that says why.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/mem_log_file.h"
#include "support/piped_process.h"

namespace {

using miravon::test::piped_process;
using tvn::mem_log_file;

constexpr uint32_t kRing = 1048576;  // reserves a quarter
const auto kBound = std::chrono::seconds(30);

std::string own_ring_name() {
    return "miravonlog" + std::to_string(::getpid());
}

// What the tool prints, with its error output, and its exit code (-1: it did not exit).
struct tool_run {
    std::string out;
    int code = -1;
};

tool_run run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", MIRAVON_LOG_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    piped_process tool(argv);
    tool_run r;
    std::vector<uint8_t> bytes;
    while (tool.read_some(&bytes, kBound)) {
    }
    r.out.assign(bytes.begin(), bytes.end());
    const int status = tool.wait();
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    return r;
}

// Lines "line <n> " and a tail of its own length, so that no two are alike.
std::string write_lines(mem_log_file& ring, int from, int count) {
    std::string written;
    char line[96];
    for (int i = from; i < from + count; ++i) {
        const int n = std::snprintf(line, sizeof line, "line %07d %s\n", i, std::string(i % 41, 'x').c_str());
        ring.write(0, 3, line, static_cast<uint32_t>(n));
        written.append(line, static_cast<size_t>(n));
    }
    return written;
}

// What a ring shows after `stream`: all of it while it fits; once it wrapped, its first
// `head` bytes between the banners, then the newest bytes the rest of the ring holds.
std::string expected_print(const std::string& stream, uint32_t capacity, uint32_t head) {
    if (stream.size() < capacity) return stream;
    return std::string(mem_log_file::begin_banner) + stream.substr(0, head) + mem_log_file::end_banner +
           stream.substr(stream.size() - (capacity - head));
}

TEST(miravon_log, prints_the_ring_oldest_first_with_the_reserved_head_between_banners) {
    mem_log_file ring(own_ring_name().c_str(), kRing);
    ASSERT_TRUE(ring.shared());
    ASSERT_EQ(ring.reserved(), kRing / 4);
    std::string stream;
    int next = 0;
    struct print_case {
        const char* name;
        int more_lines;
        bool wrapped;
    };
    const print_case cases[] = {
        {"an empty ring", 0, false},
        {"never wrapped", 200, false},
        {"wrapped once", 40000, true},
        {"wrapped several times", 120000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream += write_lines(ring, next, c.more_lines);
        next += c.more_lines;
        ASSERT_EQ(ring.wrapped(), c.wrapped);
        const tool_run r = run_tool({std::to_string(::getpid())});
        EXPECT_EQ(r.code, 0) << r.out.substr(0, 200);
        EXPECT_TRUE(r.out == expected_print(stream, kRing, kRing / 4))
            << r.out.size() << " bytes printed; they start: " << r.out.substr(0, 120);
    }
}

TEST(miravon_log, follows_new_lines_across_the_wrap_until_the_ring_goes) {
    auto ring = std::make_unique<mem_log_file>(own_ring_name().c_str(), kRing);
    ASSERT_TRUE(ring->shared());
    const std::string first = write_lines(*ring, 0, 10);
    piped_process tool({MIRAVON_LOG_TOOL, std::to_string(::getpid()), "--follow"});
    std::string seen;
    auto take_until = [&](int last) {
        char want[32];
        std::snprintf(want, sizeof want, "line %07d ", last);
        while (auto line = tool.next_line(kBound)) {
            seen += *line + "\n";
            if (line->starts_with(want)) return true;
        }
        return false;
    };
    ASSERT_TRUE(take_until(9));
    // Bursts smaller than what the ring keeps past its head, each taken before the next: the
    // third goes past the ring's end.
    std::string stream = first;
    int next = 10;
    for (int burst = 0; burst < 5; ++burst) {
        stream += write_lines(*ring, next, 8000);
        next += 8000;
        ASSERT_TRUE(take_until(next - 1)) << "burst " << burst;
    }
    EXPECT_TRUE(ring->wrapped());
    EXPECT_TRUE(seen == stream) << "every line once, in order: " << seen.size() << " of " << stream.size()
                                << " bytes";
    ring.reset();
    EXPECT_FALSE(tool.next_line(kBound)) << "it ends once the ring is gone";
    EXPECT_EQ(tool.wait(), 0);
}

// The ring a receiver that crashed left behind does not count as a running receiver.
TEST(miravon_log, without_a_pid_it_reads_the_only_running_receiver_or_names_them_all) {
    mem_log_file ring(own_ring_name().c_str(), kRing);
    const std::string stream = write_lines(ring, 0, 3);
    mem_log_file left("miravonlog999999903", kRing);  // no process has that id
    write_lines(left, 100, 3);
    const tool_run r = run_tool({});
    // Other receivers of this user may run on the machine.
    if (r.code == 0) {
        EXPECT_EQ(r.out, stream);
    } else {
        EXPECT_EQ(r.code, 1);
        const size_t listed = r.out.find("several receivers run as you; name one: miravon-log PID\n");
        ASSERT_NE(listed, std::string::npos) << r.out;
        EXPECT_NE(r.out.find("  " + std::to_string(::getpid()) + "\n", listed), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("999999903"), std::string::npos) << r.out;
    }
}

TEST(miravon_log, without_a_running_receiver_it_names_the_logs_crashed_ones_left) {
    mem_log_file left("miravonlog999999904", kRing);  // no process has that id
    write_lines(left, 0, 3);
    const tool_run r = run_tool({});
    if (r.out.find("no receiver runs as you") == std::string::npos)
        GTEST_SKIP() << "other receivers of this user run here";
    EXPECT_EQ(r.code, 1);
    const size_t listed = r.out.find("these ended without their stop");
    ASSERT_NE(listed, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  999999904\n", listed), std::string::npos) << r.out;
    EXPECT_EQ(run_tool({"999999904"}).out, "line 0000000 \nline 0000001 x\nline 0000002 xx\n")
        << "its log is still there to read";
}

TEST(miravon_log, says_why_it_prints_nothing) {
    // A ring too small to be one, under a process id of its own.
    const std::string tiny = "miravonlog999999901";
    const int fd = shm_open(("/" + tiny).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5), 0);
    ::close(fd);
    struct refusal_case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const refusal_case cases[] = {
        {{"999999900"}, 1, "no log of a receiver with process id 999999900"},
        {{"999999901"}, 1, "miravonlog999999901 holds no log ring"},
        {{"--nonsense"}, 2, "bad argument '--nonsense'"},
        {{"12", "13"}, 2, "bad argument '13'"},
        {{"0"}, 2, "bad argument '0'"},
        {{"--help"}, 0, "pgrep -a miravon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const tool_run r = run_tool(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    shm_unlink(("/" + tiny).c_str());
}

// Another user's ring: only root can make one here, by handing a ring of its own over.
TEST(miravon_log, refuses_a_ring_that_another_user_owns) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a ring to another user needs root";
    const std::string name = "miravonlog999999902";
    {
        mem_log_file ring(name.c_str(), kRing);
        ASSERT_TRUE(ring.shared());
        write_lines(ring, 0, 3);
        const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        ::close(fd);
        const tool_run r = run_tool({"999999902"});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.out.find("the log miravonlog999999902 belongs to another user: refused"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("line 0000000"), std::string::npos) << "nothing of it printed";
    }
}

}  // namespace
