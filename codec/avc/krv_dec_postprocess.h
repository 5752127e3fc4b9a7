// What turns a decoded picture into the caller's output picture: a chain of the enabled
// post-processing stages between the decoded picture and a buffer from the caller's buffer
// callback, ending in the conversion to the output's format. A stage that fails still
// delivers the picture when the sizes allow: it is converted or copied straight across.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_post_filters.h"
#include "codec/util/krv_buffer_pool.h"

class krvIVpp;

namespace ns_avc {

inline constexpr krv_result kPostNoVpp = 0xffc5ffbc;
inline constexpr krv_result kPostNoSettings = 0xffb2fff5;
inline constexpr krv_result kPostNoBuffer = 0xff95ffef;
inline constexpr krv_result kPostNoLayout = 0xff8bffee;

// Method ids of the stages.
namespace krv_post_method {
inline constexpr uint32_t kPostDeblock = 0x80008;
inline constexpr uint32_t kDering = 0x80009;
inline constexpr uint32_t kContrast = 9;
inline constexpr uint32_t kSharpen = 10;
inline constexpr uint32_t kChromaUpsample = 12;
inline constexpr uint32_t kConvert = 1;
}  // namespace krv_post_method

class krvCDecPostprocess final : public krvIDecPostprocess {
public:
    // Null with kPostNoVpp in *code without a pre-processing interface.
    static std::unique_ptr<krvCDecPostprocess> Create(ns_util::krvCAllocator* allocator, krvIVpp* vpp,
                                                      krv_result* code);
    // cpu_flags chooses the post-filters' kernels.
    krvCDecPostprocess(ns_util::krvCAllocator* allocator, krvIVpp* vpp, uint32_t cpu_flags)
        : allocator_(allocator), vpp_(vpp), cpu_flags_(cpu_flags) {}
    ~krvCDecPostprocess() override;
    krvCDecPostprocess(const krvCDecPostprocess&) = delete;
    krvCDecPostprocess& operator=(const krvCDecPostprocess&) = delete;

    krv_result Process(ns_util::krvPicture* output, const ns_util::krvPicture* decoded) override;
    krv_result AllocOutputBuffer(ns_util::krvPicture* output, int width, int height) override;

    int StageCount() const { return stage_count_; }

private:
    struct stage {
        ns_util::krvPicture in;
        ns_util::krvPicture out;
        uint32_t method;
    };
    static constexpr int kMaxStages = 5;

    krv_result RunStage(stage& s, bool last);
    krv_result RunOwnFilter(stage& s);
    krv_result Fallback(ns_util::krvPicture* output, const ns_util::krvPicture& decoded, krv_result failure);
    uint32_t ConversionMethod() const;

    ns_util::krvCAllocator* allocator_;
    krvIVpp* vpp_;
    uint32_t cpu_flags_;
    std::unique_ptr<krvCPostDeblock> post_deblock_;  // made on first use, like the deringing filter
    std::unique_ptr<krvCDering> dering_;
    stage stages_[kMaxStages] = {};
    ns_util::krvPicture buffers_[kMaxStages - 1] = {};  // intermediates, owned I420 blocks
    int stage_count_ = 0;
};

}  // namespace ns_avc
