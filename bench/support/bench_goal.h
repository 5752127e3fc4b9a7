// A goal a benchmark case must reach against another implementation: our throughput at least
// `min_ratio` times theirs. The shared main prints, after the ratios, whether it was met.
// Register at namespace scope: `const bool goal = bench_goal("case", 0.9);`
#pragma once

bool bench_goal(const char* key, double min_ratio);
