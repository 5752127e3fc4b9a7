/*
 * Prints the contract that TVN_DCHECK found broken, then ends the process.
 */
#include "common/platform/util/check.h"

#include <cstdio>
#include <cstdlib>

namespace tvn {

void dcheck_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: TVN_DCHECK failed: %s\n", file, line, condition);
    // Needed first, as abort() may not flush streams.
    std::fflush(stderr);
    std::abort();
}

}  // namespace tvn
