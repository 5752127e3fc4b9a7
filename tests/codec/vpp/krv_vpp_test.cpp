// The library's processing object as it stands: methods without an algorithm, unknown
// parameters and every control command answer a failure code and report it through the
// event sink; Process needs Init; the colour conversion's range accepts 0 and 1 only;
// regions must be even except for the up-sampling scaler; rotation turns clockwise.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/vpp/krv_vpp.h"

namespace {

using ns_util::krvPicture;
namespace method = ns_vpp::krv_vpp_method;
using ns_vpp::krv_vpp_packed_id;

class report_recorder final : public krvIEventCallBack {
public:
    int OnEvent(int event, const void* data) override {
        const auto* report = static_cast<const ns_util::krvErrorReport*>(data);
        reports.push_back({event, std::string(report->text, static_cast<size_t>(report->length))});
        return 0;
    }
    struct report {
        int event;
        std::string text;
    };
    std::vector<report> reports;
};

struct vpp_deleter {
    void operator()(krvIVpp* vpp) const {
        vpp->Uninit();
        krvDestroyInterface(vpp);
    }
};

krvPicture Plane(int32_t format, uint8_t* data, int w, int h, int stride) {
    krvPicture p{};
    p.plane[0] = p.plane[1] = p.plane[2] = data;
    p.width = p.region_width = w;
    p.height = p.region_height = h;
    p.stride[0] = p.stride[1] = p.stride[2] = stride;
    p.bit_depth = 8;
    p.format = format;
    return p;
}

class vpp : public testing::Test {
protected:
    void SetUp() override {
        krvIVpp* made = nullptr;
        ASSERT_EQ(krvCreateVpp(&made), 0);
        vpp_.reset(made);
        const krvDecoderInitParam param{0, nullptr, &events_, 0};
        ASSERT_EQ(vpp_->Init(&param, 0), 0u);
    }

    report_recorder events_;  // outlives the object that reports to it
    std::unique_ptr<krvIVpp, vpp_deleter> vpp_;
};

TEST_F(vpp, what_the_library_lacks_answers_failure_and_is_reported) {
    std::vector<uint8_t> pixels(16 * 16 * 4);
    krvPicture in = Plane(ns_util::VIDEOFMT_I420, pixels.data(), 8, 8, 8);
    krvPicture out = in;
    for (const int id : {4, 12, method::color_adapt, method::background_extract, 15, 16,
                         method::background_replace, 20, method::face_detect, 26, 28, 29}) {
        SCOPED_TRACE(id);
        events_.reports.clear();
        EXPECT_NE(vpp_->Process(id, &in, &out), 0u);
        ASSERT_EQ(events_.reports.size(), 1u);
        EXPECT_EQ(events_.reports[0].event, 1);
        EXPECT_LT(events_.reports[0].text.size(), 64u);
    }
    const int32_t value = 1;
    int32_t read = -1;
    EXPECT_NE(vpp_->SetParamPacked(krv_vpp_packed_id(method::color_adapt, 0), &value), 0u);
    EXPECT_NE(vpp_->SetParamPacked(krv_vpp_packed_id(method::color_convert, 1), &value), 0u);
    EXPECT_NE(vpp_->GetParamPacked(krv_vpp_packed_id(12, 0), &read), 0u);
    EXPECT_NE(vpp_->Control(krv_vpp_packed_id(26, 4), nullptr, nullptr), 0u);
    EXPECT_EQ(read, -1);

    // The range takes 0 or 1; anything else is refused and leaves it.
    const int32_t two = 2, limited = 0;
    ASSERT_EQ(vpp_->GetParamPacked(method::color_convert, &read), 0u);
    EXPECT_EQ(read, 1) << "full range by default";
    EXPECT_NE(vpp_->SetParamPacked(method::color_convert, &two), 0u);
    EXPECT_EQ(vpp_->SetParamPacked(method::color_convert, &limited), 0u);
    ASSERT_EQ(vpp_->GetParamPacked(method::color_convert, &read), 0u);
    EXPECT_EQ(read, 0);

    krvIVpp* fresh = nullptr;
    ASSERT_EQ(krvCreateVpp(&fresh), 0);
    std::unique_ptr<krvIVpp, vpp_deleter> uninitialised(fresh);
    EXPECT_NE(uninitialised->Process(method::color_convert, &in, &out), 0u) << "nothing runs before Init";
}

TEST_F(vpp, regions_must_be_even_except_for_the_upsampling_scaler) {
    std::vector<uint8_t> src(7 * 5 * 3, 100), dst(14 * 10 * 3);
    krvPicture in = Plane(ns_util::VIDEOFMT_RGB888, src.data(), 7, 5, 21);
    krvPicture out = Plane(ns_util::VIDEOFMT_RGB888, dst.data(), 14, 10, 42);
    EXPECT_NE(vpp_->Process(method::bilinear_scale, &in, &out), 0u);
    EXPECT_EQ(vpp_->Process(method::upsample_scale, &in, &out), 0u);
    EXPECT_NEAR(dst[13 * 3 + 9 * 42], 100, 1) << "the last pixel written (libyuv's filters round down)";
    in.region_width = 8;  // larger than the picture
    EXPECT_NE(vpp_->Process(method::upsample_scale, &in, &out), 0u);
}

TEST_F(vpp, rotation_turns_planar_rgb_clockwise) {
    // A 2 x 4 plane (two columns, four rows) numbered in reading order.
    std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> dst(8);
    krvPicture in = Plane(ns_util::VIDEOFMT_RGB_PLANAR, src.data(), 2, 4, 2);
    krvPicture out = Plane(ns_util::VIDEOFMT_RGB_PLANAR, dst.data(), 4, 2, 4);
    const int32_t quarter = 1;
    ASSERT_EQ(vpp_->SetParamPacked(method::rotate, &quarter), 0u);
    ASSERT_EQ(vpp_->Process(method::rotate, &in, &out), 0u);
    EXPECT_EQ(dst, (std::vector<uint8_t>{7, 5, 3, 1, 8, 6, 4, 2}));
    out.width = out.region_width = 2;  // a quarter turn needs the sizes exchanged
    out.height = out.region_height = 4;
    out.stride[0] = out.stride[1] = out.stride[2] = 2;
    EXPECT_NE(vpp_->Process(method::rotate, &in, &out), 0u);
}

}  // namespace
