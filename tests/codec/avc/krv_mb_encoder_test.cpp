// Whole pictures through the slice-data loop and the macroblock encoder (mode decision,
// transform, reconstruction, CAVLC and CABAC writers): FFmpeg must decode them without a
// complaint, to exactly the encoder's own reconstruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <new>
#include <random>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/krv_enc_wpp_writer.h"
#include "codec/avc/krv_sc_mb_encoder.h"
#include "codec/avc/syntax_builder.h"
#include "enc_picture_harness.h"
#include "enc_slice_harness.h"
#include "support/media_clips.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

using namespace ns_avc;
using enc_test::fixed_rate;
using enc_test::records;
using enc_test::yuv;

namespace krv_mb_encoder_test {

std::string nal(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> packed(2 * rbsp.size() + 8);
    int32_t length = 0;
    EXPECT_EQ(krvPackNalUnit(packed.data(), rbsp.data(), &length, static_cast<int32_t>(rbsp.size())), 0u);
    return {reinterpret_cast<const char*>(packed.data()), static_cast<size_t>(length)};
}

struct case_desc {
    bool cabac, t8x8;
    int qp, md;
    int slices = 1;
    int qp_jitter = 0;  // per-macroblock QPs drawn within this distance of the QP predictor
    bool matrices = false;  // the encoder's quantisation matrices, carried by the PPS
    int slice_bytes = 0;    // slices end where they would pass this size (slices unused)
    // Loop filter in the loop (slice headers enable it): 0 off; 1 each row filtered by the
    // loop (row by row, or by row threads); 2 row threads only gather the strengths and the
    // whole picture is filtered after them (one loop filters by rows either way).
    int deblock = 0;
    int threads = 0;  // row threads, one slice per row; 0: one loop codes the slices in turn
    // Each slice's macroblocks coded in deferred mode, then written by the wavefront writer.
    bool deferred = false;
    // The jitter as the layer's QP-offset map (within the distance of the slice QP), which
    // deferred macroblocks take per macroblock, instead of the rate controller's choice.
    bool qp_map = false;
};

// A list of the PPS as delta_scale values along the zig-zag scan (stored order in, as the
// encoder keeps its matrices).
template <size_t N>
std::vector<int> scaling_deltas(const uint8_t* list, const std::array<uint8_t, N>& scan) {
    std::vector<int> deltas;
    int last = 8;
    for (size_t k = 0; k < N; ++k) {
        deltas.push_back((list[scan[k]] - last + 384) % 256 - 128);
        last = list[scan[k]];
    }
    return deltas;
}

std::string describe(const case_desc& c) {
    return std::string(c.cabac ? "CABAC" : "CAVLC") + (c.t8x8 ? " 8x8" : "") + " QP " + std::to_string(c.qp) +
           " level " + std::to_string(c.md) + " slices " + std::to_string(c.slices) +
           (c.qp_jitter ? " jitter " + std::to_string(c.qp_jitter) : "") + (c.matrices ? " matrices" : "") +
           (c.slice_bytes ? " slice bytes " + std::to_string(c.slice_bytes) : "") +
           (c.deblock ? " deblock " + std::to_string(c.deblock) : "") +
           (c.threads ? " threads " + std::to_string(c.threads) : "") + (c.deferred ? " deferred" : "") +
           (c.qp_map ? " map" : "");
}

// Codes a sequence of pictures (an IDR picture, then P pictures each predicted from the
// picture before) through one slice-data loop into an Annex-B stream, keeping every
// reconstruction. Deblocking is off in the slice headers, so that a decoder's output is the
// reconstruction itself.
class sequence_coder {
public:
    sequence_coder(int wmb, int hmb, const case_desc& c)
        : w_(wmb), h_(hmb), c_(c), rate_(c.qp), rng_(uint32_t(c.qp * 131 + c.slices)) {
        if (c.deblock) {
            filter_.reset(krvCDeblock::Create(0, 0, &pool_));
            EXPECT_EQ(filter_->Alloc(w_ * h_), 0u);
        }
        layer_.cavlc = c.cabac ? 0 : 1;
        layer_.md = c.md;
        layer_.q_matrix_active = c.matrices ? 1 : 0;
        if (c.slice_bytes) {
            layer_.slice.mode = 2;
            layer_.slice.bytes = c.slice_bytes;
        }
        layer_.thread.row_parallel = c.threads ? 1 : 0;
        layer_.thread.row_filter = c.threads && c.deblock == 1 ? 1 : 0;
        layer_.slice.qp_offset_map = c.qp_map ? 1 : 0;
        qp_offsets_.assign(size_t(w_ * h_), 0);
        for (int t = 0; t < std::max(1, c.threads); ++t) {
            krv_result rc = 1;
            loops_.push_back(krvCreateEncSliceData(0, 0, 0, filter_.get(), &counters_, &rc));
            EXPECT_EQ(rc, 0u);
            krvCEncSliceData& loop = *loops_.back();
            row_rates_.emplace_back(new (std::nothrow) fixed_rate(c.qp));
            loop.SetRateController(t ? row_rates_.back().get() : &rate_);
            EXPECT_EQ(loop.SetFrameSize(16 * w_, 16 * h_), 0u);
            EXPECT_EQ(loop.SetPictureParams(&layer_), 0u);
            loop.SetPpsBytes(0, c.t8x8, 0);
            if (c.qp_map) loop.SetMbArrays({nullptr, nullptr, qp_offsets_.data()}, 51);
        }
        data_ = loops_[0].get();
        if (c.deferred) {
            krv_result rc = 1;
            writer_ = krvCreateWppBsWriter(0, 0, 0, &rc);
            EXPECT_EQ(rc, 0u);
            EXPECT_TRUE(deferred_.Alloc(w_ * h_));
            EXPECT_EQ(writer_->AllocFrameBuffers(16 * w_, 16 * h_), 0u);
            EXPECT_EQ(writer_->SetPicture(&layer_, c.qp), 0u);
            EXPECT_EQ(writer_->SetRateCtrl(&rate_, 0), 0u);
        }
        avc_test::sps_desc sps;
        sps.profile_idc = 100;
        sps.width_mbs = w_;
        sps.height_mbs = h_;
        avc_test::pps_desc pps;
        pps.cabac = c.cabac;
        pps.transform_8x8 = c.t8x8 ? 1 : 0;
        pps.deblocking_control = 1;
        if (c.matrices) {
            using namespace krv_quant_tables;
            std::vector<std::vector<int>> lists;
            for (int i = 0; i < 6; ++i)
                lists.push_back(scaling_deltas(kWeight4[i / 3], kScan4x4));
            for (int i = 0; i < 2; ++i)
                lists.push_back(scaling_deltas(kWeight8[i], kScan8x8));
            pps.scaling = lists;
        }
        stream_ = nal(sps.unit()) + nal(pps.unit());
        if (c.qp_jitter && !c.qp_map) {
            // The predictor: the QP of the slice's last macroblock before this one that is
            // not I_PCM (cbp 0 left the predictor's there), else the slice QP. The draw
            // depends on the macroblock alone, so row threads draw what one loop draws.
            const auto qp_of = [this](int mb) {
                const records& r = *infos_.back();
                const int first = c_.threads ? mb - mb % w_ : slice_first_;
                int predictor = c_.qp;
                for (int a = mb - 1; a >= first; --a)
                    if (r.type[size_t(a)] != kMbIPcm) {
                        predictor = r.qp[size_t(a)];
                        break;
                    }
                std::mt19937 draw(uint32_t(mb * 7919 + int(infos_.size()) * 104729 + c_.qp));
                std::uniform_int_distribution<int> offset(-c_.qp_jitter, c_.qp_jitter);
                return std::clamp(predictor + offset(draw), 0, 51);
            };
            rate_.qp_of = qp_of;
            for (auto& rate : row_rates_)
                rate->qp_of = qp_of;
        }
    }

