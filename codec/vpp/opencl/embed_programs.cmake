# Writes OUTPUT: a C++ source holding the SPIR bitcode of the GPU programs (BITCODE_DIR/
# rhq_<program>.<triple>.bc) as byte arrays, one set per device address width, returned by
# ns_rhq::rhq_embedded_programs(is64).
set(programs background convert_420 convert_422 convert_rgb)
set(body "// Generated from codec/vpp/opencl by the build: do not edit.\n#include \"codec/vpp/rhq_program.h\"\n\nnamespace ns_rhq {\nnamespace {\n")
foreach(triple IN ITEMS spir64 spir)
  foreach(program IN LISTS programs)
    file(READ ${BITCODE_DIR}/rhq_${program}.${triple}.bc hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND body "alignas(16) constexpr uint8_t k_${program}_${triple}[] = {${bytes}};\n")
  endforeach()
  string(APPEND body "constexpr rhqProgramSet kSet_${triple} = {\n"
    "    {k_background_${triple}, sizeof(k_background_${triple})},\n"
    "    {{k_convert_420_${triple}, sizeof(k_convert_420_${triple})},\n"
    "     {k_convert_422_${triple}, sizeof(k_convert_422_${triple})},\n"
    "     {k_convert_rgb_${triple}, sizeof(k_convert_rgb_${triple})}}};\n")
endforeach()
string(APPEND body "}  // namespace\n\nconst rhqProgramSet& rhq_embedded_programs(bool is64) {\n    return is64 ? kSet_spir64 : kSet_spir;\n}\n\n}  // namespace ns_rhq\n")
file(WRITE ${OUTPUT}.tmp "${body}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
