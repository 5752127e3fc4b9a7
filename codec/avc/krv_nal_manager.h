// The parameter sets and slice headers a decoder has parsed so far. Each SPS, PPS and slice
// NAL unit goes through ParseNal, which makes its parser and keeps it as the record: at most
// one SPS and one PPS per id (the newest wins) and one slice header per slice of the
// current picture. A failed parameter set never replaces a record, and a failed slice
// clears all slice entries, so no entry points at a half-parsed header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/krv_slice_header.h"

namespace ns_avc {

class krvCNalManager {
public:
    explicit krvCNalManager(void* owner = nullptr) : owner_context(owner) {}
    virtual ~krvCNalManager();
    krvCNalManager(const krvCNalManager&) = delete;
    krvCNalManager& operator=(const krvCNalManager&) = delete;

    static std::unique_ptr<krvCNalManager> Create(void* owner, krv_result* code);

    // The unit after its header byte, which `header` parsed. Types other than slices (1, 5),
    // SPS (7) and PPS (8) are passed over with 0. A slice goes to entry `index`: the next
    // new one, or one to reuse; an index beyond the next clears the entries and fails with
    // 11.
    krv_result ParseNal(krvCDecBitstream* reader, const krvCNalHdrParser& header, int index);
    krv_result ParseSlice(krvCDecBitstream* reader, const krvCNalHdrParser& header, int index);

    krvCSpsParser* FindSps(int32_t id);
    krvCPpsParser* FindPps(int32_t id);
    // Puts `sps` in the list in place of the record with its id, noting which id it replaced
    // and whether the two differ.
    void ReplaceSps(std::unique_ptr<krvCSpsParser> sps);
    void RemovePps(int32_t id);  // the first record of the id
    void ClearSlices();

    const krvCSpsNal* GetFirstRecord();              // the SPS of slice entry 0, or null
    krvCSliceHdrParser* GetRecordPayload(int index);  // the header of slice entry index, or null
    int SliceCount() const { return static_cast<int>(slices_.size()); }

    void* owner_context;
    int32_t replaced_sps_id = 32;  // the id the last parsed SPS replaced; 32 none
    int32_t sps_changed = 0;       // whether that SPS differed from its replacement
    int32_t last_pps_id = 256;     // the last PPS parsed; 256 none yet

private:
    struct slice_entry {
        const krvCSpsNal* sps = nullptr;  // both borrowed from the lists
        const krvCPpsNal* pps = nullptr;
        std::unique_ptr<krvCSliceHdrParser> header;
    };

    krv_result ParseSps(krvCDecBitstream* reader, const krvCNalHdrParser& header);
    krv_result ParsePps(krvCDecBitstream* reader, const krvCNalHdrParser& header);

    std::vector<std::unique_ptr<krvCSpsParser>> sps_;
    std::vector<std::unique_ptr<krvCPpsParser>> pps_;
    std::vector<slice_entry> slices_;
};

}  // namespace ns_avc