    // Codes `src` as the next picture; false (with the failure reported) when a slice fails.
    bool code(yuv& src) {
        const bool intra = recs_.empty();
        recs_.push_back(std::make_unique<yuv>(w_, h_, 32));
        infos_.push_back(std::make_unique<records>(size_t(w_ * h_)));
        yuv& rec = *recs_.back();
        records& r = *infos_.back();
        if (c_.qp_map) {
            std::mt19937 draw(uint32_t(int(infos_.size()) * 104729 + c_.qp));
            std::uniform_int_distribution<int> offset(-c_.qp_jitter, c_.qp_jitter);
            for (int8_t& o : qp_offsets_)
                o = int8_t(offset(draw));
        }
        krvCYuvPicture* list[1] = {};
        if (!intra) {
            yuv& ref = *recs_[recs_.size() - 2];
            ref.pic->state = kPicReference;
            ref.pic->picture_record = infos_[infos_.size() - 2].get();
            EXPECT_EQ(ref.pic->ExtendBorders(), 0u);
            list[0] = ref.pic.get();
        }
        for (auto& loop : loops_) {
            loop->SetMbInfoArrays(&r.arrays);
            if (!intra) {
                EXPECT_EQ(loop->SetRefList0(list, 1), 0u);
            }
        }
        const int n = w_ * h_;
        if (filter_) {
            filter_->SetGeometry(rec.pic->luma_stride(), rec.pic->chroma_stride(), w_);
            filter_->SetMode(1);
            filter_->FillMbFlags(0, 12, 12, 0, n);
        }
        if (c_.threads && !c_.deferred) return code_rows(src, rec, intra);
        // Size-limited slices run to the picture's end and stop where the size says.
        const int slices = c_.slice_bytes ? n : c_.slices;
        for (int s = 0, next = 0; s < slices && next < n; ++s) {
            const int first = c_.slice_bytes ? next : n * s / slices;
            const int last = c_.slice_bytes ? n - 1 : n * (s + 1) / slices - 1;
            if (last < first) continue;
            data_->SetSlice(s, first / w_, 0);
            data_->SetRun(first, last);
            slice_first_ = first;
            std::string slice;
            if (!code_slice(*data_, rate_, src, rec, intra, first, &slice)) return false;
            stream_ += slice;
            next = data_->last_mb() + 1;
            ++slice_count_;
        }
        finish_picture(rec, r);
        return true;
    }

    yuv& reconstruction(size_t i) { return *recs_[i]; }
    const std::string& stream() const { return stream_; }

    // The decision level of the pictures from now on, and for level 1 the decoded and
    // guidance records it follows (one per macroblock).
    void set_level(int md, const krvTrcMbRecord* in = nullptr, const krvTrcGuidanceRecord* guide = nullptr) {
        layer_.md = md;
        for (auto& loop : loops_) {
            EXPECT_EQ(loop->SetPictureParams(&layer_), 0u);
            loop->SetGuidedRecords(in, guide);
        }
    }
    // Each macroblock's QP by its address (the predictor is the caller's to respect).
    void set_mb_qps(std::function<int(int)> qp_of) { rate_.qp_of = std::move(qp_of); }

    // FFmpeg decodes the stream without a message, to every reconstruction.
    void check_with_ffmpeg() {
        miravon::test::temp_dir dir;
        const std::string path = dir / "coded.264";
        miravon::test::write_file(path, stream_);
        std::string complaints;
        const bool decoded = miravon::test::run_command(
            "{ ffmpeg -v error -err_detect explode -xerror -i '" + path + "' -f null - 2>&1; }", &complaints);
        EXPECT_TRUE(decoded && complaints.empty()) << complaints;
        const auto theirs = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        ASSERT_EQ(theirs.size(), recs_.size());
        for (size_t i = 0; i < recs_.size(); ++i)
            EXPECT_EQ(theirs[i], miravon::test::md5_hex(recs_[i]->visible())) << "picture " << i;
    }

    // How many macroblocks of picture i have type t.
    int count(size_t i, uint8_t t) const { return int(std::count(infos_[i]->type.begin(), infos_[i]->type.end(), t)); }
    const records& info(size_t i) const { return *infos_[i]; }
    // The most bits between the ends of two macroblocks of a slice, skip runs included.
    uint32_t largest_mb() const { return rate_.largest_mb; }
    int slice_count() const { return slice_count_; }
    // Deferred mode: changes the records of the slice that ends the picture (its last
    // macroblock given) before the writer reads them.
    std::function<void(records&, krvEncMbDeferredInfo&, int)> before_writing;

private:
    // One slice, header and data, through `loop` (its run and slice already set); the NAL
    // unit in *nal.
    bool code_slice(krvCEncSliceData& loop, fixed_rate& rate, yuv& src, yuv& rec, bool intra, int first,
                    std::string* nal_unit) {
        const int n = w_ * h_, frame = int(recs_.size()) - 1;
        std::vector<uint8_t> buffer(size_t(n) * 512 + 4096);
        krvCEncBitstream bits;
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        bits.PutBits(8, intra ? 0x65 : 0x41);
        bits.WriteUe(uint32_t(first));
        bits.WriteUe(intra ? 7 : 5);
        bits.WriteUe(0);                             // pic_parameter_set_id
        bits.PutBits(8, uint32_t(frame & 255));      // frame_num
        if (intra) bits.WriteUe(0);                  // idr_pic_id
        bits.PutBits(8, uint32_t(2 * frame & 255));  // pic_order_cnt_lsb
        if (!intra) bits.PutBits(2, 0);              // no override, no list modification
        bits.PutBits(intra ? 2 : 1, 0);              // dec_ref_pic_marking
        if (c_.cabac && !intra) bits.WriteUe(0);     // cabac_init_idc
        bits.WriteSe(c_.qp - 26);
        bits.WriteUe(c_.deblock ? 0 : 1);  // disable_deblocking_filter_idc
        if (c_.deblock) {
            bits.WriteSe(0);  // slice_alpha_c0_offset_div2
            bits.WriteSe(0);  // slice_beta_offset_div2
        }
        rate.start_slice(bits);
        if (c_.deferred) {
            if (!code_deferred(loop, src, rec, intra, first, &bits)) return false;
        } else {
            if (c_.cabac) loop.StartCabacSlice(&bits, intra ? 3 : 0, c_.qp);
            const krv_result rc = loop.EncodeSlice(src.pic.get(), rec.pic.get(), intra ? 2 : 0, first + 1, &bits);
            EXPECT_EQ(rc, 0u) << "slice at " << first << " of picture " << frame;
            if (rc != 0) return false;
            if (!c_.cabac) bits.AlignWithStopBit();
            bits.FlushBits();
        }
        EXPECT_FALSE(bits.Overflowed());
        *nal_unit = nal({buffer.begin(), buffer.begin() + bits.GetBitPos() / 8});
        return true;
    }

