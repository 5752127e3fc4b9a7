/*
 * Routes NAL units to their parsers and keeps the results in three lists that depend on each
 * other: slice entries point at PPS and SPS records, and PPS records point at SPS records.
 * Parameter sets have to arrive before the slices that name them. Because those pointers do not
 * own their targets, replacing or removing a set also walks the records that used it and rebinds
 * them.
 */
#include "codec/avc/krv_nal_manager.h"

#include <algorithm>

namespace ns_avc {

namespace err = krv_syntax_error;

krvCNalManager::~krvCNalManager() {
    ClearSlices();  // the entries borrow the parameter sets
}

std::unique_ptr<krvCNalManager> krvCNalManager::Create(void* owner, krv_result* code) {
    *code = 0;
    return std::make_unique<krvCNalManager>(owner);
}

krv_result krvCNalManager::ParseNal(krvCDecBitstream* reader, const krvCNalHdrParser& header, int index) {
    switch (header.nal_unit_type) {
    case 1:
    case 5:
        return ParseSlice(reader, header, index);
    case 7:
        return ParseSps(reader, header);
    case 8:
        return ParsePps(reader, header);
    default:
        return 0;
    }
}

krv_result krvCNalManager::ParseSlice(krvCDecBitstream* reader, const krvCNalHdrParser& header, int index) {
    const int count = SliceCount();
    // With two entries present, index 0 or 1 parses over an existing header, 2 appends a new one,
    // and 3 or a negative index drops them all.
    if (index < 0 || index > count) {
        ClearSlices();
        return KRV_ERROR(err::not_ready);
    }
    if (index == count) {
        krv_result code = 0;
        auto parser = krvCSliceHdrParser::Create(this, owner_context, &code);
        if (!parser) return KRV_ERROR(err::no_object);
        slices_.push_back({nullptr, nullptr, std::move(parser)});
    }
    slice_entry& entry = slices_[static_cast<size_t>(index)];
    // The reader already stands past the header byte, so the type and nal_ref_idc have to be
    // copied in before Process runs.
    entry.header->CopyFrom(header);
    const krv_result rc = entry.header->Process(reader);
    if (rc != 0) {
        ClearSlices();
        return rc;
    }
    // The PPS is used without a null test: a Process that returned 0 has to mean that the PPS it
    // names is in the list.
    entry.pps = FindPps(entry.header->pic_parameter_set_id);
    entry.sps = FindSps(entry.pps->seq_parameter_set_id);
    return 0;
}

krv_result krvCNalManager::ParseSps(krvCDecBitstream* reader, const krvCNalHdrParser& header) {
    krv_result code = 0;
    auto sps = krvCSpsParser::Create(owner_context, header, &code);
    if (!sps) return KRV_ERROR(err::no_object);
    if (const krv_result rc = sps->Process(reader); rc != 0) return rc;
    ReplaceSps(std::move(sps));
    return 0;
}

void krvCNalManager::ReplaceSps(std::unique_ptr<krvCSpsParser> sps) {
    // sps_changed keeps its earlier value when no record is replaced, so it describes this SPS
    // only if replaced_sps_id ends up other than 32.
    replaced_sps_id = 32;
    std::unique_ptr<krvCSpsParser> gone;
    const auto old = std::find_if(sps_.begin(), sps_.end(), [&](const auto& s) {
        return s->seq_parameter_set_id == sps->seq_parameter_set_id;
    });
    if (old != sps_.end()) {
        replaced_sps_id = sps->seq_parameter_set_id;
        sps_changed = (*old)->Differs(*sps);
        // The old record lives on in `gone` until the function returns, because PPS and slice
        // records still hold its address while they are rebound. The new record is listed before
        // that, since the rebinding calls take no argument and have to find it themselves.
        gone = std::move(*old);
        sps_.erase(old);
    }
    sps_.push_back(std::move(sps));
    if (!gone) return;
    // Nothing may keep pointing at the record that goes: those that named it take the new one.
    for (auto& pps : pps_)
        if (pps->Sps() == gone.get()) pps->RebindSps();
    for (auto& entry : slices_) {
        if (entry.sps != gone.get()) continue;
        entry.header->RebindParameterSets();
        entry.pps = entry.header->Pps();
        entry.sps = entry.header->Sps();
    }
}

krv_result krvCNalManager::ParsePps(krvCDecBitstream* reader, const krvCNalHdrParser& header) {
    krv_result code = 0;
    auto pps = krvCPpsParser::Create(owner_context, this, header, &code);
    if (!pps) return KRV_ERROR(err::no_object);
    pps->mode = header.mode;
    if (const krv_result rc = pps->Process(reader); rc != 0) return rc;
    last_pps_id = pps->pic_parameter_set_id;
    pps_.push_back(std::move(pps));
    // FindPps returns the first match, so a result other than the record just appended is an older
    // one of the same id. The list held at most one per id before, so a single removal restores
    // that rule.
    if (FindPps(last_pps_id) != pps_.back().get())
        RemovePps(last_pps_id);  // the older record of the id, which comes first
    return 0;
}

krvCSpsParser* krvCNalManager::FindSps(int32_t id) {
    for (const auto& sps : sps_)
        if (sps->seq_parameter_set_id == id) return sps.get();
    return nullptr;
}

krvCPpsParser* krvCNalManager::FindPps(int32_t id) {
    for (const auto& pps : pps_)
        if (pps->pic_parameter_set_id == id) return pps.get();
    return nullptr;
}

void krvCNalManager::RemovePps(int32_t id) {
    const auto old = std::find_if(pps_.begin(), pps_.end(), [&](const auto& p) { return p->pic_parameter_set_id == id; });
    if (old == pps_.end()) return;
    // After the erase this is only an address to compare the entries with and must not be
    // dereferenced.
    const krvCPpsNal* gone = old->get();
    pps_.erase(old);
    for (auto& entry : slices_) {
        if (entry.pps != gone) continue;
        entry.header->RebindParameterSets();  // to a newer record of the id, if there is one
        entry.pps = entry.header->Pps();
        entry.sps = entry.header->Sps();
    }
}

void krvCNalManager::ClearSlices() {
    slices_.clear();
}

const krvCSpsNal* krvCNalManager::GetFirstRecord() {
    return slices_.empty() ? nullptr : slices_.front().sps;
}

krvCSliceHdrParser* krvCNalManager::GetRecordPayload(int index) {
    if (index < 0 || index >= SliceCount()) return nullptr;
    return slices_[static_cast<size_t>(index)].header.get();
}

}  // namespace ns_avc
