// Whole I pictures through the slice-data loop and the macroblock encoder (mode decision,
// transform, reconstruction, CAVLC and CABAC writers): FFmpeg must decode them without a
// complaint, to exactly the encoder's own reconstruction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/syntax_builder.h"
#include "enc_picture_harness.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

using namespace ns_avc;

namespace {

struct fixed_rate final : krvCRateCtrlBase {
    explicit fixed_rate(int q) : krvCRateCtrlBase(0), qp(q) {}
    int qp;
    uint8_t limits[4] = {0, 0, 0, 0};
    krv_result GetMbQp(int, int, int* out, const krvCEncBitstream*) override {
        *out = qp;
        return 0;
    }
    krv_result EndMb(int, int, int, int, const krvCEncBitstream*) override { return 0; }
    uint8_t GetFrameQp() override { return static_cast<uint8_t>(qp); }
    int GetSliceBits(int, const krvCEncBitstream* bits) override { return static_cast<int>(bits->GetBitPos()); }
    const uint8_t* GetQpLimits() override { return limits; }
    krv_result SetFrameRate(uint32_t) override { return 0; }
    krv_result SetBitrate(uint32_t) override { return 0; }
    uint8_t ClampQp(int, uint8_t q) override { return q; }
};

// A picture of w x h macroblocks, I420, each plane in its own allocation with a margin of
// `border` luma samples (half for chroma), as the encoder's reconstructions have one.
struct yuv {
    int w, h, border;
    std::vector<uint8_t> plane[3];
    std::unique_ptr<krvCYuvPicture> pic;
    yuv(int wmb, int hmb, int margin = 0) : w(wmb), h(hmb), border(margin) {
        ns_util::krvPicture p{};
        for (int i = 0; i < 3; ++i) {
            const int b = i ? border / 2 : border, pw = i ? 8 * w : 16 * w, ph = i ? 8 * h : 16 * h;
            plane[i].assign(size_t(pw + 2 * b) * (ph + 2 * b), 0);
            p.plane[i] = plane[i].data() + size_t(b) * (pw + 2 * b) + b;
            p.stride[i] = pw + 2 * b;
        }
        p.width = p.region_width = 16 * w;
        p.height = p.region_height = 16 * h;
        p.format = ns_util::VIDEOFMT_I420;
        pic = krvCYuvPicture::Create(p);
    }
    uint8_t& at(int i, int x, int y) {
        const int b = i ? border / 2 : border, pw = i ? 8 * w : 16 * w;
        return plane[i][size_t(y + b) * (pw + 2 * b) + x + b];
    }
    std::vector<uint8_t> visible() {
        std::vector<uint8_t> out;
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < (i ? 8 * h : 16 * h); ++y)
                for (int x = 0; x < (i ? 8 * w : 16 * w); ++x)
                    out.push_back(at(i, x, y));
        return out;
    }
};

struct records {
    std::vector<int32_t> slice;
    std::vector<uint8_t> type, qp, cqp, chroma_mode, i16;
    std::vector<uint32_t> cbp, cbf, neighbour;
    std::vector<std::array<uint8_t, 16>> modes;
    std::vector<std::array<uint8_t, 8>> edges;
    std::vector<std::array<uint32_t, 16>> mv, mvd;
    std::vector<std::array<int8_t, 4>> ref, ref_pic;
    std::vector<std::array<uint8_t, 24>> tc;
    krvMbInfoArrays arrays{};
    explicit records(size_t n)
        : slice(n), type(n), qp(n), cqp(n), chroma_mode(n), i16(n), cbp(n), cbf(n), neighbour(n), modes(n),
          edges(n), mv(n), mvd(n), ref(n), ref_pic(n), tc(n) {
        arrays.slice_num = slice.data();
        arrays.mb_type = type.data();
        arrays.intra_modes = reinterpret_cast<uint8_t(*)[16]>(modes.data());
        arrays.intra_edge = reinterpret_cast<uint8_t(*)[8]>(edges.data());
        arrays.qp = qp.data();
        arrays.qp_chroma = cqp.data();
        arrays.mv = reinterpret_cast<uint32_t(*)[16]>(mv.data());
        arrays.ref = reinterpret_cast<int8_t(*)[4]>(ref.data());
        arrays.ref_pic = reinterpret_cast<int8_t(*)[4]>(ref_pic.data());
        arrays.total_coeff = reinterpret_cast<uint8_t(*)[24]>(tc.data());
        arrays.neighbour_value = neighbour.data();
        arrays.cbp = cbp.data();
        arrays.cbf = cbf.data();
        arrays.mvd = reinterpret_cast<uint32_t(*)[16]>(mvd.data());
        arrays.chroma_pred_mode = chroma_mode.data();
        arrays.i16_mode = i16.data();
    }
};