    // The slice's macroblocks in deferred mode (no bits), then the writer writes them after
    // the header in `bits`.
    // With row threads the slice is the picture: each thread codes its rows in turn, waiting
    // for the row above as the wavefront has it, and the writer writes each row as soon as
    // it is finished.
    bool code_deferred(krvCEncSliceData& loop, yuv& src, yuv& rec, bool intra, int first, krvCEncBitstream* bits) {
        const int last = loop.last_mb();
        std::vector<int> rows_done;  // per row: 1 coded, -1 failed
        std::mutex mutex;
        std::condition_variable finished;
        std::vector<std::thread> threads;
        krv_result rc = 0;
        if (c_.threads) {
            counters_.ResetCounters();
            counters_.SetWord(1);
            rows_done.assign(size_t(h_), 0);
            for (int t = 0; t < c_.threads; ++t)
                threads.emplace_back([&, t] {
                    krvCEncSliceData& row_loop = *loops_[size_t(t)];
                    row_loop.SetDeferredInfo(&deferred_);
                    for (int row = t; row < h_; row += c_.threads) {
                        counters_.GetCondVar(row)->Reset();
                        row_loop.SetSlice(0, 0, 0, h_ - 1);
                        row_loop.SetRun(row * w_, row * w_ + w_ - 1);
                        const krv_result row_rc =
                            row_loop.EncodeSlice(src.pic.get(), rec.pic.get(), intra ? 2 : 0, 1, nullptr);
                        EXPECT_EQ(row_rc, 0u) << "row " << row;
                        if (row_rc != 0) counters_.GetCondVar(row)->NotifyEnd();
                        const std::lock_guard<std::mutex> lock(mutex);
                        rows_done[size_t(row)] = row_rc == 0 ? 1 : -1;
                        finished.notify_all();
                    }
                    row_loop.SetDeferredInfo(nullptr);
                });
        } else {
            loop.SetDeferredInfo(&deferred_);
            rc = loop.EncodeSlice(src.pic.get(), rec.pic.get(), intra ? 2 : 0, first + 1, nullptr);
            loop.SetDeferredInfo(nullptr);
            EXPECT_EQ(rc, 0u) << "deferred slice at " << first;
            if (rc != 0) return false;
        }
        const auto wait_for_row = [&](int row) {
            if (!c_.threads) return true;
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return rows_done[size_t(row)] != 0; });
            return rows_done[size_t(row)] == 1;
        };
        writer_->SetRecords(&infos_.back()->arrays, &deferred_);
        if (before_writing && last == w_ * h_ - 1) before_writing(*infos_.back(), deferred_, last);
        krvWppSliceSetup setup;
        setup.slice_type = intra ? 2 : 0;
        setup.slice_tag = first + 1;
        setup.transform8x8 = c_.t8x8;
        setup.recon = rec.pic.get();
        writer_->SetSlice(setup);
        if (c_.cabac) {
            bits->AlignWithOnes();
            writer_->StartCabac(intra ? 3 : 0, c_.qp);
        }
        EXPECT_EQ(writer_->StartSlice(bits), 0u);
        writer_->SetRange(first, last);
        // Row by row, as a writer task follows the row workers.
        for (int end = first - first % w_ + w_; rc == 0 && writer_->current() <= last; end += w_) {
            if (!wait_for_row(end / w_ - 1)) {
                rc = kEncRowAboveAborted;
                break;
            }
            rc = writer_->EncodeRange(end);
        }
        for (auto& th : threads)
            th.join();
        EXPECT_EQ(rc, 0u) << "writing the slice at " << first;
        // CABAC: the range's last macroblock wrote end_of_slice_flag 1, which flushed and
        // aligned the code; the slice's end adds no bit, only the unit's end.
        const uint32_t written = bits->GetBitPos();
        const int32_t units = bits->NalCount();
        if (c_.cabac) {
            EXPECT_EQ(written % 8, 0u);
        }
        EXPECT_EQ(writer_->FinishSlice(), 0u);
        if (c_.cabac) {
            EXPECT_EQ(bits->GetBitPos(), written);
        }
        EXPECT_EQ(bits->NalCount(), units + 1);
        return rc == 0;
    }

    // One slice per row, the rows shared out over the threads in turn; each waits for the
    // row above as the wavefront has it.
    bool code_rows(yuv& src, yuv& rec, bool intra) {
        counters_.ResetCounters();
        counters_.SetWord(1);
        std::vector<std::string> slices(static_cast<size_t>(h_));
        std::vector<int> ok(static_cast<size_t>(h_), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < c_.threads; ++t)
            threads.emplace_back([&, t] {
                krvCEncSliceData& loop = *loops_[size_t(t)];
                for (int row = t; row < h_; row += c_.threads) {
                    counters_.GetCondVar(row)->Reset();
                    loop.SetSlice(row, 0, 0);
                    loop.SetRun(row * w_, row * w_ + w_ - 1);
                    fixed_rate& rate = t ? *row_rates_[size_t(t)] : rate_;
                    ok[size_t(row)] = code_slice(loop, rate, src, rec, intra, row * w_, &slices[size_t(row)]);
                    if (!ok[size_t(row)]) counters_.GetCondVar(row)->NotifyEnd();
                }
            });
        for (auto& th : threads)
            th.join();
        for (const std::string& slice : slices)
            stream_ += slice;
        finish_picture(rec, *infos_.back());
        return std::count(ok.begin(), ok.end(), 1) == h_;
    }

    // A loop filter that only gathered strengths filters the whole picture now.
    void finish_picture(yuv& rec, records& r) {
        // Deferred rows leave a macroblock without residual at a row start the slice QP;
        // the predictor is settled row by row before the picture is filtered.
        if (c_.deblock == 2 && c_.threads && c_.deferred)
            for (int row = 0; row < h_; ++row)
                data_->InheritRowQp(row * w_);
        if (c_.deblock == 2 && c_.threads)
            filter_->FilterMbRows(rec.pic->y(), rec.pic->u(), rec.pic->v(), r.qp.data(), r.cqp.data(),
                                  r.type.data(), h_);
    }

    int w_, h_;
    case_desc c_;
    ns_util::krvCThreadMgrWrapper pool_;
    std::unique_ptr<krvCDeblock> filter_;
    ns_util::krvCThreadCvWrapper counters_;
    std::vector<std::unique_ptr<krvCEncSliceData>> loops_;
    std::vector<std::unique_ptr<fixed_rate>> row_rates_;
    fixed_rate rate_;
    std::mt19937 rng_;
    std::vector<int8_t> qp_offsets_;  // the picture's QP-offset map
    krvLayerEncodeConfig layer_{};
    krvCEncSliceData* data_ = nullptr;
    krvEncMbDeferredInfo deferred_;
    std::unique_ptr<krvCEncWppBsWriter> writer_;
    std::string stream_;
    int slice_count_ = 0;
    int slice_first_ = 0;
    std::vector<std::unique_ptr<yuv>> recs_;
    std::vector<std::unique_ptr<records>> infos_;
};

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
        SCOPED_TRACE(describe(c));
        sequence_coder coder(kW, kH, c);
        ASSERT_TRUE(coder.code(src));
        int types[16] = {};
        for (uint8_t t : coder.info(0).type)
            ++types[t & 15];
        RecordProperty("types", std::to_string(types[kMbI16x16]) + "/" + std::to_string(types[kMbI4x4]) + "/" +
                                    std::to_string(types[kMbI8x8]));
        coder.check_with_ffmpeg();
    }
}

