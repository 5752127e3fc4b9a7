/*
 * Runs a decoded picture through the enabled filters and the final conversion into a buffer from
 * the caller's allocator. Process lists the methods, links each stage to the next through an
 * intermediate buffer, obtains the output buffer and then runs the stages in order; the first
 * failing stage ends the chain and hands over to Fallback. Intermediate buffers and the two
 * filters made here are kept from picture to picture. The settings must be in place before
 * Process, and output->format before the output buffer is made.
 */
#include "codec/avc/krv_dec_postprocess.h"

#include <new>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_picture_helpers.h"
#include "codec/vpp/krv_vpp.h"

namespace ns_avc {

namespace method = krv_post_method;

std::unique_ptr<krvCDecPostprocess> krvCDecPostprocess::Create(ns_util::krvCAllocator* allocator, krvIVpp* vpp,
                                                               krv_result* code) {
    *code = 0;
    if (vpp == nullptr) {
        *code = kPostNoVpp;
        return nullptr;
    }
    // A null allocator is accepted here; AllocOutputBuffer then answers kPostNoBuffer.
    auto p = ns_util::krv_make_unique<krvCDecPostprocess>(allocator, vpp, ns_util::g_krvCpuFlags);
    if (!p) *code = KRV_ERROR(18);
    return p;
}

krvCDecPostprocess::~krvCDecPostprocess() {
    for (ns_util::krvPicture& b : buffers_)
        ns_util::krv_aligned_free(b.plane[0]);
}

krv_result krvCDecPostprocess::AllocOutputBuffer(ns_util::krvPicture* output, int width, int height) {
    // Both dimensions are padded to multiples of 16, so 1920 × 1080 is laid out as 1920 × 1088;
    // the region set at the end keeps the requested size.
    const int w16 = (width + 15) & ~15;
    const int h16 = (height + 15) & ~15;
    const auto bytes = static_cast<int>(ns_util::krv_get_bytes_per_pixel(output->format) * w16 * h16);
    int unsplit = 0;
    void* buffer = allocator_ ? allocator_->Alloc(&unsplit, bytes) : nullptr;
    if (buffer == nullptr) return kPostNoBuffer;
    output->width = w16;
    output->height = h16;
    if (ns_util::krv_set_picture_planes(output, static_cast<uint8_t*>(buffer)) == 0) {
        allocator_->ReleaseBuffer(buffer, 0);
        return kPostNoLayout;
    }
    output->region_width = width;
    output->region_height = height;
    return 0;
}

uint32_t krvCDecPostprocess::ConversionMethod() const {
    return settings->chromaHq ? method::kChromaUpsample : method::kConvert;
}

krv_result krvCDecPostprocess::Process(ns_util::krvPicture* output, const ns_util::krvPicture* decoded) {
    if (settings == nullptr) return kPostNoSettings;
    const auto& tools = settings->tools;
    uint32_t methods[kMaxStages] = {};
    stage_count_ = 0;
    if (tools[kPostDeblock].apply) methods[stage_count_++] = method::kPostDeblock;
    if (tools[kDeringing].apply) methods[stage_count_++] = method::kDering;
    if (tools[kContrastEnhance].apply) methods[stage_count_++] = method::kContrast;
    if (tools[kSharpen].apply) methods[stage_count_++] = method::kSharpen;
    if (settings->convertMode == 2) methods[stage_count_++] = ConversionMethod();
    // Nothing enabled is a success that leaves output untouched; StageCount() returns 0 in that
    // case.
    if (stage_count_ == 0) return 0;

    // An odd size is rounded up because I420 halves chroma in both directions: 1279 × 719 becomes
    // 1280 × 720.
    const ns_util::krv_size working{(decoded->region_width + 1) & ~1, (decoded->region_height + 1) & ~1};
    const ns_util::krvPicture* input = decoded;
    for (int i = 0; i < stage_count_; ++i) {
        stages_[i].method = methods[i];
        stages_[i].in = *input;
        if (i + 1 < stage_count_) {
            ns_util::krvPicture& b = buffers_[i];
            // Intermediates are ensured before the output buffer is requested, so a failure here
            // has no output buffer to give back.
            if (const krv_result rc = ns_util::krv_ensure_picture_buffer(&b, working, kVideoFormatI420); rc != 0)
                return rc;
            input = &b;
        }
    }
    if (const krv_result rc = AllocOutputBuffer(output, working.width, working.height); rc != 0) return rc;
    for (int i = 0; i < stage_count_; ++i) {
        stages_[i].out = i + 1 < stage_count_ ? buffers_[i] : *output;
        if (const krv_result rc = RunStage(stages_[i], i + 1 == stage_count_); rc != 0)
            return Fallback(output, *decoded, rc);
    }
    return 0;
}

krv_result krvCDecPostprocess::RunStage(stage& s, bool last) {
    int32_t luma_only = 0;
    const bool passes_chroma =
        vpp_->GetParam(static_cast<int32_t>(s.method), kPostParamLumaOnly, &luma_only) == 0 && luma_only != 0;
    // An intermediate takes the input's chroma as it is. The caller's buffer gets a copy: it
    // must not point into pictures that the next picture overwrites.
    if (passes_chroma && !last) {
        for (int p = 1; p < 3; ++p) {
            s.out.plane[p] = s.in.plane[p];
            s.out.stride[p] = s.in.stride[p];
        }
    }
    const bool own = s.method == method::kPostDeblock || s.method == method::kDering;
    const krv_result rc = own ? RunOwnFilter(s) : vpp_->Process(s.method, &s.in, &s.out);
    // After a failure the copy would be pointless, as Fallback fills the output anew or releases
    // it.
    if (rc == 0 && passes_chroma && last) krv_copy_chroma_region(s.in, s.out);
    return rc;
}

krv_result krvCDecPostprocess::RunOwnFilter(stage& s) {
    if (s.method == method::kPostDeblock) {
        if (!post_deblock_) post_deblock_ = krvCreatePostDeblock(cpu_flags_);
        if (!post_deblock_) return KRV_ERROR(18);
        // The level is set for every picture, since the filter object outlives a change of
        // settings.
        int32_t level = settings->tools[kPostDeblock].strength;
        if (const krv_result rc = post_deblock_->SetParam(0, &level); rc != 0) return rc;
        return post_deblock_->Process(&s.in, &s.out);
    }
    if (!dering_) dering_ = ns_util::krv_make_unique<krvCDering>(cpu_flags_);
    if (!dering_) return KRV_ERROR(18);
    dering_->SetParam(kPostParamFrame, const_cast<krvPostFrameRecord*>(&frame));
    return dering_->Process(&s.in, &s.out);
}

krv_result krvCDecPostprocess::Fallback(ns_util::krvPicture* output, const ns_util::krvPicture& decoded,
                                        krv_result failure) {
    krv_result rc = failure;
    // The output has the even working size, so a decoded region with an odd side does not match
    // and the stage's failure stands.
    if (decoded.region_width == output->region_width && decoded.region_height == output->region_height) {
        ns_util::krvPicture in = decoded;
        rc = settings->convertMode == 2 ? vpp_->Process(ConversionMethod(), &in, output) : 1;
        // Copying is the last resort, when no conversion is wanted or the conversion failed too.
        // If it succeeds, the caller gets 0 and does not learn of the stage's failure.
        if (settings->convertMode != 2 || rc != 0) rc = ns_util::krv_copy_picture_region(output, decoded);
    }
    if (rc != 0 && allocator_) allocator_->ReleaseBuffer(output->plane[0], 0);
    return rc;
}

}  // namespace ns_avc
