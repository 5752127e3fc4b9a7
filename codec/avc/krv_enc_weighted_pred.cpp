/*
 * Decides for a picture whether a global brightness change calls for weighted prediction. Alloc
 * makes a padded luma buffer with a picture laid over it. Analyse compares the current luma sum
 * with the one in the reference's record, fills the weight table and scales the reconstruction
 * into that buffer. A reference is usable only once its own sum has been stored, and Reset works
 * on the table and entry that the last Analyse left behind.
 */
#include "codec/avc/krv_enc_weighted_pred.h"

#include <new>

#include "codec/util/krv_memory.h"

namespace ns_avc {

namespace {

constexpr int kBufferTag = 246;
constexpr int kBorder = 32;

// The first word of a picture's per-picture record: its source luma sum.
uint32_t* luma_sum_word(const krvCYuvPicture* picture) {
    return picture ? static_cast<uint32_t*>(picture->picture_record) : nullptr;
}

}  // namespace

int32_t krvGetLayerWpSettings(const krvLayerEncodeConfig& settings, int32_t* wp_switch) {
    *wp_switch = settings.wp;
    return settings.wp_mode;
}

std::unique_ptr<krvCEncWeightedPred> krvCEncWeightedPred::Create(uintptr_t owner, uint32_t cpu_flags) {
    return ns_util::krv_make_unique<krvCEncWeightedPred>(owner, cpu_flags);
}

krvCEncWeightedPred::krvCEncWeightedPred(uintptr_t owner, uint32_t cpu_flags)
    : krvCWeightedPredict(cpu_flags), owner_(owner) {}

krvCEncWeightedPred::~krvCEncWeightedPred() {
    Free();
}

// Starts by freeing the old buffer, so it can be called again for another size or mode. The size
// is kept even when the mode is not 1, because Analyse passes it back in when the mode changes.
krv_result krvCEncWeightedPred::Alloc(const krvLayerEncodeConfig& settings, const int* width, const int* height) {
    Free();
    mode_ = settings.wp_mode;
    width_ = *width;
    height_ = *height;
    if (mode_ != 1) return 0;
    // The padded layout of the codec's pictures: a 32-sample border on every side.
    const int stride = (width_ + 95) & ~31;
    // Adding 95 and clearing the low five bits makes room for both borders and rounds up to 32:
    // 1080 gives 1152 rows, a width of 1920 gives a stride of 1984.
    const int rows = (height_ + 95) & ~31;
    buffer_ = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size_t(stride) * size_t(rows), owner_, kBufferTag));
    weighted_ = buffer_ ? krvCYuvPicture::Create(width_, height_) : nullptr;
    if (!weighted_) {
        Free();
        return kEncWpAllocFailed;
    }
    ns_util::krvPicture record{};
    record.plane[0] = buffer_ + ptrdiff_t(kBorder) * stride + kBorder;
    record.stride[0] = stride;
    record.plane_size[0] = stride * rows;
    record.width = record.region_width = width_;
    record.height = record.region_height = height_;
    record.bit_depth = 8;
    record.format = ns_util::VIDEOFMT_I420;
    weighted_->SetFromPicture(record);
    weighted_->SetExternal();
    return 0;
}

krv_result krvCEncWeightedPred::Free() {
    // The picture's luma plane points into buffer_, so the picture goes first.
    weighted_.reset();
    ns_util::krv_aligned_free(buffer_);
    buffer_ = nullptr;
    return 0;
}

krv_result krvCEncWeightedPred::Analyse(const krvLayerEncodeConfig& settings, int32_t* table,
                                        const krvCYuvPicture* current, const krvCYuvPicture* reference,
                                        const krvCYuvPicture* reconstructed, int32_t /*status*/,
                                        int background_percentage) {
    using t = krvPredWeightWords;
    if (settings.wp_mode != mode_) {
        if (const krv_result rc = Alloc(settings, &width_, &height_); rc != 0) return rc;
    }
    table_ = table;
    reference_index_ = 0;
    on_ = 0;
    table[t::kLumaDenom] = table[t::kChromaDenom] = 0;
    table[t::kLumaFlag + reference_index_] = table[t::kChromaFlag + reference_index_] = 0;
    if (mode_ != 1) return 0;

    const uint32_t* reference_sum = luma_sum_word(reference);
    const uint64_t s_ref = reference_sum ? *reference_sum : 0;
    const uint32_t s_cur = SumPixels(current->y(), current->luma_stride(), current->width(), current->height());
    // Stored before the early returns below, so a later picture can compare against this one even
    // when it is not weighted.
    if (uint32_t* word = luma_sum_word(current)) *word = s_cur;
    // Much of the picture unchanged is no fade.
    if (background_percentage > 5 || s_ref == 0 || s_cur == 0) return 0;
    // The ratio in 1/32 units, rounded to nearest: sums of 900 and 1000 give (57600 + 1000) / 2000
    // = 29. Above 127 it would not fit the signed eight-bit value written to the table.
    const uint64_t w = (64 * uint64_t(s_cur) + s_ref) / (2 * s_ref);
    if (w > 127) return 0;

    const krvDirectInputWeighting* input = direct_input_;
    // With the marker at 0 the input frame's own flag decides, even if w is 32; otherwise a ratio
    // that rounds to one leaves weighting off.
    if (input && input->one_time_marker == 0 && input->frame_entry)
        on_ = input->frame_entry->weighting != 0;
    else
        on_ = IsNonDefaultWeight(int64_t(w));
    if (!on_) return 0;

    const int r = reference_index_;
    // A denominator of 5 makes 32 the weight of one, so chroma at weight 32 and offset 0 stays
    // unchanged.
    table[t::kLumaDenom] = 5;
    table[t::kChromaDenom] = 5;
    table[t::kLumaFlag + r] = settings.wp == 1 ? 1 : 0;
    table[t::kLumaWeight + r] = int8_t(w);
    table[t::kLumaOffset + r] = 0;
    table[t::kChromaFlag + r] = 0;
    table[t::kChromaWeightCb + r] = table[t::kChromaWeightCr + r] = 32;
    table[t::kChromaOffsetCb + r] = table[t::kChromaOffsetCr + r] = 0;

    // Both planes are read and written with the weighted picture's stride.
    const int stride = weighted_->luma_stride();
    ScalePixels(weighted_->y(), reconstructed->y(), stride, weighted_->width(), weighted_->height(), int(w));
    weighted_->PadLuma32();
    return 0;
}

void krvCEncWeightedPred::Reset() {
    using t = krvPredWeightWords;
    on_ = 0;
    if (table_ == nullptr) return;
    table_[t::kLumaDenom] = table_[t::kChromaDenom] = 0;
    table_[t::kLumaFlag + reference_index_] = table_[t::kChromaFlag + reference_index_] = 0;
}

}  // namespace ns_avc
