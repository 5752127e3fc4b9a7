// Contracts checked in debug builds. TVN_DCHECK(condition) stops the program, naming the
// condition and where it was stated, when the condition does not hold. Builds without the
// checks (Release: the benchmarks and what ships) compile it to nothing and evaluate nothing,
// so a check must never carry work the program needs. The build turns them on through
// MIRAVON_DCHECK, on unless the build type is Release or MinSizeRel: the plain and the
// sanitizer builds that run the tests check every contract.
//
// A check states what the code relies on and nothing outside input can break: a broken check
// is a fault of the program. Input from outside gets its defined error instead.
#pragma once

namespace tvn {

// Writes the broken contract to standard error and aborts.
[[noreturn]] void dcheck_failed(const char* condition, const char* file, int line);

}  // namespace tvn

#if defined(TVN_DCHECK_ON)
#define TVN_DCHECK_IS_ON() 1
#define TVN_DCHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::tvn::dcheck_failed(#condition, __FILE__, __LINE__))
#else
#define TVN_DCHECK_IS_ON() 0
// Still compiled, so that a check cannot rot, but never evaluated.
#define TVN_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif
