// Fuzzed records of a decoded stream — one krvTrcMbRecord and one krvTrcGuidanceRecord per
// macroblock — steer level 1 of the mode decision over every macroblock of a 64x64 P
// picture, coded through the slice-data loop after a fixed IDR picture. The records come
// from a sender's stream in the product, so whatever they hold: nothing may crash or read
// outside its memory, and libavcodec must decode both pictures without an error to exactly
// the encoder's reconstructions (a mismatch aborts).
//
// Input: byte 0 bit 0 CABAC, byte 1 the QP (10..45), then the records of the 16 macroblocks
// in raster order, each krvTrcMbRecord then krvTrcGuidanceRecord as they lie in memory;
// missing bytes are zero.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/enc_slice_harness.h"
#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/syntax_builder.h"

namespace {

using namespace ns_avc;

constexpr int kWidthMbs = 4, kHeightMbs = 4, kMbs = kWidthMbs * kHeightMbs;
constexpr size_t kRecordBytes = sizeof(krvTrcMbRecord) + sizeof(krvTrcGuidanceRecord);

std::string nal(const uint8_t* rbsp, size_t length) {
    std::vector<uint8_t> packed(2 * length + 8);
    int32_t out = 0;
    if (krvPackNalUnit(packed.data(), rbsp, &out, static_cast<int32_t>(length)) != 0) abort();
    return {reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(out)};
}

// A smooth picture with some edges, panned by (dx, dy).
void paint(enc_test::yuv& p, int dx, int dy) {
    for (int i = 0; i < 3; ++i) {
        const int w = i ? 8 * kWidthMbs : 16 * kWidthMbs, h = i ? 8 * kHeightMbs : 16 * kHeightMbs;
        const int sx = i ? dx / 2 : dx, sy = i ? dy / 2 : dy;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int u = x + sx, v = y + sy;
                p.at(i, x, y) = static_cast<uint8_t>(60 + i * 20 + (u * 3 + v * 2) % 97 + ((u / 9 + v / 7) % 3) * 25);
            }
    }
}

// One picture through a slice-data loop into an Annex-B slice NAL unit (deblocking off, so
// that a decoder's output is the reconstruction itself).
class picture_coder {
public:
    picture_coder(bool cabac, int qp) : cabac_(cabac), qp_(qp), rate_(qp) {
        layer_.cavlc = cabac ? 0 : 1;
        krv_result rc = 1;
        loop_ = krvCreateEncSliceData(0, 0, 0, nullptr, &counters_, &rc);
        if (rc != 0 || !loop_) abort();
        loop_->SetRateController(&rate_);
        if (loop_->SetFrameSize(16 * kWidthMbs, 16 * kHeightMbs) != 0) abort();
        loop_->SetPpsBytes(0, 0, 0);
    }

    void set_qp(int qp) { qp_ = rate_.qp = qp; }

    // Codes src into rec; *unit the slice NAL unit. False when the loop fails.
    bool code(enc_test::yuv& src, enc_test::yuv& rec, enc_test::records& info, int md, krvCYuvPicture* ref,
              const krvTrcMbRecord* input, const krvTrcGuidanceRecord* guidance, std::string* unit) {
        const bool intra = ref == nullptr;
        layer_.md = md;
        if (loop_->SetPictureParams(&layer_) != 0) abort();
        loop_->SetMbInfoArrays(&info.arrays);
        loop_->SetGuidedRecords(input, guidance);
        if (!intra && loop_->SetRefList0(&ref, 1) != 0) abort();
        loop_->SetSlice(0, 0, 0);
        loop_->SetRun(0, kMbs - 1);

        std::vector<uint8_t> buffer(kMbs * 512 + 4096);
        krvCEncBitstream bits;
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        bits.PutBits(8, intra ? 0x65 : 0x41);
        bits.WriteUe(0);              // first_mb_in_slice
        bits.WriteUe(intra ? 7 : 5);  // slice_type
        bits.WriteUe(0);              // pic_parameter_set_id
        bits.PutBits(8, intra ? 0 : 1);  // frame_num
        if (intra) bits.WriteUe(0);      // idr_pic_id
        bits.PutBits(8, intra ? 0 : 2);  // pic_order_cnt_lsb
        if (!intra) bits.PutBits(2, 0);  // no override, no list modification
        bits.PutBits(intra ? 2 : 1, 0);  // dec_ref_pic_marking
        if (cabac_ && !intra) bits.WriteUe(0);
        bits.WriteSe(qp_ - 26);
        bits.WriteUe(1);  // disable_deblocking_filter_idc
        if (cabac_) loop_->StartCabacSlice(&bits, intra ? 3 : 0, qp_);
        rate_.start_slice(bits);
        if (loop_->EncodeSlice(src.pic.get(), rec.pic.get(), intra ? 2 : 0, 1, &bits) != 0) return false;
        if (!cabac_) bits.AlignWithStopBit();
        if (bits.Overflowed()) abort();
        bits.FlushBits();
        *unit = nal(buffer.data(), bits.GetBitPos() / 8);
        return true;
    }

private:
    bool cabac_;
    int qp_;
    enc_test::fixed_rate rate_;
    krvLayerEncodeConfig layer_{};
    ns_util::krvCThreadCvWrapper counters_;
    std::unique_ptr<krvCEncSliceData> loop_;
};