// Two pictures of a moving texture: the second mostly the first moved by a fraction of a
// sample, with a still band (P_Skip runs), a band of new content (intra macroblocks in a P
// slice) and a band that moves apart (partitions).
TEST(mb_encoder, p_pictures_through_the_slice_loop_decode_in_ffmpeg_as_reconstructed) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 10, kH = 8;
    const enc_test::texture tex(147);
    std::mt19937 noise(7);
    yuv first(kW, kH), second(kW, kH);
    const auto fill = [&](yuv& pic, int dx, int dy, bool moved) {
        for (int p = 0; p < 3; ++p) {
            const int s = p ? 8 : 16, off = 300 * p;
            for (int y = 0; y < s * kH; ++y)
                for (int x = 0; x < s * kW; ++x) {
                    const int row = p ? 2 * y : y;
                    uint8_t v = tex.at(x + off, y + off);
                    if (moved && row >= 32 && row < 96) v = tex.at(x + off + dx, y + off + dy);
                    if (moved && row >= 96 && row < 112) v = uint8_t(noise());
                    if (moved && row >= 112) v = tex.at(x + off + (x < s * kW / 2 ? dx : -dx), y + off);
                    pic.at(p, x, y) = v;
                }
        }
    };
    fill(first, 0, 0, false);
    fill(second, 3, 1, true);
    const case_desc kCases[] = {{false, false, 27, 5},  {true, false, 27, 5},    {false, true, 32, 5},
                                {true, true, 22, 5},    {false, false, 37, 3, 2}, {true, true, 27, 4, 4},
                                {false, true, 30, 2, 1, 12}, {true, false, 30, 5, 2, 12},
                                // the encoder's quantisation matrices in both kinds of slice
                                {false, true, 27, 2, 1, 0, true}, {true, true, 22, 3, 1, 6, true},
                                {true, false, 32, 2, 4, 0, true}};
    int partitions[16] = {};
    for (const case_desc& c : kCases) {
        SCOPED_TRACE(describe(c));
        sequence_coder coder(kW, kH, c);
        ASSERT_TRUE(coder.code(first));
        ASSERT_TRUE(coder.code(second));
        ASSERT_TRUE(coder.code(second));
        // The picture must have exercised what it was made for.
        EXPECT_GT(coder.count(1, kMbPSkip), 0);
        int inter = 0, intra = 0;
        for (uint8_t t : coder.info(1).type) {
            inter += t < kMbPSkip;
            intra += krvIsIntraMb(t);
            ++partitions[t == kMbP8x8Ref0 ? kMbP8x8 : t & 15];
        }
        EXPECT_GT(inter, 0);
        EXPECT_GT(intra, 0);
        RecordProperty("p_types", std::to_string(coder.count(1, kMbPSkip)) + "/" + std::to_string(inter) + "/" +
                                      std::to_string(intra));
        coder.check_with_ffmpeg();
    }
    // Every partition shape was coded somewhere.
    for (uint8_t t : {kMbP16x16, kMbP16x8, kMbP8x16, kMbP8x8})
        EXPECT_GT(partitions[t], 0) << "type " << int(t);
}

// Uniform noise at fine QPs codes into more bits than H.264 allows a macroblock (and more
// than the 512 bytes the output holds per macroblock): such macroblocks are taken back and
// sent as I_PCM, in I and P slices, so that the stream fits and every decoder reads it.
TEST(mb_encoder, noise_at_fine_qps_falls_back_to_pcm_within_the_macroblock_limit) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 4, kH = 4;
    std::mt19937 rng(146);
    yuv first(kW, kH), second(kW, kH);
    for (yuv* pic : {&first, &second})
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
                for (int x = 0; x < (p ? 8 : 16) * kW; ++x)
                    pic->at(p, x, y) = uint8_t(rng());
    // The QP 12 cases with per-macroblock QPs: the predictor must pass over each I_PCM.
    const case_desc kCases[] = {{false, false, 0, 5},        {true, true, 0, 5},        {false, true, 0, 3, 4},
                                {true, false, 0, 5, 4},      {false, false, 12, 5, 1, 6}, {true, true, 12, 5, 4, 6},
                                {false, true, 12, 4, 4},     {true, false, 12, 2}};
    for (const case_desc& c : kCases) {
        SCOPED_TRACE(describe(c));
        sequence_coder coder(kW, kH, c);
        ASSERT_TRUE(coder.code(first));
        ASSERT_TRUE(coder.code(second));
        for (size_t i = 0; i < 2; ++i) {
            const records& r = coder.info(i);
            const int pcm = coder.count(i, kMbIPcm);
            if (c.qp == 0) {
                EXPECT_EQ(pcm, kW * kH) << "picture " << i;
            }
            for (size_t a = 0; a < r.type.size(); ++a) {
                if (r.type[a] != kMbIPcm) continue;
                EXPECT_EQ(r.qp[a], 0) << a;
                EXPECT_EQ(std::count(r.tc[a].begin(), r.tc[a].end(), 16), 24) << a;
            }
            RecordProperty("pcm" + std::to_string(i), pcm);
        }
        // The limit, plus what a skip run and CABAC's words still held at a macroblock's end
        // can move the measured position by.
        EXPECT_LE(coder.largest_mb(), kMaxMbLayerBits + 48);
        coder.check_with_ffmpeg();
    }
}

// Slices that end where the next macroblock would pass their size: the taken-back macroblock
// opens the next slice, with the skip run and the arithmetic coder as they stood before it.
TEST(mb_encoder, size_limited_slices_decode_in_ffmpeg_as_reconstructed) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 6, kH = 4;
    const enc_test::texture tex(148);
    yuv first(kW, kH), second(kW, kH);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
            for (int x = 0; x < (p ? 8 : 16) * kW; ++x) {
                first.at(p, x, y) = tex.at(x + 200 * p, y);
                // The top half stands still (skip runs), the bottom half moves.
                second.at(p, x, y) = y < (p ? 4 : 8) * kH / 2 ? tex.at(x + 200 * p, y) : tex.at(x + 200 * p + 2, y + 1);
            }
    case_desc kCases[] = {{false, false, 27, 5}, {true, true, 27, 5}, {false, true, 12, 5}, {true, false, 0, 5}};
    for (case_desc& c : kCases) {
        c.slice_bytes = c.qp == 0 ? 900 : 160;  // I_PCM alone takes some 390 bytes
        SCOPED_TRACE(describe(c));
        sequence_coder coder(kW, kH, c);
        ASSERT_TRUE(coder.code(first));
        ASSERT_TRUE(coder.code(second));
        EXPECT_GT(coder.slice_count(), 4);
        RecordProperty("slices", coder.slice_count());
        coder.check_with_ffmpeg();
    }
}

