// The writers of the syntax the parsers read: the NAL header byte, the SPS with its VUI, the
// PPS and the slice header, each written from its record into a krvCEncBitstream. They
// write the subset the codec decodes (progressive frames, I and P slices, no slice groups)
// and check no ranges: the owner fills the records with valid values. None writes
// rbsp_trailing_bits or marks the unit's end; the owner does.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_slice_header.h"
#include "codec/avc/krv_sps.h"

namespace ns_avc {

class krvCNalHdrWriter : public krvCNalUnitHeader {
public:
    krvCNalHdrWriter() = default;
    krvCNalHdrWriter(const krvCNalHdrWriter& other) = default;
    krvCNalHdrWriter& operator=(const krvCNalHdrWriter& other) = default;
    // Header fields 0, 0, −1, 0.
    static std::unique_ptr<krvCNalHdrWriter> Create(krv_result* code);

    using krvCNalUnitHeader::Process;
    // The header byte: 0, or 10 without a writer.
    krv_result Process(krvCEncBitstream* writer) override;
};

class krvCSpsWriter : public krvCSpsNal {
public:
    // SPS defaults with the template's four header fields.
    static std::unique_ptr<krvCSpsWriter> Create(const krvCNalUnitHeader& header, krv_result* code);

    // Every coded field of `other`; its scaling lists and its VUI record are shared, not
    // copied, and the derived aspect fields stay as they are.
    void CopyFrom(const krvCSpsNal& other);
    // The VUI record the VUI part reads (borrowed).
    void SetVui(krvVuiParameters* parameters) { vui = parameters; }
    // Sets the nine present flags of the VUI record to 0: 0, or 8 without a record.
    krv_result ClearVuiFlags();

    using krvCNalUnitHeader::Process;
    // The SPS after the header byte: 0; 65 no writer, or a VUI announced without a record;
    // 70 a scaling matrix (never written in an SPS); 1 an HRD flag set (written, then refused).
    krv_result Process(krvCEncBitstream* writer) override;

private:
    krv_result WriteVui(krvCEncBitstream* writer) const;
};

class krvCPpsWriter : public krvCPpsNal {
public:
    // PPS defaults with the template's four header fields and no SPS.
    static std::unique_ptr<krvCPpsWriter> Create(const krvCNalUnitHeader& header, krv_result* code);

    // The SPS whose chroma_format_idc decides the number of 8×8 lists (borrowed): 0, or 65
    // for null.
    krv_result SetSpsWriter(const krvCSpsNal* sps);

    using krvCNalUnitHeader::Process;
    // The PPS after the header byte; the High fields only with extension_present. 0; 65 no
    // writer, or 8×8 lists to write without an SPS.
    krv_result Process(krvCEncBitstream* writer) override;
    // One scaling list (stored order) as deltas along `scan`, each wrapped into −128..127 as
    // delta_scale must be; a zero entry ends the list. 0, or 65 without a writer.
    static krv_result WriteScalingList(krvCEncBitstream* writer, const uint8_t* list, int size, const uint8_t* scan);

private:
    const krvCSpsNal* sps_ = nullptr;
};

class krvCSliceHdrWriter : public krvCSliceNalHeader {
public:
    krvCSliceHdrWriter() { Set(3, 5); }
    krvCSliceHdrWriter(const krvCSliceHdrWriter& other) = default;
    krvCSliceHdrWriter& operator=(const krvCSliceHdrWriter& other) = default;
    // Slice defaults with nal_ref_idc 3 and nal_unit_type 5, no SPS or PPS.
    static std::unique_ptr<krvCSliceHdrWriter> Create(krv_result* code);

    // The parameter sets the header refers to (borrowed): 0, or 65 for null.
    krv_result SetSps(const krvCSpsNal* sps);
    krv_result SetPps(const krvCPpsNal* pps);
    const krvCSpsNal* Sps() const { return sps_; }
    const krvCPpsNal* Pps() const { return pps_; }

    using krvCNalUnitHeader::Process;
    // The slice header after the header byte: 0, or 65 without a writer or a parameter set.
    krv_result Process(krvCEncBitstream* writer) override;
    // Its three sub-structures on their own (for P slices, a reference picture): 0 or 65.
    krv_result WriteRefListModification(krvCEncBitstream* writer) const;
    krv_result WritePredWeightTable(krvCEncBitstream* writer) const;
    krv_result WriteDecRefPicMarking(krvCEncBitstream* writer) const;

private:
    const krvCSpsNal* sps_ = nullptr;
    const krvCPpsNal* pps_ = nullptr;
};

}  // namespace ns_avc
