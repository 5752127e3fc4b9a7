// The sanitizers' defaults for the programs that run PoCL in-process (the GPU layer's tests
// and vppcli). Both apply to such a program alone; ASAN_OPTIONS and LSAN_OPTIONS still override or add to them.

// PoCL compiles kernels with LLVM, whose signal handling gives every thread it runs on an
// alternate signal stack of its own (malloc'd) in place of the sanitizer's; a thread that
// then exits has the sanitizer unmap what it takes for its own stack and abort on the
// failure. With use_sigaltstack=0 the sanitizer neither installs nor removes alternate
// stacks (it only loses its report of stack overflows here).
extern "C" const char* __asan_default_options() {
    return "use_sigaltstack=0";
}

// When PoCL first compiles a kernel's work-group function (an empty kernel cache: a new
// build tree, or a changed program) its device thread makes an LLVM pass manager that it
// never frees, and with it the passes and analyses it ran. That is one direct leak, made in
// libpocl; what LLVM allocated hangs off it and is suppressed with it. Library frames carry
// no frame pointers, so the fast unwinder sees only the one frame in libpocl: the module is
// all a pattern can name. An OpenCL object that our code forgets on PoCL would be hidden as
// well; the GPU layer's tests on the scripted run time count every object made and released.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpocl.so\n";
}