// `frames` pictures of an FFmpeg test source, 4:2:0; empty when FFmpeg cannot make them.
std::vector<std::unique_ptr<yuv>> lavfi_pictures(const std::string& source, int wmb, int hmb, int frames) {
    std::string raw;
    const std::string size = std::to_string(16 * wmb) + "x" + std::to_string(16 * hmb);
    const std::string filter = source.substr(0, source.find(',')) + "=size=" + size + ":rate=25" +
                               (source.find(',') == std::string::npos ? "" : source.substr(source.find(',')));
    std::vector<std::unique_ptr<yuv>> pictures;
    if (!miravon::test::run_command("ffmpeg -v error -f lavfi -i '" + filter + ",format=yuv420p' -frames:v " +
                                        std::to_string(frames) + " -f rawvideo -",
                                    &raw))
        return pictures;
    const size_t bytes = size_t(384) * wmb * hmb;
    for (size_t at = 0; at + bytes <= raw.size() && int(pictures.size()) < frames; at += bytes) {
        pictures.push_back(std::make_unique<yuv>(wmb, hmb));
        yuv& pic = *pictures.back();
        size_t k = at;
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 8 : 16) * hmb; ++y)
                for (int x = 0; x < (p ? 8 : 16) * wmb; ++x)
                    pic.at(p, x, y) = uint8_t(raw[k++]);
    }
    return pictures;
}

// FFmpeg's own test pictures, an I and a P picture each, over QPs, both entropy coders, both
// transform sizes, one and four slices and QPs that jump by up to 25 from the predictor:
// every dimension meets every other at least once.
TEST(mb_encoder, ffmpeg_test_sources_decode_as_reconstructed) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    struct source_case {
        const char* source;
        int wmb, hmb;
        case_desc c;
        bool large = false;  // a second 720p picture pair: not under the sanitizers, which run the first
    };
    const source_case kCases[] = {
        {"testsrc2", 22, 18, {false, false, 22, 5}},
        {"testsrc2", 22, 18, {true, true, 37, 3, 4, 25}},
        {"mandelbrot", 22, 18, {true, false, 27, 2, 1, 25}},
        {"mandelbrot", 22, 18, {false, true, 32, 4, 4}},
        {"testsrc2,noise=alls=8:allf=t", 22, 18, {true, true, 32, 2}},
        {"testsrc2,noise=alls=8:allf=t", 22, 18, {false, false, 22, 2, 4, 25}},
        {"testsrc2", 80, 45, {true, true, 27, 2, 4, 25}},
        {"mandelbrot", 80, 45, {false, false, 22, 2}, true},
        {"testsrc2,noise=alls=8:allf=t", 80, 45, {true, true, 37, 2}, true},
    };
    for (const source_case& k : kCases) {
        if (k.large && (miravon::test::kAddressSanitizer || miravon::test::kThreadSanitizer)) continue;
        SCOPED_TRACE(std::string(k.source) + " " + std::to_string(16 * k.wmb) + " " + describe(k.c));
        const auto pictures = lavfi_pictures(k.source, k.wmb, k.hmb, 2);
        ASSERT_EQ(pictures.size(), 2u);
        sequence_coder coder(k.wmb, k.hmb, k.c);
        for (const auto& picture : pictures)
            ASSERT_TRUE(coder.code(*picture));
        coder.check_with_ffmpeg();
    }
}

// What FFmpeg's `-debug mb_type` shows of each macroblock, picture by picture in decoding
// order: the type letter and the partition mark of every macroblock in raster order. Empty
// when FFmpeg prints no such map.
std::vector<std::vector<std::string>> ffmpeg_mb_types(const std::string& path, int wmb, int hmb) {
    std::string log;
    std::vector<std::vector<std::string>> pictures;
    if (!miravon::test::run_command(
            "{ ffmpeg -hide_banner -threads 1 -debug mb_type -i '" + path + "' -f null - 2>&1; }", &log))
        return pictures;
    // The probe decodes the first pictures too, in a decoder of its own: the maps are those
    // of the last decoder that printed any.
    std::string decoder;
    size_t at = 0;
    int pending = 0;
    while (at < log.size()) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        if (line.find("New frame, type:") != std::string::npos) {
            const std::string name = line.substr(0, line.find(']'));
            if (name != decoder) pictures.clear();
            decoder = name;
            pictures.emplace_back();
            pending = hmb;
            continue;
        }
        if (pending == 0) continue;
        const size_t text = line.find("] ");
        if (text == std::string::npos || line.size() < text + 2 + size_t(3 * wmb)) continue;
        for (int x = 0; x < wmb; ++x)
            pictures.back().push_back(line.substr(text + 2 + size_t(3 * x), 2));
        --pending;
    }
    return pictures;
}

// The mark FFmpeg's map gives a macroblock type of ours.
std::string ffmpeg_mark(uint8_t type) {
    switch (type) {
    case kMbP16x16: return "> ";
    case kMbP16x8: return ">-";
    case kMbP8x16: return ">|";
    case kMbP8x8:
    case kMbP8x8Ref0: return ">+";
    case kMbPSkip: return "S ";
    case kMbI4x4:
    case kMbI8x8: return "i ";
    case kMbI16x16: return "I ";
    case kMbIPcm: return "P ";
    default: return "? ";
    }
}