// libavcodec decodes the access units, which must give exactly these pictures.
void expect_decoded(const std::vector<std::string>& units, std::vector<enc_test::yuv*> pictures) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    if (!codec || !ctx || !packet || !frame) abort();
    ctx->thread_count = 1;
    ctx->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    if (avcodec_open2(ctx, codec, nullptr) < 0) abort();
    size_t got = 0;
    const auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (got >= pictures.size() || frame->decode_error_flags) abort();
            enc_test::yuv& want = *pictures[got++];
            for (int i = 0; i < 3; ++i) {
                const int w = i ? 8 * kWidthMbs : 16 * kWidthMbs, h = i ? 8 * kHeightMbs : 16 * kHeightMbs;
                for (int y = 0; y < h; ++y)
                    if (std::memcmp(frame->data[i] + y * frame->linesize[i], &want.at(i, 0, y), size_t(w)) != 0)
                        abort();
            }
            av_frame_unref(frame);
        }
    };
    for (const std::string& unit : units) {
        if (av_new_packet(packet, static_cast<int>(unit.size())) < 0) abort();
        std::memcpy(packet->data, unit.data(), unit.size());
        if (avcodec_send_packet(ctx, packet) < 0) abort();
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    if (got != pictures.size()) abort();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
}

// What every input shares for one entropy coder: the slice-data loop and the IDR picture
// before the P picture, coded once (QP 26).
struct session {
    explicit session(bool cabac) : coder(cabac, 26), idr_src(kWidthMbs, kHeightMbs),
        idr_rec(kWidthMbs, kHeightMbs, 32), idr_info(kMbs) {
        paint(idr_src, 0, 0);
        avc_test::sps_desc sps;
        sps.profile_idc = 100;
        sps.width_mbs = kWidthMbs;
        sps.height_mbs = kHeightMbs;
        avc_test::pps_desc pps;
        pps.cabac = cabac ? 1 : 0;
        pps.transform_8x8 = 0;
        const std::vector<uint8_t> sps_unit = sps.unit(), pps_unit = pps.unit();
        idr = nal(sps_unit.data(), sps_unit.size()) + nal(pps_unit.data(), pps_unit.size());
        std::string slice;
        if (!coder.code(idr_src, idr_rec, idr_info, 5, nullptr, nullptr, nullptr, &slice)) abort();
        idr += slice;
        idr_rec.pic->state = kPicReference;
        idr_rec.pic->picture_record = &idr_info;
        if (idr_rec.pic->ExtendBorders() != 0) abort();
    }
    picture_coder coder;
    enc_test::yuv idr_src, idr_rec;
    enc_test::records idr_info;
    std::string idr;
};

session& session_for(bool cabac) {
    static session cavlc(false), cabac_session(true);
    return cabac ? cabac_session : cavlc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 2 + kMbs * kRecordBytes) return 0;
    const bool cabac = data[0] & 1;
    const int qp = 10 + data[1] % 36;

    std::vector<uint8_t> bytes(kMbs * kRecordBytes, 0);
    std::memcpy(bytes.data(), data + 2, size - 2);
    std::vector<krvTrcMbRecord> input(kMbs);
    std::vector<krvTrcGuidanceRecord> guidance(kMbs);
    for (int n = 0; n < kMbs; ++n) {
        const uint8_t* record = bytes.data() + n * kRecordBytes;
        std::memcpy(&input[size_t(n)], record, sizeof(krvTrcMbRecord));
        std::memcpy(&guidance[size_t(n)], record + sizeof(krvTrcMbRecord), sizeof(krvTrcGuidanceRecord));
    }

    session& shared = session_for(cabac);
    enc_test::yuv p_src(kWidthMbs, kHeightMbs), p_rec(kWidthMbs, kHeightMbs, 32);
    enc_test::records p_info(kMbs);
    paint(p_src, 5, -3);
    shared.coder.set_qp(qp);
    std::string slice;
    // Level 1 may refuse records it cannot follow; a refused picture is not coded.
    const bool coded = shared.coder.code(p_src, p_rec, p_info, 1, shared.idr_rec.pic.get(), input.data(),
                                         guidance.data(), &slice);
    if (!coded) return 0;
    expect_decoded({shared.idr, slice}, {&shared.idr_rec, &p_rec});
    return 0;
}
