# What the GPU layer's tests run on besides PoCL: the test OpenCL run time (fake_opencl.cpp)
# as a shared object exporting the 39 entry points, two variants that each lack one (the
# first and the last of the table), and a test program compiled to SPIR as the library's are.
function(krv_fake_opencl target file)
  add_library(${target} MODULE fake_opencl.cpp)
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${KRV_OPENCL_INCLUDE})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${file} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/opencl)
  miravon_warnings(${target})
  add_dependencies(krv_vpp_tests ${target})
endfunction()
krv_fake_opencl(krv_fake_opencl fake_opencl)
krv_fake_opencl(krv_fake_opencl_no_link fake_opencl_no_link FAKE_CL_WITHOUT_LINK)
krv_fake_opencl(krv_fake_opencl_no_build fake_opencl_no_build FAKE_CL_WITHOUT_BUILD)

set(rhq_test_program ${CMAKE_CURRENT_BINARY_DIR}/opencl/rhq_test_kernels.spir64.bc)
add_custom_command(
  OUTPUT ${rhq_test_program}
  COMMAND ${KRV_OPENCL_CLANG} -cc1 -triple spir64-unknown-unknown -cl-std=CL1.2 -finclude-default-header
          -emit-llvm-bc ${CMAKE_CURRENT_SOURCE_DIR}/opencl/rhq_test_kernels.cl -o ${rhq_test_program}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/opencl/rhq_test_kernels.cl
  COMMENT "Compiling the GPU layer's test program")
add_custom_target(krv_rhq_test_program DEPENDS ${rhq_test_program})
add_dependencies(krv_vpp_tests krv_rhq_test_program)
target_compile_definitions(krv_vpp_tests PRIVATE MIRAVON_FAKE_OPENCL_DIR="${CMAKE_CURRENT_BINARY_DIR}/opencl"
  RHQ_TEST_PROGRAM="${rhq_test_program}")

# Under ThreadSanitizer, the platform's ready flag read while its worker sets it up (on the
# test run time: PoCL's own threads are not instrumented).
if(MIRAVON_SANITIZE MATCHES "thread")
  add_test(NAME krv_vpp_tests.rhq_platform_threads
    COMMAND krv_vpp_tests --gtest_filter=rhq_platform.the_ready_flag_publishes_the_whole_set_up*)
  set_tests_properties(krv_vpp_tests.rhq_platform_threads PROPERTIES LABELS "unit;threads")
endif()
