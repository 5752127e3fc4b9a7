// An encode configuration with exactly what the hardware encoders read of one, until the
// encoder's own configuration exists.
#pragma once

#include <array>

#include "codec/avc/krv_hw_encoder.h"

namespace miravon::test {

// Answers the hardware encoder core's questions from plain public fields, so a test sets a field
// and the next call sees it. Nothing is checked or derived, which means tests must keep related
// values consistent themselves. Information flows back only through SetHwSliceCount.
struct hw_enc_test_config final : ns_avc::krvIHwEncConfig {
    std::array<int, ns_avc::kHwEncLayers> layerModes{};
    int modeWord = 0;
    int companionFlag = 0;
    int cabacOff = 0;
    int rateControl = 1;
    int qp = 26;
    uint32_t targetBitrate = 1000000;
    float frameRate = 30.0f;
    int temporalLayers = 1;
    int profileIdc = 100;
    int width = 320;
    int height = 240;
    int sliceCount = 0;  // written back by the core
    // Plain pointers that this struct neither creates nor frees; whoever stores a core here keeps
    // it alive.
    std::array<ns_avc::krvCHwEncoderCore*, ns_avc::kHwEncLayers> cores{};

    // The index is not checked: layer must lie between 0 and kHwEncLayers - 1, and a negative one
    // turns into a huge index.
    int HwLayerMode(int layer) const override { return layerModes[static_cast<size_t>(layer)]; }
    int ModeWord() const override { return modeWord; }
    int CompanionFlag() const override { return companionFlag; }
    int CabacOff() const override { return cabacOff; }
    int RateControlOn() const override { return rateControl; }
    int Qp() const override { return qp; }
    uint32_t TargetBitrate() const override { return targetBitrate; }
    float FrameRate() const override { return frameRate; }
    int TemporalLayers() const override { return temporalLayers; }
    int ProfileIdc() const override { return profileIdc; }
    int PictureWidth() const override { return width; }
    int PictureHeight() const override { return height; }
    void SetHwSliceCount(int count) override { sliceCount = count; }
};

}  // namespace miravon::test
