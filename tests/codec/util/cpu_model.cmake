# krv_cpu_model_test(<name> MODEL <qemu model> COMMAND <program> [args...])
# Runs a test program on an emulated processor (qemu's user-mode emulator), as the test
# "cpu.<name>": what the code detects and which kernels it picks can then be checked for
# processors other than this machine's. Skipped where qemu is not installed, and in the
# sanitizer build: the sanitizers' shadow memory under the emulator takes the machine's
# whole memory.
set(KRV_RUN_ON_CPU ${CMAKE_CURRENT_LIST_DIR}/run_on_cpu CACHE INTERNAL "")
function(krv_cpu_model_test name)
  cmake_parse_arguments(ARG "" "MODEL" "COMMAND" ${ARGN})
  add_test(NAME cpu.${name} COMMAND ${KRV_RUN_ON_CPU} ${ARG_MODEL} ${ARG_COMMAND})
  set_tests_properties(cpu.${name} PROPERTIES LABELS unit SKIP_RETURN_CODE 77)
  if(MIRAVON_SANITIZE)
    set_tests_properties(cpu.${name} PROPERTIES
      ENVIRONMENT "KRV_CPU_SKIP=the sanitizer build does not run under qemu")
  endif()
endfunction()
