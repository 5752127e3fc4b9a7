// The process's CPU-feature word, computed once at start-up.
#include "codec/util/krv_cpu.h"

namespace ns_util {

uint32_t g_krvCpuFlags = 0;

namespace {

// In the unit that defines the word, so that every program reading it links this
// initialiser too; at the first priority open to programs, so that it runs before the
// ordinary static initialisers of any unit, which may already build kernel tables.
__attribute__((constructor(101))) void detect_cpu_flags_at_start() {
    g_krvCpuFlags = krv_detect_cpu_flags();
}

}  // namespace
}  // namespace ns_util