// A picture whose types are forced: the IDR picture is decided freely with the 8x8 transform
// (intra 4x4, 8x8 and 16x16), then the P picture follows per-macroblock records as a
// re-encoding does (level 1): every partition shape, P_Skip, intra 16x16 in its four modes
// with the four chroma modes, intra 4x4 with all nine modes, and noise at QP 0 that can only
// go out as I_PCM. FFmpeg decodes both to the reconstruction, and its macroblock map shows
// the types the records say were coded.
TEST(mb_encoder, a_picture_of_forced_types_decodes_and_shows_its_types_in_ffmpeg) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 8, kH = 4, kQp = 24;
    constexpr int kPcm = 23;
    const enc_test::texture tex(1460);
    std::mt19937 noise(1460);
    yuv first(kW, kH), second(kW, kH);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
            for (int x = 0; x < (p ? 8 : 16) * kW; ++x) {
                const int s = p ? 1 : 2;  // the pan (4, -2) in chroma samples too
                const int mb = y / (p ? 8 : 16) * kW + x / (p ? 8 : 16);
                // A flat bottom row, which intra 16x16 suits.
                first.at(p, x, y) = mb >= 3 * kW ? uint8_t(90) : tex.at(x + 300 * p, y + 300 * p);
                second.at(p, x, y) = tex.at(x + 2 * s + 300 * p, y - s + 300 * p);
                if (mb == kPcm) second.at(p, x, y) = uint8_t(noise());
            }
    // Inter types carry a vector per partition (quarter samples); intra types their modes.
    struct forced {
        uint8_t type;
        int16_t mv[4][2];  // at the 8x8 blocks in raster order
        uint8_t i16, chroma;
    };
    constexpr int16_t A[2] = {16, -8}, B[2] = {13, -6}, C[2] = {18, -9}, D[2] = {14, -10};
    const auto inter = [](uint8_t t, const int16_t* a, const int16_t* b, const int16_t* c, const int16_t* d) {
        return forced{t, {{a[0], a[1]}, {b[0], b[1]}, {c[0], c[1]}, {d[0], d[1]}}, 0, 0};
    };
    const auto intra16 = [](uint8_t mode, uint8_t chroma) { return forced{kMbI16x16, {}, mode, chroma}; };
    const forced i4{kMbI4x4, {}, 0, 2};
    // Row 0 has no top neighbour, so P_Skip's vector there is zero.
    constexpr int16_t Z[2] = {0, 0};
    const std::vector<forced> plan = {
        inter(kMbPSkip, Z, Z, Z, Z), inter(kMbP16x16, A, A, A, A), inter(kMbP16x8, A, A, B, B),
        inter(kMbP8x16, C, A, C, A), inter(kMbP8x8, A, B, C, D), inter(kMbPSkip, Z, Z, Z, Z),
        inter(kMbP8x8Ref0, D, C, B, A), inter(kMbP16x16, B, B, B, B),
        inter(kMbP16x16, A, A, A, A), intra16(0, 0), intra16(1, 1), intra16(2, 2), intra16(3, 3), i4, i4,
        inter(kMbP16x8, B, B, A, A),
        inter(kMbP8x16, A, B, A, B), i4, intra16(3, 0), intra16(0, 3), inter(kMbP8x8, D, A, B, C), intra16(2, 1),
        intra16(1, 2), intra16(2, 0),  // the noise: I_PCM
        inter(kMbP16x16, C, C, C, C), inter(kMbP16x8, C, C, D, D), i4, inter(kMbP8x16, D, A, D, A),
        inter(kMbP16x16, D, D, D, D), intra16(0, 1), inter(kMbP8x8, B, C, D, A), inter(kMbP16x16, A, A, A, A)};
    ASSERT_EQ(plan.size(), size_t(kW * kH));
    std::vector<krvTrcMbRecord> in(plan.size());
    std::vector<krvTrcGuidanceRecord> guide(plan.size());  // no guidance: the input is followed
    for (size_t n = 0; n < plan.size(); ++n) {
        const forced& f = plan[n];
        in[n] = {};
        in[n].type = f.type;
        in[n].i16_mode = f.i16;
        in[n].chroma_mode = f.chroma;
        for (int b = 0; b < 16; ++b) {
            const int q = (b >> 3) * 2 + ((b & 3) >> 1);  // raster 4x4 block → raster 8x8 block
            in[n].mv[b][0] = f.mv[q][0];
            in[n].mv[b][1] = f.mv[q][1];
            // All nine 4x4 modes, in a different order in each macroblock.
            in[n].intra_modes[b] = uint8_t((b + 5 * n) % 9);
        }
    }
    for (const bool cabac : {false, true}) {
        case_desc c{cabac, true, kQp, 5};
        SCOPED_TRACE(describe(c));
        sequence_coder coder(kW, kH, c);
        // A coarser IDR picture, where the decision also takes the 8x8 transform.
        coder.set_mb_qps([](int) { return kQp + 4; });
        ASSERT_TRUE(coder.code(first));
        coder.set_level(1, in.data(), guide.data());
        coder.set_mb_qps([](int mb) { return mb == kPcm ? 0 : kQp; });
        ASSERT_TRUE(coder.code(second));
        coder.check_with_ffmpeg();
        for (uint8_t t : {kMbI4x4, kMbI8x8, kMbI16x16})
            EXPECT_GT(coder.count(0, t), 0) << "the IDR picture has type " << int(t);
        const records& r = coder.info(1);
        int i4_modes = 0;
        for (size_t n = 0; n < plan.size(); ++n) {
            const uint8_t want = n == kPcm ? kMbIPcm : plan[n].type == kMbP8x8Ref0 ? kMbP8x8 : plan[n].type;
            EXPECT_TRUE(r.type[n] == want || (want == kMbP8x8 && r.type[n] == kMbP8x8Ref0))
                << "macroblock " << n << " type " << int(r.type[n]);
            if (r.type[n] == kMbI4x4)
                for (uint8_t m : r.modes[n])
                    i4_modes |= 1 << m;
        }
        EXPECT_EQ(i4_modes, 0x1FF) << "all nine 4x4 modes";
        miravon::test::temp_dir dir;
        const std::string path = dir / "forced.264";
        miravon::test::write_file(path, coder.stream());
        const auto maps = ffmpeg_mb_types(path, kW, kH);
        ASSERT_EQ(maps.size(), 2u) << "FFmpeg printed no macroblock map";
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(maps[i].size(), size_t(kW * kH));
            for (size_t n = 0; n < maps[i].size(); ++n)
                EXPECT_EQ(maps[i][n], ffmpeg_mark(coder.info(i).type[n])) << "picture " << i << " macroblock " << n;
        }
    }
}

// Row threads, one slice per row, against one loop coding the same slices in turn: the same
// bits and the same reconstruction, with the loop filter in the loop (each row filtered by
// the loop as the rows finish, or the picture filtered at its end), and FFmpeg decodes them
// to that reconstruction. A picture one macroblock wide too, where column 0 ends the row.
TEST(mb_encoder, row_threads_code_what_one_loop_codes) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const enc_test::texture tex(114);
    std::mt19937 noise(114);
    for (const auto& [w, h] : {std::pair{6, 5}, std::pair{1, 6}}) {
        yuv first(w, h), second(w, h);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 8 : 16) * h; ++y)
                for (int x = 0; x < (p ? 8 : 16) * w; ++x) {
                    first.at(p, x, y) = tex.at(x + 100 * p, y);
                    second.at(p, x, y) = tex.at(x + 100 * p + 3, y + (x > 40 ? 2 : 0));
                    // A row of noise, which fine QPs send as I_PCM.
                    if (y / (p ? 8 : 16) == 1) first.at(p, x, y) = second.at(p, x, y) = uint8_t(noise());
                }
        // Coarse and fixed, and fine with QPs that jump around the predictor (some noise
        // macroblocks become I_PCM): the loop filter must see each macroblock's own QP.
        for (const auto& [cabac, qp, jitter] : {std::tuple{false, 30, 0}, std::tuple{true, 30, 0},
                                                std::tuple{false, 8, 25}, std::tuple{true, 8, 25}}) {
            if (w == 1 && jitter) continue;  // the narrow picture is about waking the row below
            case_desc c{cabac, true, qp, 2, h, jitter};
            c.deblock = 1;
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + describe(c));
            sequence_coder serial(w, h, c);
            ASSERT_TRUE(serial.code(first));
            ASSERT_TRUE(serial.code(second));
            serial.check_with_ffmpeg();
            for (const int deblock : {1, 2})
                for (const int threads : {2, 3, 4}) {
                    if (threads > h || (w == 1 && threads > 2)) continue;
                    c.deblock = deblock;
                    c.threads = threads;
                    SCOPED_TRACE(describe(c));
                    sequence_coder rows(w, h, c);
                    ASSERT_TRUE(rows.code(first));
                    ASSERT_TRUE(rows.code(second));
                    EXPECT_TRUE(rows.stream() == serial.stream());
                    for (size_t i = 0; i < 2; ++i)
                        EXPECT_TRUE(rows.reconstruction(i).visible() == serial.reconstruction(i).visible()) << i;
                }
        }
    }
}

