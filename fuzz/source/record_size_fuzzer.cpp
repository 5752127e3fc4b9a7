// The level-capped encode sizes over arbitrary far-end capabilities: the helper interface's
// four size functions and both record encoders fed the same H.241 words, candidates and
// source size. Nothing may crash or divide by zero, and no size may exceed 1920 x 1088.
//
// Input: flags byte, rate byte (bit 0 low, bit 1 high, bit 2 fit to source, bit 3 1080),
// source width and height (16 bits each), the seven capability words (32 bits each), a
// candidate count byte, then up to 16 candidates of two 32-bit words; the rest are H.241
// parameters of a type byte and a 32-bit value each.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "source/content.h"
#include "source/record_encoders.h"
#include "source/record_size.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint32_t Bytes(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= static_cast<uint32_t>(at < size ? data[at++] : 0) << (8 * i);
        return v;
    }
    bool More() const { return at < size; }
};

void Check(uint32_t width, uint32_t height) {
    if (width > 1920 || height > 1088) __builtin_trap();
}

// The screen's rate is at least 1 fps; the camera's follows its controller and the far
// end's frame-rate cap.
void CheckRecord(const Corvane::krvEncodeParam* p, bool screen) {
    if (p == nullptr) return;
    if (p->nSpatialLayerNum != 1) __builtin_trap();
    const Corvane::krvEncodeLayerParam& l = p->pSpatialLayer[0];
    if (l.nWidth < 0 || l.nHeight < 0) __builtin_trap();
    Check(static_cast<uint32_t>(l.nWidth), static_cast<uint32_t>(l.nHeight));
    if ((screen && !(l.nFrameRate >= 1.0f)) || l.nBitrate < 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    const uint32_t flags = in.Bytes(1) & 7;
    const uint32_t rates = in.Bytes(1);
    const bool low = (rates & 1) != 0, high = (rates & 2) != 0, fit = (rates & 4) != 0, hd = (rates & 8) != 0;
    const uint32_t sourceWidth = in.Bytes(2), sourceHeight = in.Bytes(2);
    uint32_t words[7];
    for (uint32_t& w : words)
        w = in.Bytes(4);
    Corvane::H241Capability cap;
    std::memcpy(&cap, words, sizeof cap);
    std::vector<Corvane::TvnSignedSize> candidates(in.Bytes(1) % 17);
    for (Corvane::TvnSignedSize& c : candidates) {
        c.width = static_cast<int32_t>(in.Bytes(4));
        c.height = static_cast<int32_t>(in.Bytes(4));
    }
    const Corvane::TvnSignedSize* list = candidates.empty() ? nullptr : candidates.data();
    const auto count = static_cast<uint32_t>(candidates.size());

    Corvane::GHelper* helper = Corvane::GetContent(0)->GetHelper();
    uint32_t lw = 0, lh = 0, ew = 0, eh = 0;
    helper->CalcVideoRecordSize(&cap, list, count, 0, flags, hd, 0, 0, &lw, &lh, &ew, &eh);
    Check(lw, lh);
    Check(ew, eh);
    helper->CalcShareRecordSize(&cap, list, count, low, flags, 0, fit, high, sourceWidth, sourceHeight, &lw,
                                &lh, &ew, &eh);
    Check(lw, lh);
    Check(ew, eh);
    Corvane::EncodeFormatRecord record;
    helper->CalcVideoRecordParams(words[0], cap.level, 0, cap.customMaxMbps, 0, cap.customMaxFs,
                                  cap.customMaxDpb, 0, 1100, list, count, 0, flags, hd, &record);
    if (record.levelRow > 15 || record.widthMbs < 40 || record.heightMbs < 23 || record.widthMbs > 120 ||
        record.heightMbs > 68)
        __builtin_trap();
    helper->CalcShareRecordParams(words[0], cap.level, 0, cap.customMaxMbps, 0, cap.customMaxFs,
                                  cap.customMaxDpb, 0, 1100, list, count, low, 0, high, flags, &record);
    if (record.levelRow > 15 || record.widthMbs > 120 || record.heightMbs > 68) __builtin_trap();

    // Both encoders with the capability as H.241 parameters, then whatever follows.
    uint32_t now = 1000;
    Corvane::CameraRecordEncoder camera([&now] { return now; });
    Corvane::ScreenRecordEncoder screen([&now] { return now; });
    if (!camera.Init(0) || !screen.Init(0)) return 0;
    camera.SetAllow1080(hd);
    screen.SetLowRate(low);
    screen.SetHighRate(high);
    screen.SetFitToSource(fit);
    for (auto* e : {static_cast<Corvane::RecordEncoderBase*>(&camera),
                    static_cast<Corvane::RecordEncoderBase*>(&screen)}) {
        e->SetSizeFlags(flags);
        e->SetCandidates(list, count);
        const uint32_t profile = words[0] != 0 ? words[0] : 0x40;
        e->SetH241Param(Corvane::kH241Profile, &profile);
        e->SetH241Param(Corvane::kH241Level, &cap.level);
        e->SetH241Param(Corvane::kH241CustomMaxMbps, &cap.customMaxMbps);
        e->SetH241Param(Corvane::kH241CustomMaxFs, &cap.customMaxFs);
        e->SetH241Param(Corvane::kH241CustomMaxDpb, &cap.customMaxDpb);
    }
    camera.SetCaptureSize(sourceWidth, sourceHeight, 30);
    camera.SetFrameRate(30);
    screen.SetCaptureSize(sourceWidth, sourceHeight, 30);
    Corvane::krvEncodeParam* out = nullptr;
    camera.GetEncodeParams(&out);
    CheckRecord(out, false);
    screen.GetEncodeParams(&out);
    CheckRecord(out, true);
    while (in.More()) {
        const uint32_t type = in.Bytes(1);
        const uint32_t value = in.Bytes(4);
        camera.SetH241Param(type % 14, &value);
        screen.SetH241Param(type % 14, &value);
        screen.OnDelivery(value & 0xFF, (value >> 8) & 0xFF);
        now += 600;
        camera.GetEncodeParams(&out);
        CheckRecord(out, false);
        screen.GetEncodeParams(&out);
        CheckRecord(out, true);
    }
    return 0;
}
