// Compiling SIMD kernels above the library's baseline (x86-64, SSE2). Code between
// KRV_TARGET_BEGIN("level") and KRV_TARGET_END is compiled for that level alone, in the form
// each compiler reads (clang has no GCC target pragma); it may run only where the CPU-flag
// word says the level is there, so it is reached only through kernel tables built from it.
#pragma once

#define KRV_PRAGMA(text) _Pragma(#text)
#if defined(__clang__)
#define KRV_TARGET_BEGIN(level) \
    KRV_PRAGMA(clang attribute push(__attribute__((target(level))), apply_to = function))
#define KRV_TARGET_END KRV_PRAGMA(clang attribute pop)
#else
#define KRV_TARGET_BEGIN(level) KRV_PRAGMA(GCC push_options) KRV_PRAGMA(GCC target(level))
#define KRV_TARGET_END KRV_PRAGMA(GCC pop_options)
#endif