// Macroblocks coded in deferred mode (intra 4x4, 8x8 and 16x16, partitions, P_Skip, intra in
// P slices) and written by the wavefront writer row by row: the same bits and the same
// reconstruction as immediate mode, in both entropy coders, with and without the 8x8
// transform, one and two slices and per-macroblock QPs from the QP-offset map; FFmpeg decodes them
// to that reconstruction. The last macroblock of each picture is made I_PCM before writing
// (no decision chooses it, and nothing after it reads it): the writer sends it as
// reconstructed.
TEST(mb_encoder, deferred_macroblocks_through_the_wavefront_writer_code_what_immediate_mode_codes) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kW = 6, kH = 5;
    const enc_test::texture tex(134);
    yuv first(kW, kH), second(kW, kH);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
            for (int x = 0; x < (p ? 8 : 16) * kW; ++x) {
                const int row = y / (p ? 8 : 16);
                // A smooth row (intra 16x16) in textured ones.
                first.at(p, x, y) = row == 1 ? uint8_t(60 + x / 2) : tex.at(x + 100 * p, y);
                // Still rows (P_Skip), rows moved apart (partitions), new content (intra).
                second.at(p, x, y) = row <= 1   ? first.at(p, x, y)
                                     : row == 4 ? uint8_t((x * 5 + y * 9) & 0xff)
                                                : tex.at(x + 100 * p + (x < 8 * kW / (p ? 2 : 1) ? 3 : -3), y + 1);
            }
    int types[16] = {};
    for (const bool cabac : {false, true})
        for (const auto& [t8x8, qp, jitter, slices] : {std::tuple{true, 30, 0, 1}, std::tuple{cabac, 22, 12, 2}}) {
            case_desc c{cabac, t8x8, qp, 5, slices, jitter};
            c.qp_map = jitter != 0;  // a deferred macroblock's own QP comes from the map
            SCOPED_TRACE(describe(c));
            sequence_coder immediate(kW, kH, c);
            ASSERT_TRUE(immediate.code(first));
            ASSERT_TRUE(immediate.code(second));
            c.deferred = true;
            sequence_coder deferred(kW, kH, c);
            ASSERT_TRUE(deferred.code(first));
            ASSERT_TRUE(deferred.code(second));
            EXPECT_TRUE(deferred.stream() == immediate.stream());
            for (size_t i = 0; i < 2; ++i) {
                EXPECT_TRUE(deferred.reconstruction(i).visible() == immediate.reconstruction(i).visible()) << i;
                for (uint8_t t : deferred.info(i).type)
                    ++types[t & 15];
            }
            deferred.check_with_ffmpeg();
            if (jitter) continue;

            sequence_coder pcm(kW, kH, c);
            pcm.before_writing = [](records& r, krvEncMbDeferredInfo& d, int last) {
                r.type[size_t(last)] = kMbIPcm;
                r.cbp[size_t(last)] = 63;
                std::fill_n(d.array(kDeferredNonZero) + 24 * last, 24, uint8_t(16));
            };
            ASSERT_TRUE(pcm.code(first));
            ASSERT_TRUE(pcm.code(second));
            pcm.check_with_ffmpeg();
        }
    for (uint8_t t : {kMbP16x16, kMbPSkip, kMbI4x4, kMbI8x8, kMbI16x16})
        EXPECT_GT(types[t], 0) << "type " << int(t);
}

// Uniform noise at QP 0 coded in deferred mode takes more than the 512 bytes per macroblock
// that the output holds (deferred macroblocks have no size to fall back to I_PCM by): the
// writer stops with the overflow code and writes nothing outside its window.
TEST(mb_encoder, a_deferred_slice_that_overflows_its_output_fails_with_the_overflow_code) {
    constexpr int kW = 4, kH = 4;
    std::mt19937 rng(134);
    yuv src(kW, kH), rec(kW, kH, 32);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
            for (int x = 0; x < (p ? 8 : 16) * kW; ++x)
                src.at(p, x, y) = uint8_t(rng());
    for (const bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        records info(kW * kH);
        fixed_rate rate(0);
        krvLayerEncodeConfig layer{};
        layer.cavlc = cabac ? 0 : 1;
        layer.md = 5;
        krv_result rc = 1;
        auto loop = krvCreateEncSliceData(0, 0, 0, nullptr, nullptr, &rc);
        ASSERT_EQ(rc, 0u);
        loop->SetRateController(&rate);
        ASSERT_EQ(loop->SetFrameSize(16 * kW, 16 * kH), 0u);
        ASSERT_EQ(loop->SetPictureParams(&layer), 0u);
        loop->SetMbInfoArrays(&info.arrays);
        krvEncMbDeferredInfo deferred;
        ASSERT_TRUE(deferred.Alloc(kW * kH));
        loop->SetDeferredInfo(&deferred);
        loop->SetRun(0, kW * kH - 1);
        ASSERT_EQ(loop->EncodeSlice(src.pic.get(), rec.pic.get(), 2, 1, nullptr), 0u);
        auto writer = krvCreateWppBsWriter(0, 0, 0, &rc);
        ASSERT_EQ(rc, 0u);
        ASSERT_EQ(writer->AllocFrameBuffers(16 * kW, 16 * kH), 0u);
        ASSERT_EQ(writer->SetPicture(&layer, 0), 0u);
        ASSERT_EQ(writer->SetRateCtrl(&rate, 0), 0u);
        writer->SetRecords(&info.arrays, &deferred);
        krvWppSliceSetup setup;
        setup.recon = rec.pic.get();
        writer->SetSlice(setup);
        // The window in its own allocation, so that a write past it is a sanitizer report.
        std::vector<uint8_t> window(size_t(kW * kH) * 512);
        krvCEncBitstream bits;
        bits.Init(window.data(), int32_t(window.size()));
        if (cabac) writer->StartCabac(3, 0);
        ASSERT_EQ(writer->StartSlice(&bits), 0u);
        writer->SetRange(0, kW * kH - 1);
        EXPECT_EQ(writer->EncodeRange(kW * kH), kEncOverflow);
        EXPECT_TRUE(bits.Overflowed());
    }
}

