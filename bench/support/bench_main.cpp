// main() of every benchmark program: runs the benchmarks, then prints, for each case that
// was run both by us and by an established library, the ratio of their times.
// Benchmarks name themselves "<case>/<implementation>", the ours side being "miravon".
// Wall time is compared: for cases that span threads it is the only honest measure. Cases
// with a goal (bench_goal.h) are then told met or not met. Every pair is a finding (recorded in
// the results file), and the program ends with its summary: rows, goals met and not met.
#include "support/bench_goal.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct goal {
    double min_ratio;
    std::string peer;  // empty: every other implementation of the case
};

// A case may have a goal against each of several peers.
std::multimap<std::string, goal>& goals() {
    static std::multimap<std::string, goal> g;
    return g;
}

struct run_totals {
    int rows = 0, met = 0, not_met = 0, errors = 0;
};
run_totals& totals() {
    static run_totals t;
    return t;
}

std::vector<void (*)()>& at_end() {
    static std::vector<void (*)()> work;
    return work;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity: a figure that is not there is null.
std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

const char* json_verdict(int met) {
    return met < 0 ? "null" : met ? "true" : "false";
}

// The "/part" pieces of a name suffix that are not Google Benchmark's own run options.
std::string without_run_options(const std::string& suffix) {
    static const char* const kOptions[] = {
        "iterations:", "repeats:", "min_time:", "threads:", "manual_time", "real_time", "process_time"};
    std::string kept;
    size_t at = 0;
    while (at < suffix.size()) {
        const size_t next = std::min(suffix.find('/', at + 1), suffix.size());
        const std::string part = suffix.substr(at + 1, next - at - 1);
        bool option = false;
        for (const char* o : kOptions)
            option = option || part.rfind(o, 0) == 0;
        if (!option) kept += suffix.substr(at, next - at);
        at = next;
    }
    return kept;
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            const std::string name = r.benchmark_name();
            const auto slash = name.find('/');
            std::string impl = slash == std::string::npos ? "miravon" : name.substr(slash + 1);
            std::string key = name.substr(0, slash);
            // Arguments after the implementation ("case/impl/64") belong to the case; how a
            // row is run ("iterations:1", "manual_time") does not tell cases apart.
            if (const auto more = impl.find('/'); more != std::string::npos) {
                key += without_run_options(impl.substr(more));
                impl = impl.substr(0, more);
            }
            if (r.error_occurred) {
                bench_finding f(key, impl == "miravon" ? "" : impl);
                f.error = r.error_message.empty() ? "skipped" : r.error_message;
                bench_record(f);
                continue;
            }
            if (slash == std::string::npos) continue;
            times_[key][impl] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // One finding per case and peer, with the goal judged against that peer if any; a
        // case of ours alone is a finding without a peer.
        std::vector<bench_finding> findings;
        bool header = false;
        for (const auto& [key, impls] : times_) {
            const auto ours = impls.find("miravon");
            if (ours == impls.end()) continue;
            if (impls.size() == 1) findings.emplace_back(key, "", ours->second);
            for (const auto& [impl, t] : impls) {
                if (impl == "miravon" || ours->second <= 0) continue;
                if (!header) {
                    std::printf("\nratio (time of miravon / time of the other; below 1 means faster)\n");
                    header = true;
                }
                const double ratio = ours->second / t;
                std::printf("  %-48s vs %-16s %6.2f\n", key.c_str(), impl.c_str(), ratio);
                findings.emplace_back(key, impl, ours->second, t).ratio = ratio;
            }
        }
        std::vector<bench_finding> judged;
        for (const auto& [key, g] : goals()) {
            for (const bench_finding& f : findings) {
                if (f.row != key || f.peer.empty() || (!g.peer.empty() && f.peer != g.peer)) continue;
                const double throughput = f.theirs / f.ours;
                bench_finding j = f;
                char goal[64];
                std::snprintf(goal, sizeof goal, "ratio <= %.2f (throughput >= %.2f)", 1 / g.min_ratio,
                              g.min_ratio);
                j.goal = goal;
                j.met = throughput >= g.min_ratio ? 1 : 0;
                std::printf("goal %-40s throughput %.2f x %s (goal >= %.2f): %s\n", key.c_str(), throughput,
                            f.peer.c_str(), g.min_ratio, bench_verdict(j.met));
                judged.push_back(j);
            }
        }
        // A pair with a goal is recorded with its verdict (one line per goal), else as it is.
        for (const bench_finding& f : findings) {
            bool any = false;
            for (const bench_finding& j : judged)
                if (j.row == f.row && j.peer == f.peer) bench_record(j), any = true;
            if (!any) bench_record(f);
        }
    }

private:
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

bool bench_goal(const char* key, double min_ratio, const char* peer) {
    // Keys name a case as the reporter does, without how its rows are run.
    const std::string name = key;
    const auto slash = name.find('/');
    const std::string kept =
        slash == std::string::npos ? name : name.substr(0, slash) + without_run_options(name.substr(slash));
    goals().emplace(kept, goal{min_ratio, peer != nullptr ? peer : ""});
    return true;
}

void bench_record(const bench_finding& f) {
    run_totals& t = totals();
    ++t.rows;
    t.errors += !f.error.empty();
    t.met += f.met == 1;
    t.not_met += f.met == 0;
    const char* path = std::getenv("MIRAVON_BENCH_RESULTS");
    if (path == nullptr || *path == 0) return;
    const auto text_or_null = [](const std::string& v) {
        return v.empty() ? std::string("null") : json_string(v);
    };
    const std::string line = "{\"program\":" + json_string(program_invocation_short_name) +
                             ",\"row\":" + json_string(f.row) + ",\"peer\":" + text_or_null(f.peer) +
                             ",\"ours\":" + json_number(f.ours) + ",\"theirs\":" + json_number(f.theirs) +
                             ",\"unit\":" + json_string(f.unit) + ",\"ratio\":" + json_number(f.ratio) +
                             ",\"goal\":" + text_or_null(f.goal) + ",\"met\":" + json_verdict(f.met) +
                             ",\"error\":" + text_or_null(f.error) + "}\n";
    // One write of a whole line to a file opened for appending: lines of programs never mix.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::fprintf(stderr, "could not write a result to %s\n", path);
    ::close(fd);
}

bool bench_at_end(void (*work)()) {
    at_end().push_back(work);
    return true;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (void (*work)() : at_end())
        work();
    const run_totals& t = totals();
    std::printf("\nsummary %s: %d rows, %d goals met, %d not met, %d rows skipped\n",
                program_invocation_short_name, t.rows, t.met, t.not_met, t.errors);
    std::fflush(stdout);
    benchmark::Shutdown();
    return 0;
}
