// A goal a benchmark case must reach against another implementation: our throughput at least
// `min_ratio` times theirs. The shared main prints, after the ratios, whether it was met.
// Register at namespace scope: `const bool goal = bench_goal("case", 0.9);`
#pragma once

// With `peer`, the goal is judged against that implementation only (other peers of the case
// are there to compare with, not to be measured against).
bool bench_goal(const char* key, double min_ratio, const char* peer = nullptr);
