// Just enough of an access unit to ask the hardware decoder pool for a core: the sequence's
// size and cropping from its SPS, whether a new sequence starts, and the codec's own SEI
// values. A unit without SPS reports the last sequence seen.
#pragma once

#include <memory>

#include "codec/avc/krv_hw_request.h"
#include "codec/avc/krv_sei.h"
#include "codec/avc/krv_sps.h"

namespace ns_avc {

class krvCLiteParse {
public:
    krvCLiteParse() = default;
    virtual ~krvCLiteParse() = default;
    // Releases, then makes the reader, the NAL-header and SPS parsers and the two SEI
    // parsers: 0, or 18 with none of them kept.
    virtual krv_result Init();
    virtual krv_result Release();  // 0

    // The units of one access unit: fills the request's stream part. 67 no unit; the code
    // of a header, SEI or SPS that fails.
    krv_result Parse(const krvNalSlot* slots, int count, krvHwDecRequest* request);

    bool Ready() const { return reader_ && header_ && sps_ && assist_ && roi_; }
    const krvCPicRoiInfoSEIParser* Roi() const { return roi_.get(); }
    // Test hook: the creation with this index (0..4) fails in the next Init.
    void FailCreationForTest(int index) { fail_at_ = index; }

    void* context = nullptr;

private:
    std::unique_ptr<krvCDecBitstream> reader_;
    std::unique_ptr<krvCNalHdrParser> header_;
    std::unique_ptr<krvCSpsParser> sps_;
    krvHwDecRequest last_ = {};
    std::unique_ptr<krvCVideoAssistInfoSEIParser> assist_;
    std::unique_ptr<krvCPicRoiInfoSEIParser> roi_;
    int fail_at_ = -1;
};

}  // namespace ns_avc
