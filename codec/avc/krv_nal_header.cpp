/*
 * Turns the byte in front of a NAL unit into fields and decides whether the codec takes the unit.
 * The base record only sets and copies those fields and answers both directions of Process with an
 * error, so a derived class has to override the direction it supports. The parser overrides
 * reading and judges the type and the reference value together.
 */
#include "codec/avc/krv_nal_header.h"

#include "codec/avc/krv_dec_bitstream.h"

namespace ns_avc {

krv_result krvCNalUnitHeader::Process(krvCDecBitstream*) {
    return KRV_ERROR(1);
}

krv_result krvCNalUnitHeader::Process(krvCEncBitstream*) {
    return KRV_ERROR(1);
}

krv_result krvCNalUnitHeader::Set(int32_t ref_idc, int32_t unit_type) {
    forbidden_zero_bit = 0;
    nal_ref_idc = ref_idc;
    nal_unit_type = unit_type;
    auxiliary = 0;
    return 0;
}

krv_result krvCNalUnitHeader::CopyFrom(const krvCNalUnitHeader& other) {
    forbidden_zero_bit = other.forbidden_zero_bit;
    nal_ref_idc = other.nal_ref_idc;
    nal_unit_type = other.nal_unit_type;
    auxiliary = other.auxiliary;
    return 0;
}

std::unique_ptr<krvCNalHdrParser> krvCNalHdrParser::Create(void* owner, krv_result* code) {
    *code = 0;
    return std::make_unique<krvCNalHdrParser>(owner);
}

krv_result krvCNalHdrParser::Process(krvCDecBitstream* reader) {
    if (reader == nullptr) return KRV_ERROR(krv_syntax_error::null_value);
    const uint32_t byte = reader->ReadBits(8);
    forbidden_zero_bit = static_cast<int32_t>(byte >> 7);
    if (forbidden_zero_bit) return KRV_ERROR(krv_syntax_error::forbidden_bit);
    // For example 0x67 is 0110 0111 in binary: the top bit is clear, nal_ref_idc is 3 and the type
    // is 7, an SPS.
    nal_unit_type = static_cast<int32_t>(byte & 31);
    nal_ref_idc = static_cast<int32_t>(byte >> 5 & 3);
    switch (nal_unit_type) {
    case 5:
    case 7:
    case 8:
        if (nal_ref_idc == 0) return KRV_ERROR(krv_syntax_error::bad_ref_idc);
        return 0;
    case 6:
    case 9:
        if (mode == kStrict && nal_ref_idc != 0) return KRV_ERROR(krv_syntax_error::bad_ref_idc);
        return 0;
    case 1:
    case 10:
    case 11:
    case 12:
    case 14:
        return 0;
    default:  // data partitions, unspecified and reserved types
        return KRV_ERROR(krv_syntax_error::bad_unit_type);
    }
}

}  // namespace ns_avc
