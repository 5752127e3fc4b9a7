# Helpers shared by every folder: warnings, sanitizers, tests, benchmarks, fuzzers.

if(MIRAVON_SANITIZE)
  add_compile_options(-fsanitize=${MIRAVON_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${MIRAVON_SANITIZE})
  if(MIRAVON_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that ThreadSanitizer does not model std::atomic_thread_fence (the standard
    # library's shared_ptr uses it); the warning would stop every -Werror target.
    add_compile_options(-Wno-tsan)
  endif()
endif()
# Contracts checked in debug builds (TVN_DCHECK, common/platform/util/check.h): on in every
# build but the optimised ones made to measure and to ship.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(miravon_dcheck_default OFF)
else()
  set(miravon_dcheck_default ON)
endif()
option(MIRAVON_DCHECK "Check the contracts that TVN_DCHECK states" ${miravon_dcheck_default})
if(MIRAVON_DCHECK)
  add_compile_definitions(TVN_DCHECK_ON)
endif()

if(MIRAVON_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIRAVON_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  # Everything runs under AddressSanitizer and UndefinedBehaviorSanitizer; undefined behaviour
  # aborts like a crash, so a fuzzer stops on it and keeps the input. The libraries (and the
  # fuzz targets) also carry libFuzzer's coverage, see miravon_fuzz_coverage; only the fuzz
  # executables link libFuzzer's main. The tests link the same libraries, so one tree serves
  # the sanitized test run and the fuzz targets.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

if(MIRAVON_FUZZ_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MIRAVON_FUZZ_COVERAGE needs clang: configure with CC=clang CXX=clang++")
  endif()
  # The fuzz targets with clang's source-based coverage and no sanitizer, to replay their
  # corpora and count what they reach (scripts/fuzz-coverage); nothing here is fuzzed.
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()

# Coverage for libFuzzer where the build has the fuzz targets. Tests do not need it: left out of
# their own sources, they compile faster; the coverage callbacks of the libraries they link are
# the sanitizer runtime's no-ops there.
function(miravon_fuzz_coverage target)
  if(MIRAVON_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Optimisation and debug information: the build type's unless set here. The sanitizer and
# fuzz builds default to -O1 with line tables only: under AddressSanitizer and
# UndefinedBehaviorSanitizer, -O2 with full debug information costs twice the compile time
# and buys the test run nothing, while line tables still give reports their file:line.
set(MIRAVON_OPTIMIZE "" CACHE STRING "Optimisation of every target, e.g. -O1 (empty: the build type's)")
set(MIRAVON_DEBUG_INFO "" CACHE STRING "Debug information of every target: -g, -g1 or -g0 (empty: the build type's)")
set(miravon_optimize ${MIRAVON_OPTIMIZE})
set(miravon_debug_info ${MIRAVON_DEBUG_INFO})
if(MIRAVON_SANITIZE OR MIRAVON_FUZZ)
  if(NOT miravon_optimize)
    set(miravon_optimize -O1)
  endif()
  if(NOT miravon_debug_info)
    set(miravon_debug_info -g1)
  endif()
endif()
# Later options win, so these override the build type's -O2 -g.
add_compile_options(${miravon_optimize} ${miravon_debug_info})

# LLVM's linker where it is installed: it links a test executable in a quarter of the time
# GNU ld takes, most of all with debug information.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld MIRAVON_HAVE_LLD)
if(MIRAVON_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Our own code is held to warnings-as-errors; system headers are not.
function(miravon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
  # GCC 12 at -O3 warns about std::string copies that cannot overlap (its bug 105329).
  target_compile_options(${target} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>)
endfunction()

# The precompiled header of the standard library that every library compiles over
# (cmake/library_pch.h), in clang's trees, CI's among them: it takes half off a library source's
# compile time there, which goes mostly to parsing those headers. Made once, by the first
# library, with the libraries' options; all of them take -pthread, which the libraries of Cairo,
# Pango or GLib get from their pkg-config flags, since a precompiled header serves only sources
# compiled like it. GCC 12 does without: over a precompiled header it warns at -O2
# (-Warray-bounds) in std::string's inlined code, which it does not over the headers themselves.
function(miravon_library_pch target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_target_property(hot ${target} MIRAVON_HOT)
  if(hot AND MIRAVON_HOT_OPTIMIZE)
    # Compiled at another level than the shared header: a header of its own.
    target_compile_options(${target} PRIVATE -pthread)
    target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/library_pch.h)
    return()
  endif()
  if(NOT TARGET miravon_library_pch)
    add_library(miravon_library_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/library_pch.cpp)
    target_precompile_headers(miravon_library_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/library_pch.h)
    target_compile_options(miravon_library_pch PRIVATE -pthread)
    miravon_warnings(miravon_library_pch)
    miravon_fuzz_coverage(miravon_library_pch)
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM miravon_library_pch)
endfunction()

# The optimisation of the libraries marked HOT (the codec's: the encoder, the decoder, the
# pre-processing and their kernels), where it differs from every other target's. The
# sanitizer tree compiles everything else at -O0 for its build time, but spends most of its
# test run inside these few libraries, which run several times faster at -O1 under the
# sanitizers for a minute more of compiling.
set(MIRAVON_HOT_OPTIMIZE "" CACHE STRING "Optimisation of the HOT libraries, e.g. -O1 (empty: as every target)")

# miravon_library(<name> [HOT] SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library of one folder; sources include each other from the repository root.
# HOT: compiled with MIRAVON_HOT_OPTIMIZE where that is set.
function(miravon_library name)
  cmake_parse_arguments(ARG "HOT" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  if(ARG_HOT)
    set_target_properties(${name} PROPERTIES MIRAVON_HOT TRUE)
    if(MIRAVON_HOT_OPTIMIZE)
      target_compile_options(${name} PRIVATE ${MIRAVON_HOT_OPTIMIZE})
    endif()
  endif()
  miravon_warnings(${name})
  miravon_fuzz_coverage(${name})
  miravon_library_pch(${name})
endfunction()

# How every test executable compiles: the code under test comes from the libraries, built
# with the build's optimisation; the tests themselves are mostly GoogleTest macros, which
# compile three times faster without optimisation and run no slower for it. They all share
# one precompiled header of GoogleTest, GoogleMock and the standard library (made once, by
# miravon_test_pch in tests/, with the same options).
function(miravon_test_compile target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE -O0)
  miravon_warnings(${target})
  if(NOT target STREQUAL "miravon_test_pch")
    target_precompile_headers(${target} REUSE_FROM miravon_test_pch)
  endif()
endfunction()

# Test sources compile MIRAVON_UNITY_BATCH at a time, as one translation unit each: most of a
# test source's compile time goes to the headers of the code under test and to the templates and
# inline functions of GoogleTest and the standard library that it instantiates and emits, and a
# batch parses and emits those once. Each test file keeps its helpers in a namespace named after
# the file (`namespace krv_syntax_test {`), so that files of one batch cannot collide; a source
# that must be compiled on its own (one that defines a macro before its includes, say) is marked
# SKIP_UNITY_BUILD_INCLUSION in its folder's list. 0 or 1 compiles every source on its own.
set(MIRAVON_UNITY_BATCH 8 CACHE STRING "Test sources compiled together as one translation unit (0 or 1: each on its own)")
function(miravon_test_unity target)
  if(MIRAVON_UNITY_BATCH GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${MIRAVON_UNITY_BATCH})
  endif()
endfunction()

# miravon_test(<name> SOURCES ... DEPS ... [LABELS unit|integration|peer ...] [FIXTURES ...]
#              [RESOURCE_LOCK ...] [RUN_SERIAL])
# One GoogleTest executable per library target; each TEST becomes a CTest test. Tests that
# change a shared service's state (a fixture's sound server, say) name it in RESOURCE_LOCK,
# so that CTest never runs two of them at once.
function(miravon_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "" "SOURCES;DEPS;LABELS;FIXTURES;ENVIRONMENT;RESOURCE_LOCK" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  miravon_test_compile(${name})
  miravon_test_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_definitions(${name} PRIVATE
    MIRAVON_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MIRAVON_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Test discovery sets one label per executable; further labels (`threads`, say) go to
  # every test of the folder, the only other way CTest takes labels of discovered tests.
  set(folder_labels ${ARG_LABELS})
  list(POP_FRONT folder_labels label)
  if(folder_labels)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${folder_labels})
  endif()
  set(props LABELS ${label} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(ARG_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# miravon_peer_test(<name> COMMAND ... [DEPENDS targets] [FIXTURES ...])
# A check against an independent implementation (a script in tests/peers/).
function(miravon_peer_test name)
  cmake_parse_arguments(ARG "" "" "COMMAND;FIXTURES" ${ARGN})
  add_test(NAME peer.${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/peers)
  set_tests_properties(peer.${name} PROPERTIES LABELS peer SKIP_RETURN_CODE 77)
  if(ARG_FIXTURES)
    set_tests_properties(peer.${name} PROPERTIES FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
endfunction()

# miravon_service_fixture(<service>) — xvfb (96 dpi), xvfb144 (144 dpi), pulse, avahi or netns. The fixture's set-up test
# starts the service (tests/fixtures/service), its clean-up test stops it; tests name the
# fixture in FIXTURES and read the environment file the script writes. A service that cannot
# start here leaves a reason in that file and the tests that need it skip with that reason.
function(miravon_service_fixture service)
  # Once per build: tests of several folders share one service (if(TEST) sees only the
  # current folder's tests, and two start tests would fight over one state file).
  get_property(registered GLOBAL PROPERTY MIRAVON_FIXTURE_${service})
  if(registered)
    return()
  endif()
  set_property(GLOBAL PROPERTY MIRAVON_FIXTURE_${service} TRUE)
  set(script ${PROJECT_SOURCE_DIR}/tests/fixtures/service)
  set(state ${PROJECT_BINARY_DIR}/fixtures)
  add_test(NAME fixture.${service}.start COMMAND ${script} start ${service} ${state})
  add_test(NAME fixture.${service}.stop COMMAND ${script} stop ${service} ${state})
  set_tests_properties(fixture.${service}.start PROPERTIES FIXTURES_SETUP ${service} LABELS fixture)
  set_tests_properties(fixture.${service}.stop PROPERTIES FIXTURES_CLEANUP ${service} LABELS fixture)
endfunction()

# miravon_bench(<name> [DISPLAY] SOURCES ... DEPS ...) — DISPLAY: the program draws to an X
# display, and `make bench` starts it under Xvfb where there is none.
function(miravon_bench name)
  cmake_parse_arguments(ARG "DISPLAY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/bench/support/bench_main.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/bench)
  miravon_warnings(${name})
  # The shared header is compiled without -fopenmp, and GCC refuses it where _OPENMP is
  # defined: benchmarks beside OpenMP parse their headers themselves.
  if(TARGET miravon_bench_pch AND NOT "OpenMP::OpenMP_CXX" IN_LIST ARG_DEPS)
    target_precompile_headers(${name} REUSE_FROM miravon_bench_pch)
  endif()
  set_property(GLOBAL APPEND PROPERTY MIRAVON_BENCHES ${name})
  if(ARG_DISPLAY)
    set_property(GLOBAL APPEND PROPERTY MIRAVON_DISPLAY_BENCHES ${name})
  endif()
endfunction()

# miravon_fuzzer(<name> SOURCES ... DEPS ...) — a LLVMFuzzerTestOneInput source becomes a fuzz
# target; its seeds live in fuzz/corpus/<name>/.
function(miravon_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  miravon_warnings(${name})
  miravon_fuzz_coverage(${name})
  set_property(GLOBAL APPEND PROPERTY MIRAVON_FUZZERS ${name})
endfunction()

find_package(Threads REQUIRED)

# libyuv ships no pkg-config file: one imported target for every folder that links it.
find_library(MIRAVON_LIBYUV_LIBRARY yuv REQUIRED)
find_path(MIRAVON_LIBYUV_INCLUDE libyuv.h REQUIRED)
add_library(miravon_libyuv UNKNOWN IMPORTED)
set_target_properties(miravon_libyuv PROPERTIES IMPORTED_LOCATION ${MIRAVON_LIBYUV_LIBRARY}
                                                INTERFACE_INCLUDE_DIRECTORIES ${MIRAVON_LIBYUV_INCLUDE})
add_library(Miravon::libyuv ALIAS miravon_libyuv)
