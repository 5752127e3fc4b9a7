// A background extraction object with a frame drawn into its converted input, for the tests
// that drive its stages directly: the object is sized for the frame, every pixel of the
// 16-aligned planes comes from a drawing function, and the block statistics have run.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_err_help.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp::bgx_test {

// The texts of the error reports an extraction's reporter raises.
class recorded_events final : public krvIEventCallBack {
public:
    int OnEvent(int event, const void* data) override {
        if (event == ns_util::kKrvEventError)
            texts.push_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
        return 0;
    }
    std::vector<std::string> texts;
};

struct rgb {
    uint8_t r, g, b;
};
using drawing = std::function<rgb(int32_t x, int32_t y)>;

// Wrappers made from now on count `n` processors; the count is measured again afterwards.
class processors {
public:
    explicit processors(int n) { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(n); }
    ~processors() { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0); }
    processors(const processors&) = delete;
    processors& operator=(const processors&) = delete;
};

inline std::unique_ptr<krvCBackgroundExtraction> NewExtraction(uint32_t flags = ns_util::g_krvCpuFlags) {
    return std::unique_ptr<krvCBackgroundExtraction>(krvCBackgroundExtraction::Create(flags));
}

// Draws the frame into the current converted input, all of its aligned size.
inline void Draw(krvCBackgroundExtraction* x, const drawing& draw) {
    krvPicture& p = x->ConvertedInput();
    for (int32_t y = 0; y < p.height; ++y)
        for (int32_t c = 0; c < p.width; ++c) {
            const rgb v = draw(c, y);
            p.plane[0][y * p.stride[0] + c] = v.r;
            p.plane[1][y * p.stride[1] + c] = v.g;
            p.plane[2][y * p.stride[2] + c] = v.b;
        }
}

// Sizes the object for w × h, draws the frame and runs the block statistics.
inline void Analyse(krvCBackgroundExtraction* x, int32_t w, int32_t h, const drawing& draw) {
    ASSERT_EQ(x->EnsureSize(w, h), 0u);
    Draw(x, draw);
    ASSERT_EQ(x->ComputeBlockStats(), 0u);
}

// A block of the frame as a uniform colour by its grid position.
inline drawing ByBlock(std::function<rgb(int32_t column, int32_t row)> colour) {
    return [colour](int32_t x, int32_t y) { return colour(x / 16, y / 16); };
}

}  // namespace ns_vpp::bgx_test
