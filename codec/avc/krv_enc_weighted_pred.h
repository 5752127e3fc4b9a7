// The encoder's weighted-prediction decision for global brightness changes (fades): once
// per P picture it compares the source luma sums of the current and the reference frame,
// and when the ratio is not one it fills the slice header's prediction weight table with
// one luma weight (in 1/32 units) and builds a brightness-scaled copy of the reference
// luma for the motion search. The core measures the picture against both references and
// keeps weighting only when the scaled one predicts clearly better (IsWorthWeighting).
//
// The luma weight flag of the table follows the layer's "WP" switch, while whether weighting
// is analysed at all follows its weighted-prediction mode. The slices key everything on
// luma_weight_l0_flag, so a layer with the mode on and the switch off codes an unweighted
// but consistent stream.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_weighted_predict.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

inline constexpr krv_result kEncWpAllocFailed = 0xffabffef;

// The layer's weighted-prediction mode (1: analyse every P picture), and its "WP" switch
// (the luma weight flag written into the table) through `wp_switch`.
int32_t krvGetLayerWpSettings(const krvLayerEncodeConfig& settings, int32_t* wp_switch);

// Word positions in the slice header's pred_weight_table for list 0 (krvPredWeightTable),
// which the analysis fills as 130 words.
struct krvPredWeightWords {
    static constexpr int kLumaDenom = 0, kChromaDenom = 1, kLumaFlag = 2, kLumaWeight = 18, kLumaOffset = 34,
                         kChromaFlag = 50, kChromaWeightCb = 66, kChromaWeightCr = 82, kChromaOffsetCb = 98,
                         kChromaOffsetCr = 114, kWords = 130;
};

// What the encoder is told of a direct-bitstream input: the frame entry (with the frame's
// weighting flag) and a marker that, once set, stops the flag's use.
struct krvDirectInputWeighting {
    const krvDirectInputFrame* frame_entry = nullptr;
    uint16_t one_time_marker = 0;
};

class krvCEncWeightedPred : public krvCWeightedPredict, public ns_util::krv_aligned_object {
public:
    // Null when the object cannot be made.
    static std::unique_ptr<krvCEncWeightedPred> Create(uintptr_t owner, uint32_t cpu_flags);
    krvCEncWeightedPred(uintptr_t owner, uint32_t cpu_flags);
    ~krvCEncWeightedPred() override;

    // The weighted reference of a width x height layer, in mode 1 only: 0 or kEncWpAllocFailed
    // (nothing kept).
    virtual krv_result Alloc(const krvLayerEncodeConfig& settings, const int* width, const int* height);
    virtual krv_result Free();

    // Decides weighting for `current` against the previous source `reference` (whose
    // per-picture record's first word holds its luma sum; this picture's sum is stored the
    // same way) and, when on, scales `reconstructed` into the weighted reference.
    // `background_percentage` is background detection's share of this picture. 0 or the
    // error of Alloc.
    krv_result Analyse(const krvLayerEncodeConfig& settings, int32_t* table, const krvCYuvPicture* current,
                       const krvCYuvPicture* reference, const krvCYuvPicture* reconstructed, int32_t status,
                       int background_percentage);
    // Drops the weighting of the last analysis: denominators and flags of entry 0 cleared.
    void Reset();

    static bool IsWorthWeighting(uint32_t unweighted, uint32_t weighted) {
        return uint32_t(weighted * 32u) < uint32_t(unweighted * 30u);
    }
    static bool IsNonDefaultWeight(int64_t weight) { return weight != 32; }

    void SetDirectInput(const krvDirectInputWeighting* input) { direct_input_ = input; }
    bool weighting_on() const { return on_ != 0; }
    krvCYuvPicture* weighted_reference() const { return weighted_.get(); }
    int mode() const { return mode_; }

private:
    uintptr_t owner_;
    int32_t* table_ = nullptr;  // the core's
    std::unique_ptr<krvCYuvPicture> weighted_;
    uint8_t* buffer_ = nullptr;
    int on_ = 0;
    int width_ = 0;
    int height_ = 0;
    int mode_ = 0;
    uint8_t reference_index_ = 0;
    const krvDirectInputWeighting* direct_input_ = nullptr;
};

}  // namespace ns_avc
