/*
 * Walks the NAL units of one access unit up to the first SPS and turns what it finds into the
 * stream part of a decoder request. Init has to succeed before Parse does any work. Parsed values
 * collect in last_, which outlives the call, and Parse copies it over the request as its final
 * step while keeping the caller's own fields.
 */
#include "codec/avc/krv_lite_parse.h"

namespace ns_avc {

krv_result krvCLiteParse::Init() {
    Release();
    krv_result code = 0;
    // A step passes only if its object exists and its index is not the one set to fail; once ok is
    // false, the later Create calls are skipped.
    const auto made = [this](int index, bool ok) { return ok && index != fail_at_; };
    reader_ = std::make_unique<krvCDecBitstream>();
    bool ok = made(0, reader_ != nullptr);
    if (ok) header_ = krvCNalHdrParser::Create(context, &code);
    ok = made(1, ok && header_ && code == 0);
    if (ok) sps_ = krvCSpsParser::Create(context, krvCNalUnitHeader{}, &code);
    ok = made(2, ok && sps_ && code == 0);
    if (ok) assist_ = krvCVideoAssistInfoSEIParser::Create(&code);
    ok = made(3, ok && assist_ && code == 0);
    if (ok) roi_ = krvCPicRoiInfoSEIParser::Create(&code);
    ok = made(4, ok && roi_ && code == 0);
    // Cleared on success and failure alike, so a forced failure affects one Init only.
    fail_at_ = -1;
    if (!ok) {
        Release();
        // A code set by a parser's Create wins; 18 stands for a failure that left no code.
        return code != 0 ? code : KRV_ERROR(18);
    }
    return 0;
}

krv_result krvCLiteParse::Release() {
    reader_.reset();
    header_.reset();
    sps_.reset();
    assist_.reset();
    roi_.reset();
    return 0;
}

// The request is written only after every step has passed, so an error return leaves it untouched.
krv_result krvCLiteParse::Parse(const krvNalSlot* slots, int count, krvHwDecRequest* request) {
    if (count < 1 || slots == nullptr) return KRV_ERROR(67);
    if (!Ready()) return KRV_ERROR(11);
    // Dropped first so that a unit without this SEI does not report the mask of an earlier one.
    roi_->mask_info = nullptr;
    bool sps_found = false;
    krv_result sei_result = 0;
    for (int i = 0; i < count && !sps_found; ++i) {
        krvCDecBitstream::Range range{};
        slots[i].reader->GetRange(&range);
        reader_->Init(range);
        if (const krv_result rc = header_->Process(reader_.get()); rc != 0) return rc;
        if (header_->nal_unit_type == 6) {
            sei_result = krvParseCodecSei(reader_.get(), roi_.get(), assist_.get());
            if (sei_result != 0) return sei_result;
            last_.assistWord1 = assist_->assist_word[0];
            last_.assistWord2 = assist_->assist_word[1];
        } else if (header_->nal_unit_type == 7) {
            sps_found = true;  // the reader stays just after its header
        }
    }

    roi_->EndFrame();
    last_.roiRecord = roi_->regions;
    last_.roiData = roi_->mask_info;
    last_.assistValue[0] = assist_->assist_value[0];
    last_.assistValue[1] = assist_->assist_value[1];
    for (int i = 0; i < 4; ++i)
        last_.assistExtra[i] = assist_->assist_extra[i];

    if (sps_found) {
        sps_->CopyFrom(*header_);
        if (const krv_result rc = sps_->Process(reader_.get()); rc != 0) return rc;
        krvFrameSize coded;
        krvCropRect crop;
        sps_->GetFrameSize(&coded, &crop);
        last_.width = coded.width;
        last_.height = coded.height;
        last_.cropX = crop.x;
        last_.cropY = crop.y;
        last_.cropWidth = crop.width;
        last_.cropHeight = crop.height;
        last_.sarWidth = sps_->sar_width;
        last_.sarHeight = sps_->sar_height;
        last_.darWidth = sps_->dar_width;
        last_.darHeight = sps_->dar_height;
        last_.videoRange = static_cast<uint8_t>(sps_->video_range);
        // Width in the low 16 bits, height in the high 16: 1920x1088 gives 0x04400780.
        last_.packedSize = static_cast<uint32_t>(coded.width) | static_cast<uint32_t>(coded.height) << 16;
    }
    // The stream part only: the request part belongs to the wrapper.
    const uint32_t flags = request->flags;
    // Saved because the assignment of last_ below overwrites the whole struct.
    const uint32_t luid_low = request->adapterLuidLow;
    const int32_t luid_high = request->adapterLuidHigh;
    *request = last_;
    // Set on the request and not in last_, so it tells about this call alone.
    request->newSequence = sps_found ? 1 : 0;
    request->flags = flags;
    request->adapterLuidLow = luid_low;
    request->adapterLuidHigh = luid_high;
    return sei_result;
}

}  // namespace ns_avc
