// The one-byte NAL unit header, base of every H.264 syntax record the codec parses or
// writes (parameter sets, slice headers, the codec's SEI messages), and its parser.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;

class krvCDecBitstream;
class krvCEncBitstream;

// Error numbers of the syntax layer.
namespace krv_syntax_error {
inline constexpr uint32_t null_value = 65;
inline constexpr uint32_t not_ready = 11;
inline constexpr uint32_t no_memory = 17;
inline constexpr uint32_t no_object = 18;
inline constexpr uint32_t extension_refused = 128;
inline constexpr uint32_t missing_parameter_set = 129;
inline constexpr uint32_t forbidden_bit = 130;
inline constexpr uint32_t bad_ref_idc = 131;
inline constexpr uint32_t bad_unit_type = 132;
inline constexpr uint32_t unsupported_profile = 209;
inline constexpr uint32_t unsupported_feature = 210;
}  // namespace krv_syntax_error

class krvCNalUnitHeader {
public:
    krvCNalUnitHeader() = default;
    krvCNalUnitHeader(const krvCNalUnitHeader&) = default;
    krvCNalUnitHeader& operator=(const krvCNalUnitHeader&) = default;
    virtual ~krvCNalUnitHeader() = default;

    // A parser reads its unit from the reader, a writer writes it: 0 or an error code.
    // Each refuses the other direction with error 1.
    virtual krv_result Process(krvCDecBitstream* reader);
    virtual krv_result Process(krvCEncBitstream* writer);

    // The two coded fields; the forbidden bit and the auxiliary value become 0.
    krv_result Set(int32_t ref_idc, int32_t unit_type);
    // The four fields of another header.
    krv_result CopyFrom(const krvCNalUnitHeader& other);

    int32_t forbidden_zero_bit = 0;
    int32_t nal_ref_idc = 0;
    int32_t nal_unit_type = -1;  // none
    int32_t auxiliary = 0;       // travels with the header; never coded
};

// Parses the header byte. Mode 1 (strict) refuses SEI and access-unit delimiters with a
// non-zero nal_ref_idc; mode 2 (lenient) lets them and a Baseline or Main PPS's extension
// data pass.
class krvCNalHdrParser : public krvCNalUnitHeader {
public:
    static constexpr int kStrict = 1;
    static constexpr int kLenient = 2;

    explicit krvCNalHdrParser(void* owner = nullptr) : owner_context(owner) {}
    static std::unique_ptr<krvCNalHdrParser> Create(void* owner, krv_result* code);

    using krvCNalUnitHeader::Process;
    // 0; 130 forbidden bit set (nothing else changes); 131 a parameter set or IDR slice that
    // is not a reference, or an SEI or delimiter that is one (strict mode); 132 a type the
    // codec does not take (partitions, 0, 13, 15..31). Type and nal_ref_idc are stored
    // before those checks.
    krv_result Process(krvCDecBitstream* reader) override;

    void* owner_context;
    int32_t mode = kStrict;
};

// One NAL unit of an access unit as the decoder wrapper splits it: the header parser of its
// first byte and the reader over its RBSP.
struct krvNalSlot {
    krvCNalHdrParser* header;
    krvCDecBitstream* reader;
};

}  // namespace ns_avc
