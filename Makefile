# The two commands a new user needs: `make run` and `make test`. Both install what is
# missing (scripts/setup), configure and build first.

JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30
# SANITIZE=address,undefined (what CI runs) or SANITIZE=thread builds the same program and
# tests with those sanitizers into a folder of their own and runs the suite under them.
SANITIZE    ?=
CTEST_ARGS  ?=
BENCH       ?=

comma := ,
CONFIGURE_ENV :=
ifeq ($(strip $(SANITIZE)),)
  BUILD ?= build
  SANITIZE_FLAGS :=
  TEST_ENV :=
  TEST_TIMEOUT := 300
else
  ifeq ($(SANITIZE),address$(comma)undefined)
    # clang's tree, unoptimised but for the codec: under these sanitizers clang at -O0 compiles
    # a library file in a third to a half of its -O1 time, which the test run does not win back,
    # except in the codec's libraries, where the heaviest tests spend their time. Its libraries
    # also carry libFuzzer's coverage, so `make fuzz` builds its targets in the same tree
    # instead of compiling every library a second time.
    BUILD ?= build-sanitize
    CONFIGURE_ENV := CC=clang CXX=clang++
    SANITIZE_FLAGS := -DMIRAVON_SANITIZE=$(SANITIZE) -DMIRAVON_FUZZ=ON -DMIRAVON_OPTIMIZE=-O0 -DMIRAVON_HOT_OPTIMIZE=-O1
  else
    BUILD ?= build-$(subst $(comma),-,$(SANITIZE))
    SANITIZE_FLAGS := -DMIRAVON_SANITIZE=$(SANITIZE)
  endif
  # intercept_tls_get_addr=0: clang 14's runtime, tracking the thread-local blocks of loaded
  # libraries (libLLVM's, under Mesa's software rasteriser), takes a block that starts 16 bytes
  # into a page for glibc 2.19's layout and reads its bounds from the 16 bytes before it. glibc
  # 2.36 gets the block from malloc, so those are AddressSanitizer's chunk header: the leak
  # check at exit scans a made-up range and dies ("Tracer caught signal 11") after the tests
  # passed, wherever the allocations before the block happen to put it there (the same tests
  # on the same machine every time; tests/support/leak_check_exit_test.cpp puts it there).
  # Untracked, a block is still found through its thread's table of blocks, so nothing it
  # points to is reported as leaked, and a real leak still is.
  # Mesa's shader cache off: every run compiles its shaders afresh, whatever an earlier run
  # left in the user's cache.
  TEST_ENV := MESA_SHADER_CACHE_DISABLE=true \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0 \
    LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  TEST_TIMEOUT := 600
endif

.PHONY: all setup build run test sanitize tsan bench fuzz fuzz-in-tree fuzz-keep fuzz-coverage format tidy clean

all: build

setup:
	@./scripts/setup

$(BUILD)/build.ninja:
	$(CONFIGURE_ENV) cmake -S . -B $(BUILD) -G Ninja $(SANITIZE_FLAGS) $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# On the desktop; where there is no display (a server, a container), under a virtual X server:
# the receiver runs and serves all the same, with its windows drawn off-screen. Ctrl-C (or a
# SIGTERM to make) stops the receiver in order and then its X server.
run: build
	@if [ -n "$$DISPLAY" ]; then \
	  exec ./$(BUILD)/bin/miravon $(ARGS); \
	else \
	  echo "make run: no DISPLAY, so the receiver runs under Xvfb (Ctrl-C stops both)"; \
	  exec ./scripts/run-under-xvfb -s "-screen 0 1920x1080x24" ./$(BUILD)/bin/miravon $(ARGS); \
	fi

test: build
	cd $(BUILD) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT) $(CTEST_ARGS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, as CI runs it.
sanitize:
	@$(MAKE) --no-print-directory test SANITIZE=address,undefined

# The suites labelled `threads` (thread pools, rings, message pools, the codec's threaded
# paths) under ThreadSanitizer.
tsan:
	@$(MAKE) --no-print-directory test SANITIZE=thread CTEST_ARGS="-L threads"

# Every benchmark program, or only BENCH=<program>, each to its end (no standard input, under
# Xvfb where it needs a display and there is none), then a summary per program; the findings
# are in build-bench/results.jsonl, a JSON object a line. BENCH_TIMEOUT stops a program that
# runs longer (seconds; see scripts/bench-run).
bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRAVON_BENCH=ON -DMIRAVON_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) $(if $(BENCH),--target $(BENCH))
	@./scripts/bench-run build-bench $(BENCH)

# Each fuzz target runs $(FUZZ_SECONDS) s over a scratch copy of its seed corpus, $(JOBS) at a
# time. A crash, a leak or undefined behaviour fails; the input that caused it is kept in
# build-sanitize/fuzz-artifacts/<target>/ (add it to fuzz/corpus/<target>/ with the fix).
# The targets live in the sanitizer tree: after `make sanitize` only they are left to build.
fuzz:
	@$(MAKE) --no-print-directory fuzz-in-tree SANITIZE=address,undefined

fuzz-in-tree: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target miravon_fuzzers
	@./scripts/fuzz-run $(BUILD) $(FUZZ_SECONDS) $(JOBS)

# After a long `make fuzz` (FUZZ_SECONDS=240, say): the inputs of its scratch corpora that reach
# new code join the seed corpora in fuzz/corpus/, so that CI's short runs start from them
# (FUZZ_TARGETS names which targets; every one by default).
FUZZ_TARGETS ?=
fuzz-keep:
	@./scripts/fuzz-keep build-sanitize $(FUZZ_TARGETS)

# What the fuzz targets reach: they are built with clang's source-based coverage and no
# sanitizer in build-fuzz-coverage/, each replays its seed corpus (and its folder of each of
# FUZZ_CORPORA, say build-sanitize/fuzz-corpus after a long `make fuzz`), and every file of
# fuzz/outside-input.txt gets one line: the functions reached of those the targets link.
FUZZ_CORPORA ?=
fuzz-coverage: setup
	@[ -f build-fuzz-coverage/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B build-fuzz-coverage -G Ninja \
	  -DMIRAVON_FUZZ_COVERAGE=ON -DMIRAVON_TESTS=OFF -DMIRAVON_OPTIMIZE=-O0 -DMIRAVON_DEBUG_INFO=-g0 $(CMAKE_FLAGS)
	cmake --build build-fuzz-coverage -j $(JOBS) --target miravon_fuzzers
	@./scripts/fuzz-coverage build-fuzz-coverage $(JOBS) $(FUZZ_CORPORA)

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

tidy: $(BUILD)/build.ninja
	git ls-files '*.cpp' | grep -v '^fuzz/' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf build build-sanitize build-thread build-bench build-fuzz build-fuzz-coverage
