// Skips for a tool or package that scripts/setup installs. On a developer's machine a missing
// one skips the test with the reason. Where CI is set, setup has run, so a missing one means a
// broken set-up, and the test fails instead of passing quietly as skipped. Skips for what
// setup cannot provide (a GPU, network namespaces, a processor feature, a service that cannot
// start here) stay plain GTEST_SKIPs.
//
// The peer scripts follow the same rule through setup_skip.py, setup_skip.sh and
// setup_skip.js beside this file: exit 77 (skipped), or 1 where CI is set.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

namespace miravon::test {

// The CI variable is set and not empty, as CI services set it.
inline bool setup_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace miravon::test

// Ends the current test: skipped, or failed where CI is set. `what` names what is missing and
// may stream several values ("ffmpeg with libx264", tool << " and " << other).
#define MIRAVON_SKIP_NOT_INSTALLED(what)                                                         \
    do {                                                                                         \
        if (::miravon::test::setup_required())                                                   \
            GTEST_FAIL() << what << " is missing, though scripts/setup installs it (CI is set)"; \
        GTEST_SKIP() << what << " is missing (scripts/setup installs it)";                       \
    } while (0)