std::string nal(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> packed(2 * rbsp.size() + 8);
    int32_t length = 0;
    EXPECT_EQ(krvPackNalUnit(packed.data(), rbsp.data(), &length, static_cast<int32_t>(rbsp.size())), 0u);
    return {reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(length)};
}

struct case_desc {
    bool cabac, t8x8;
    int qp, md;
};

}  // namespace

TEST(mb_encoder, i_pictures_through_the_slice_loop_decode_in_ffmpeg_as_reconstructed) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 8, kH = 6;
    const enc_test::texture tex(146);
    yuv src(kW, kH);
    for (int y = 0; y < 16 * kH; ++y)
        for (int x = 0; x < 16 * kW; ++x)
            src.at(0, x, y) = x < 64 ? tex.at(x, y) : uint8_t((x * 7 + y * 3) & 0xff);
    for (int y = 0; y < 8 * kH; ++y)
        for (int x = 0; x < 8 * kW; ++x) {
            src.at(1, x, y) = tex.at(x + 300, y);
            src.at(2, x, y) = tex.at(x, y + 200);
        }
    const case_desc kCases[] = {{false, false, 27, 5}, {true, false, 27, 5}, {false, true, 22, 5},
                                {true, true, 22, 5},   {false, false, 37, 2}, {true, true, 32, 4}};
    for (const case_desc& c : kCases) {
        SCOPED_TRACE(std::string(c.cabac ? "CABAC" : "CAVLC") + (c.t8x8 ? " 8x8" : "") + " QP " +
                     std::to_string(c.qp) + " level " + std::to_string(c.md));
        yuv rec(kW, kH, 32);
        records r(kW * kH);
        fixed_rate rate(c.qp);
        krvLayerEncodeConfig layer{};
        layer.cavlc = c.cabac ? 0 : 1;
        layer.md = c.md;
        krv_result rc = 1;
        auto data = krvCreateEncSliceData(0, 0, 0, nullptr, nullptr, &rc);
        ASSERT_EQ(rc, 0u);
        data->SetRateController(&rate);
        ASSERT_EQ(data->SetFrameSize(16 * kW, 16 * kH), 0u);
        ASSERT_EQ(data->SetPictureParams(&layer), 0u);
        data->SetPpsBytes(0, c.t8x8, 0);
        data->SetMbInfoArrays(&r.arrays);
        data->SetSlice(0, 0, 0);
        data->SetRun(0, kW * kH - 1);

        avc_test::sps_desc sps;
        sps.profile_idc = 100;
        sps.width_mbs = kW;
        sps.height_mbs = kH;
        avc_test::pps_desc pps;
        pps.cabac = c.cabac;
        pps.transform_8x8 = c.t8x8 ? 1 : 0;
        std::string stream = nal(sps.unit()) + nal(pps.unit());
        std::vector<uint8_t> buffer(1 << 18);
        krvCEncBitstream bits;
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        bits.PutBits(8, 0x65);
        bits.WriteUe(0);  // first_mb_in_slice
        bits.WriteUe(7);  // I
        bits.WriteUe(0);  // pic_parameter_set_id
        bits.PutBits(8, 0);
        bits.WriteUe(0);     // idr_pic_id
        bits.PutBits(8, 0);  // pic_order_cnt_lsb
        bits.PutBits(2, 0);  // dec_ref_pic_marking
        bits.WriteSe(c.qp - 26);
        bits.WriteUe(1);  // no deblocking: the reconstruction is the decoded picture
        if (c.cabac) data->StartCabacSlice(&bits, 3, c.qp);
        ASSERT_EQ(data->EncodeSlice(src.pic.get(), rec.pic.get(), 2, 1, &bits), 0u);
        if (!c.cabac) bits.AlignWithStopBit();
        ASSERT_FALSE(bits.Overflowed());
        bits.FlushBits();
        stream += nal({buffer.begin(), buffer.begin() + bits.GetBitPos() / 8});
        int types[16] = {};
        for (uint8_t t : r.type)
            ++types[t & 15];
        RecordProperty("types", std::to_string(types[kMbI16x16]) + "/" + std::to_string(types[kMbI4x4]) + "/" +
                                    std::to_string(types[kMbI8x8]));

        miravon::test::temp_dir dir;
        const std::string path = dir / "intra.264";
        miravon::test::write_file(path, stream);
        std::string complaints;
        const bool decoded = miravon::test::run_command(
            "{ ffmpeg -v error -err_detect explode -xerror -i '" + path + "' -f null - 2>&1; }", &complaints);
        EXPECT_TRUE(decoded && complaints.empty()) << complaints;
        const auto theirs = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        ASSERT_EQ(theirs.size(), 1u);
        EXPECT_EQ(theirs[0], miravon::test::md5_hex(rec.visible()));
    }
}
