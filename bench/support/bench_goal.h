// A goal a benchmark case must reach against another implementation: our throughput at least
// `min_ratio` times theirs. The shared main prints, after the ratios, whether it was met.
// Register at namespace scope: `const bool goal = bench_goal("case", 0.9);`
//
// Every ratio and every verdict a program prints is also a finding: the shared main counts
// them in the program's closing summary and, where MIRAVON_BENCH_RESULTS names a file, appends
// each as one JSON line (program, row, peer, ours, theirs, unit, ratio, goal, met, error), so that two
// runs can be compared by a script. Rows that judge themselves (a quality, a speed-up, a
// latency) hand their verdicts to bench_record.
#pragma once

#include <cmath>
#include <string>
#include <utility>

// With `peer`, the goal is judged against that implementation only (other peers of the case
// are there to compare with, not to be measured against).
bool bench_goal(const char* key, double min_ratio, const char* peer = nullptr);

struct bench_finding {
    bench_finding(std::string row_, std::string peer_ = {}, double ours_ = NAN, double theirs_ = NAN)
        : row(std::move(row_)), peer(std::move(peer_)), ours(ours_), theirs(theirs_) {}

    std::string row;   // the case, as its rows name it
    std::string peer;  // the implementation it is set beside; empty: ours alone
    double ours, theirs;
    std::string unit = "s";  // of ours and theirs
    double ratio = NAN;      // what the goal judges; for times, ours / theirs
    std::string goal;        // the goal as printed ("throughput >= 0.80"); empty: none
    int met = -1;            // 1 met, 0 not met, -1 no goal or not judged here
    std::string error;       // why the row has no figure (it was skipped); empty: it has one
};

// Counts the finding and writes it to the results file; printing it stays with the caller.
void bench_record(const bench_finding& finding);

// "met", "NOT met" or `unjudged`, as verdicts are printed.
inline const char* bench_verdict(int met, const char* unjudged = "not judged") {
    return met > 0 ? "met" : met == 0 ? "NOT met" : unjudged;
}

// Work to run once every row has run (a summary over several rows), before the program's
// statics are destroyed: register at namespace scope, `const bool at_end = bench_at_end(f);`.
bool bench_at_end(void (*work)());
