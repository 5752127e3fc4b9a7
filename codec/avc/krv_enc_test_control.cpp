/*
 * Forces encoder tools from packed override words and prints the resulting tool set.
 * ApplyOverrides writes decoded bits straight into the sequence and layer configurations it is
 * handed, and keeps the per-layer GvDownsample flag in the control object, where Print later picks
 * it up, so Print shows forced values only when it runs after ApplyOverrides on the same
 * configurations. Both do nothing unless test mode is on. The override file reader at the end
 * stands apart and touches only the word passed to it.
 */
#include "codec/avc/krv_enc_test_control.h"

#include <algorithm>
#include <string>

#include "os/user_folders.h"

namespace ns_avc {

namespace {

constexpr uint32_t kPreprocEnable = 1u << 15;
constexpr uint32_t kAnalyseEnable = 1u << 15;
constexpr uint32_t kEncodeEnable = 1u << 31;

int32_t bit(uint32_t word, int n) {
    return static_cast<int32_t>((word >> n) & 1u);
}

// Takes count bits starting at bit n. The count must stay below 32, since the mask is built by
// shifting a 32-bit one. With word 0x82C0, bits(word, 6, 2) gives 3 and bits(word, 8, 2) gives 2.
int32_t bits(uint32_t word, int n, int count) {
    return static_cast<int32_t>((word >> n) & ((1u << count) - 1u));
}

// Clamping keeps the loops inside the five-entry override arrays: a layer number of 7 gives 5, and
// -1 gives 0. The caller's layer array must hold at least this many entries.
int layer_count(const ns_util::krvEncodeParam& params) {
    return std::clamp(params.nSpatialLayerNum, 0, krvCEncTestControl::kLayers);
}

}  // namespace

void krvCEncTestControl::ApplyOverrides(const ns_util::krvEncodeParam& params, krvSeqPreprocConfig* seq,
                                        krvLayerEncodeConfig* layers) {
    if (!enable || seq == nullptr || layers == nullptr) return;
    const uint32_t p = preprocOverride;
    const bool preproc = (p & kPreprocEnable) != 0;
    // An enabled word replaces the whole group, so a clear bit forces its tool off rather than
    // leaving the configured value.
    if (preproc) {
        // Two-valued setting: a clear bit selects 2, not 0.
        seq->color_convert = bit(p, 0) ? 1 : 2;
        seq->color_range = bit(p, 1);
        seq->color_adapt = bit(p, 2);
        seq->color_range2 = bit(p, 3);
        seq->content_detect = bit(p, 4);
        seq->detect_complx = bit(p, 5);
        seq->scroll_detect = bit(p, 6);
        seq->spatial_denoise = bit(p, 8);
    }
    for (int i = 0; i < layer_count(params); ++i) {
        krvLayerEncodeConfig& l = layers[i];
        // These two writes sit outside the enable check, so with test mode on a configured sharpen
        // value is lost even when the pre-processing word is not enabled.
        gvDownsampleAllowed[static_cast<size_t>(i)] = preproc ? bit(p, 10) : 0;
        l.sharpen = preproc ? bit(p, 12) : 0;
        const uint32_t a = analyseOverride[static_cast<size_t>(i)];
        if (a & kAnalyseEnable) {
            l.scene_change_detect = bit(a, 0);
            l.bgd = bit(a, 2);
            l.bgd_long_term = bit(a, 3);
            l.wp = bit(a, 4);
            // Replaces the one-bit value the pre-processing word may have set above, and can range
            // from 0 to 3.
            seq->detect_complx = bits(a, 6, 2);  // sequence-wide: the last layer that sets it wins
            l.aq = bits(a, 8, 2);
        }
        const uint32_t e = encodeOverride[static_cast<size_t>(i)];
        // For example, 0x80000485 has the enable bit and bits 0, 2, 7 and 10 set: md becomes 5, me
        // 1 and trans 2, and the other tools in this group become 0.
        if (e & kEncodeEnable) {
            l.md = bits(e, 0, 3);
            l.md_adaptive = bit(e, 3);
            l.md_quality_enhance[0] = l.md_quality_enhance[1] = bit(e, 4);
            l.md_non_standard = bit(e, 6);
            l.me = bits(e, 7, 3);
            l.trans = bit(e, 10) ? 2 : 1;
            l.q_matrix = bit(e, 12);
            l.nz = bit(e, 13);
            l.deblock_idc = bit(e, 14);
            l.idr_reencoding = bit(e, 16);
            l.thread.thread_mode = bit(e, 18);
        }
    }
}

void krvCEncTestControl::Print(const ns_util::krvEncodeParam& params, const krvSeqPreprocConfig& seq,
                               const krvLayerEncodeConfig* layers, std::FILE* out) const {
    if (!enable || layers == nullptr) return;
    // The first layer is read before the layer count is looked at, so the array needs at least one
    // entry even when no spatial layers are configured.
    std::fprintf(out, "\nSrc %dx%d, %.1fHz, Source level = %d, Preproc level = %d", layers[0].source_width,
                 layers[0].source_height, static_cast<double>(params.nInputFrameRate), params.nSourceLevel,
                 params.nPreprocLevel);
    std::fprintf(out, "\nPreproc Override Bitfield 0x%x", preprocOverride);
    std::fprintf(out,
                 "\nSequence Preprocessing Tools: \n\tColorConvert = %d, ColorRange = %d, ColorAdapt = %d, "
                 "ColorRange =%d, \n\tContentDetect = %d, DetectComplx = %d, ScrollDetect = %d, \n\tSpatialDenoise = %d",
                 seq.color_convert, seq.color_range, seq.color_adapt, seq.color_range2, seq.content_detect,
                 seq.detect_complx, seq.scroll_detect, seq.spatial_denoise);
    std::fprintf(out, "\n\nNumber of Spatial Layers = %d", params.nSpatialLayerNum);
    // Without a parameter layer array the per-layer part is skipped and only the sequence part is
    // printed.
    const int count = params.pSpatialLayer ? layer_count(params) : 0;
    for (int i = 0; i < count; ++i) {
        const ns_util::krvEncodeLayerParam& p = params.pSpatialLayer[i];
        const krvLayerEncodeConfig& l = layers[i];
        std::fprintf(out,
                     "\n\nS%d %dx%d, %.1fHz, ProfileIdx = %d, LevelIdx = %d, TempLayerNum = %d, QoS level = %d, "
                     "Complx level = %d, RA Period = %d, LTR = %d, slice_bytes = %d",
                     i, p.nWidth, p.nHeight, static_cast<double>(p.nFrameRate), p.nProfileIdx, p.nLevelIdx,
                     p.nTemporalLayerNum, p.nLayerQosLevel, p.nLayerComplexityLevel, p.stRandomAccessCtrl.nPeriod,
                     p.stReferenceFrameCtrl.nLongTermRefEnabled, p.stSliceThreadInfoCtrl.nSliceBytes);
        std::fprintf(out, "\nPicture Preprocessing Tools: \n\tGvDownsample allowed = %d, Sharpen = %d",
                     gvDownsampleAllowed[static_cast<size_t>(i)], l.sharpen);
        std::fprintf(out, "\nAnalyze Override Bitfield 0x%04x", analyseOverride[static_cast<size_t>(i)]);
        std::fprintf(out,
                     "\nAnalysis Tools: \n\tScene Change Detect = %d, BGD = %d, BGD_L = %d, WP = %d, \n\tText Detect "
                     "= %d, \n\tAQ = %d",
                     l.scene_change_detect, l.bgd, l.bgd_long_term, l.wp, seq.detect_complx, l.aq);
        std::fprintf(out, "\nEncode Override Bitfield 0x%04x", encodeOverride[static_cast<size_t>(i)]);
        std::fprintf(out,
                     "\nEncoding Tools: \n\tMD = %d, MD_adaptive = %d, MD_quality_enhance = %d, MD_non_standard = %d, "
                     "ME = %d, \n\tTrans = %d, Q-Matrix = %d, NZ = %d, \n\tCABAC = %d, \n\tDeblock = %d, "
                     "\n\tIDR_reencoding = %d, \n\tThread mode = %d\n\n",
                     l.md, l.md_adaptive, l.md_quality_enhance[0], l.md_non_standard, l.me, l.trans == 2 ? 8 : 4,
                     l.q_matrix, l.nz, 1 - l.cavlc, l.deblock_idc, l.idr_reencoding, l.thread.thread_mode);
    }
}

void krvReadVsmOverride(int32_t* overrideWord) {
    // A file that holds 2 therefore latches the word: later calls return here without opening the
    // file again.
    if (overrideWord == nullptr || *overrideWord == 2) return;
    // Only the user's own folder: a file any local user can write must not steer the encoder.
    const std::string folder = os::user_config_folder();
    if (folder.empty()) return;
    std::FILE* file = std::fopen((folder + "/vsm.cfg").c_str(), "rb");
    if (file == nullptr) return;
    int value = 0;
    // An empty file or one that starts with other text converts nothing, and the word keeps its
    // value.
    if (std::fscanf(file, "%d", &value) == 1) *overrideWord = value;
    std::fclose(file);
}

}  // namespace ns_avc
