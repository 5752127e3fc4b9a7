// main() of every benchmark program: runs the benchmarks, then prints, for each case that
// was run both by us and by an established library, the ratio of their times.
// Benchmarks name themselves "<case>/<implementation>", the ours side being "miravon".
// Wall time is compared: for cases that span threads it is the only honest measure. Cases
// with a goal (bench_goal.h) are then told met or not met.
#include "support/bench_goal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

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
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            const auto slash = name.find('/');
            if (slash == std::string::npos) continue;
            std::string impl = name.substr(slash + 1);
            std::string key = name.substr(0, slash);
            // Arguments after the implementation ("case/impl/64") belong to the case; how a
            // row is run ("iterations:1", "manual_time") does not tell cases apart.
            if (const auto more = impl.find('/'); more != std::string::npos) {
                key += without_run_options(impl.substr(more));
                impl = impl.substr(0, more);
            }
            times_[key][impl] = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        bool header = false;
        for (const auto& [key, impls] : times_) {
            const auto ours = impls.find("miravon");
            if (ours == impls.end()) continue;
            for (const auto& [impl, t] : impls) {
                if (impl == "miravon" || ours->second <= 0) continue;
                if (!header) {
                    std::printf("\nratio (time of miravon / time of the other; below 1 means faster)\n");
                    header = true;
                }
                std::printf("  %-48s vs %-16s %6.2f\n", key.c_str(), impl.c_str(), ours->second / t);
            }
        }
        for (const auto& [key, g] : goals()) {
            const double min_ratio = g.min_ratio;
            const auto impls = times_.find(key);
            if (impls == times_.end()) continue;
            const auto ours = impls->second.find("miravon");
            for (const auto& [impl, t] : impls->second) {
                if (ours == impls->second.end() || impl == "miravon" || ours->second <= 0) continue;
                if (!g.peer.empty() && impl != g.peer) continue;
                const double throughput = t / ours->second;
                std::printf("goal %-40s throughput %.2f x %s (goal >= %.2f): %s\n", key.c_str(), throughput,
                            impl.c_str(), min_ratio, throughput >= min_ratio ? "met" : "NOT met");
            }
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
    const std::string kept = slash == std::string::npos ? name : name.substr(0, slash) + without_run_options(name.substr(slash));
    goals().emplace(kept, goal{min_ratio, peer != nullptr ? peer : ""});
    return true;
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
