// Log statements into the memory ring: ours (the text stream under the process log lock)
// against the same line built with fmt::format_to and copied into a ring under a mutex.
#include <fmt/format.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/platform/util/date_time.h"
#include "common/platform/util/log.h"

namespace {

struct sample {
    int32_t m_status = -10054;
    uint32_t m_bytes = 1460;
    double ratio = 0.8125;
};

void log_statement_miravon(benchmark::State& state) {
    if (state.thread_index() == 0) tvn::mem_log_file::instance();
    sample s;
    for (auto _ : state) {
        TVN_LOG(INFO, "async_socket_mt::on_read "
                          << ", m_status = " << s.m_status << ", m_bytes = " << s.m_bytes
                          << ", ratio = " << s.ratio << ", this = " << static_cast<const void*>(&s));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_statement_miravon)->Name("log_statement/miravon")->Threads(1)->Threads(8)->UseRealTime();

// The same caching of the ids as the log prefix does: one system call per process and thread.
uint32_t cached_pid() {
    static const uint32_t pid = static_cast<uint32_t>(::getpid());
    return pid;
}
uint32_t cached_tid() {
    thread_local const uint32_t tid = static_cast<uint32_t>(::gettid());
    return tid;
}

// The comparison ring: the same size and reserved head, one mutex.
struct fmt_ring {
    std::mutex lock;
    std::vector<char> data = std::vector<char>(8388608);
    size_t position = 0;

    void write(const char* p, size_t n) {
        while (n) {
            const size_t room = data.size() - position;
            const size_t part = n < room ? n : room;
            std::memcpy(data.data() + position, p, part);
            position += part;
            if (position == data.size()) position = 2097152;
            p += part;
            n -= part;
        }
    }
};

fmt_ring& ring() {
    static fmt_ring r;
    return r;
}

void log_statement_fmt(benchmark::State& state) {
    sample s;
    for (auto _ : state) {
        std::lock_guard<std::mutex> guard(ring().lock);
        tvn::date_time_t t;
        t.now_local(true);
        char line[2049];
        const auto r =
            fmt::format_to_n(line, sizeof line - 1,
                             "{}/{}/{} {}:{}:{}:{}\tVEXO\t[{}:{}]\tINFO\tasync_socket_mt::on_read , m_status "
                             "= {}, m_bytes = {}, "
                             "ratio = {:.4f}, this = {}\n",
                             t.month, t.day, t.year, t.hour, t.minute, t.second, t.millisecond, cached_pid(),
                             cached_tid(), s.m_status, s.m_bytes, s.ratio, static_cast<const void*>(&s));
        ring().write(line, r.size < sizeof line - 1 ? r.size : sizeof line - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(log_statement_fmt)->Name("log_statement/fmt")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