// A slice whose output window is too small for what it codes (noise at QP 0 goes out as
// I_PCM, 384 bytes a macroblock, into 300 bytes a macroblock) fails with the overflow code
// and writes nothing outside the window, in both entropy coders, one slice and four.
TEST(mb_encoder, an_immediate_slice_that_overflows_its_output_fails_with_the_overflow_code) {
    constexpr int kW = 4, kH = 4;
    std::mt19937 rng(146);
    yuv src(kW, kH), rec(kW, kH, 32);
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? 8 : 16) * kH; ++y)
            for (int x = 0; x < (p ? 8 : 16) * kW; ++x)
                src.at(p, x, y) = uint8_t(rng());
    for (const bool cabac : {false, true})
        for (const int slices : {1, 4}) {
            SCOPED_TRACE(std::string(cabac ? "CABAC" : "CAVLC") + " slices " + std::to_string(slices));
            records info(kW * kH);
            fixed_rate rate(0);
            krvLayerEncodeConfig layer{};
            layer.cavlc = cabac ? 0 : 1;
            layer.md = 5;
            krv_result rc = 1;
            auto loop = krvCreateEncSliceData(0, 0, 0, nullptr, nullptr, &rc);
            ASSERT_EQ(rc, 0u);
            loop->SetRateController(&rate);
            ASSERT_EQ(loop->SetFrameSize(16 * kW, 16 * kH), 0u);
            ASSERT_EQ(loop->SetPictureParams(&layer), 0u);
            loop->SetMbInfoArrays(&info.arrays);
            const int per_slice = kW * kH / slices;
            for (int s = 0; s < slices; ++s) {
                // Each window in its own allocation, so that a write past it is a sanitizer report.
                std::vector<uint8_t> window(size_t(per_slice) * 300);
                krvCEncBitstream bits;
                bits.Init(window.data(), int32_t(window.size()));
                loop->SetSlice(s, s * per_slice / kW, 0);
                loop->SetRun(s * per_slice, (s + 1) * per_slice - 1);
                if (cabac) loop->StartCabacSlice(&bits, 3, 0);
                EXPECT_EQ(loop->EncodeSlice(src.pic.get(), rec.pic.get(), 2, s + 1, &bits), kEncOverflow);
                EXPECT_TRUE(bits.Overflowed());
            }
        }
}

// The factory makes the encoder of the kind, screen content for kind 1; a missing picture is
// refused before anything changes (the screen encoder keeps its text mode).
TEST(mb_encoder, the_factory_makes_the_encoder_of_the_kind_and_a_missing_picture_is_refused) {
    krvEncMbContext context{};
    for (const int kind : {0, 1}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        krv_result rc = 1;
        auto encoder = krvCreateMbEncoder(0, kind, 0, &context, &rc);
        ASSERT_EQ(rc, 0u);
        ASSERT_NE(encoder, nullptr);
        auto* screen = dynamic_cast<krvCScMbEncoder*>(encoder.get());
        EXPECT_EQ(screen != nullptr, kind == 1);
        EXPECT_EQ(encoder->SetPicture(nullptr, 26), kMbEncNoPicture);
        if (!screen) continue;
        EXPECT_EQ(screen->text_mode(), 2);
        krvLayerEncodeConfig layer{};
        layer.cavlc = 1;
        ASSERT_EQ(encoder->SetPicture(&layer, 26), 0u);
        EXPECT_EQ(screen->text_mode(), 1) << "no copies within the picture: text mode 1";
        EXPECT_EQ(encoder->SetPicture(nullptr, 26), kMbEncNoPicture);
        EXPECT_EQ(screen->text_mode(), 1);
    }
}

// The writer's inputs that the slice must give: their codes.
TEST(mb_encoder, the_wavefront_writer_refuses_a_missing_rate_controller_or_picture) {
    krv_result rc = 1;
    auto writer = krvCreateWppBsWriter(0, 0, 0, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(writer->SetRateCtrl(nullptr, 0), kWppNoRateCtrl);
    EXPECT_EQ(writer->SetPicture(nullptr, 0), kWppNoPicture);
    EXPECT_EQ(writer->EncodeRange(1), kWppNotReady);
}

// One slice in wavefront order: row threads code the rows in deferred mode, each waiting for
// the row above, and the writer writes each row as soon as it is finished. The bits and the
// reconstruction are those of one loop coding the slice, with the loop filter in the loop
// (by the row threads, or over the picture at its end), in both entropy coders; FFmpeg
// decodes them. Per-macroblock QPs from the QP-offset map too (no bit-exactness there: a
// row starts before the row above has fixed its last QP), and a picture one macroblock wide.
TEST(mb_encoder, one_slice_in_wavefront_order_codes_what_one_loop_codes) {
    if (!miravon::test::run_command("ffmpeg -hide_banner -version"))
        GTEST_SKIP() << "ffmpeg is not installed";
    const enc_test::texture tex(1140);
    for (const auto& [w, h] : {std::pair{6, 5}, std::pair{1, 4}}) {
        yuv first(w, h), second(w, h);
        for (int p = 0; p < 3; ++p)
            for (int y = 0; y < (p ? 8 : 16) * h; ++y)
                for (int x = 0; x < (p ? 8 : 16) * w; ++x) {
                    first.at(p, x, y) = tex.at(x + 100 * p, y);
                    second.at(p, x, y) = y < (p ? 8 : 16) ? first.at(p, x, y) : tex.at(x + 100 * p + 3, y + (x > 40 ? 2 : 0));
                }
        for (const bool cabac : {false, true}) {
            case_desc c{cabac, true, 28, 3, 1};
            c.deblock = 1;
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + describe(c));
            sequence_coder serial(w, h, c);
            ASSERT_TRUE(serial.code(first));
            ASSERT_TRUE(serial.code(second));
            c.deferred = true;
            for (const auto& [deblock, threads] : {std::pair{1, 2}, std::pair{2, 3}, std::pair{1, 4}}) {
                if (threads > h || (w == 1 && threads > 2)) continue;
                c.deblock = deblock;
                c.threads = threads;
                SCOPED_TRACE(describe(c));
                sequence_coder rows(w, h, c);
                ASSERT_TRUE(rows.code(first));
                ASSERT_TRUE(rows.code(second));
                EXPECT_TRUE(rows.stream() == serial.stream());
                for (size_t i = 0; i < 2; ++i)
                    EXPECT_TRUE(rows.reconstruction(i).visible() == serial.reconstruction(i).visible()) << i;
            }
            if (w == 1) continue;
            case_desc jumpy{cabac, true, 26, 3, 1, 10};
            jumpy.deblock = cabac ? 1 : 2;
            jumpy.threads = 3;
            jumpy.deferred = true;
            jumpy.qp_map = true;
            SCOPED_TRACE(describe(jumpy));
            sequence_coder rows(w, h, jumpy);
            ASSERT_TRUE(rows.code(first));
            ASSERT_TRUE(rows.code(second));
            rows.check_with_ffmpeg();
        }
    }
}

}  // namespace
