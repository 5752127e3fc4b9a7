// Writing a 1280x720 P picture (a textured picture panned by a fraction of a sample, fixed QP
// 27, one slice, CABAC with the 8x8 transform, one thread): the wavefront writer's EncodeRange
// and FinishSlice over the picture's macroblocks as deferred mode stored them ("miravon")
// beside the writing that immediate mode does for the same macroblocks ("immediate": the time
// immediate mode takes beyond deferred mode, which decides, codes and reconstructs the same
// macroblocks and writes nothing). Both write the same bytes, which the set-up checks. No
// library writes an encoder's stored macroblocks, so immediate mode is the reference; the goal
// is the writer at most 1.1 times immediate-mode writing. Deferred mode also stores what the
// writer reads, so the difference counts immediate-mode writing short by that storing and the
// printed ratio is an upper bound of the writer's (an instruction count of the writing
// functions alone, under callgrind, gives the exact one). Each iteration times every part
// twice and keeps the faster; the whole deferred path over immediate mode is printed too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/krv_enc_wpp_writer.h"
#include "codec/util/krv_cpu.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/enc_picture_harness.h"
#include "tests/codec/avc/enc_slice_harness.h"

namespace {

using namespace ns_avc;
using enc_test::fixed_rate;
using enc_test::records;
using enc_test::yuv;

constexpr int kW = 80, kH = 45, kMbs = kW * kH, kQp = 27;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class picture_writer {
public:
    picture_writer() : source_i_(kW, kH), source_p_(kW, kH), ref_(kW, kH, 32), rec_(kW, kH, 32), ref_info_(kMbs),
                       info_(kMbs), rate_(kQp) {
        static const enc_test::texture tex(720);
        enc_test::paint_panned(source_i_, source_p_, tex, 3, 1);
        layer_.cavlc = 0;
        layer_.md = 3;
        krv_result rc = 1;
        loop_ = krvCreateEncSliceData(0, 0, ns_util::g_krvCpuFlags, nullptr, &counters_, &rc);
        if (rc != 0) return;
        loop_->SetRateController(&rate_);
        loop_->SetPpsBytes(0, 1, 0);
        if (loop_->SetFrameSize(16 * kW, 16 * kH) != 0 || loop_->SetPictureParams(&layer_) != 0) return;
        writer_ = krvCreateWppBsWriter(0, 0, ns_util::g_krvCpuFlags, &rc);
        if (rc != 0 || !deferred_.Alloc(kMbs) || writer_->AllocFrameBuffers(16 * kW, 16 * kH) != 0 ||
            writer_->SetPicture(&layer_, kQp) != 0 || writer_->SetRateCtrl(&rate_, 0) != 0)
            return;
        immediate_out_.assign(size_t(kMbs) * 512 + 4096, 0);
        writer_out_.assign(immediate_out_.size(), 0);
        // The reference: the I picture, coded in immediate mode.
        krvCEncBitstream bits;
        if (!Immediate(source_i_, ref_, ref_info_, 2, &bits)) return;
        ref_.pic->state = kPicReference;
        ref_.pic->picture_record = &ref_info_;
        if (ref_.pic->ExtendBorders() != 0) return;
        krvCYuvPicture* list[1] = {ref_.pic.get()};
        if (loop_->SetRefList0(list, 1) != 0) return;
        // Same bytes both ways, or the comparison means nothing.
        krvCEncBitstream immediate, written;
        if (!CodeImmediate(&immediate) || !CodeDeferred() || !Write(&written)) return;
        ready_ = immediate.GetBitPos() == written.GetBitPos() &&
                 std::memcmp(immediate_out_.data(), writer_out_.data(), immediate.GetBitPos() / 8) == 0;
        bytes_ = immediate.GetBitPos() / 8;
    }

    bool ready() const { return ready_; }
    uint32_t bytes() const { return bytes_; }

    bool CodeImmediate(krvCEncBitstream* bits) { return Immediate(source_p_, rec_, info_, 0, bits); }
    bool CodeDeferred() {
        loop_->SetMbInfoArrays(&info_.arrays);
        loop_->SetDeferredInfo(&deferred_);
        loop_->SetSlice(0, 0, 0);
        loop_->SetRun(0, kMbs - 1);
        const bool ok = loop_->EncodeSlice(source_p_.pic.get(), rec_.pic.get(), 0, 1, nullptr) == 0;
        loop_->SetDeferredInfo(nullptr);
        return ok;
    }
    // The stored picture through the writer, after a two-byte stand-in for the slice header.
    bool Write(krvCEncBitstream* bits) {
        bits->Init(writer_out_.data(), static_cast<int32_t>(writer_out_.size()));
        bits->PutBits(16, 0);
        writer_->SetRecords(&info_.arrays, &deferred_);
        krvWppSliceSetup setup;
        setup.slice_type = 0;
        setup.slice_tag = 1;
        setup.transform8x8 = 1;
        setup.recon = rec_.pic.get();
        writer_->SetSlice(setup);
        bits->AlignWithOnes();
        writer_->StartCabac(0, kQp);
        if (writer_->StartSlice(bits) != 0) return false;
        writer_->SetRange(0, kMbs - 1);
        return writer_->EncodeRange(kMbs) == 0 && writer_->FinishSlice() == 0 && !bits->Overflowed();
    }

private:
    bool Immediate(yuv& src, yuv& rec, records& info, int slice_type, krvCEncBitstream* bits) {
        bits->Init(immediate_out_.data(), static_cast<int32_t>(immediate_out_.size()));
        bits->PutBits(16, 0);
        loop_->SetMbInfoArrays(&info.arrays);
        loop_->SetSlice(0, 0, 0);
        loop_->SetRun(0, kMbs - 1);
        bits->AlignWithOnes();
        loop_->StartCabacSlice(bits, slice_type == 2 ? 3 : 0, kQp);
        if (loop_->EncodeSlice(src.pic.get(), rec.pic.get(), slice_type, 1, bits) != 0) return false;
        bits->FlushBits();
        bits->MarkNalEnd();
        return !bits->Overflowed();
    }

    yuv source_i_, source_p_, ref_, rec_;
    records ref_info_, info_;
    fixed_rate rate_;
    krvLayerEncodeConfig layer_{};
    ns_util::krvCThreadCvWrapper counters_;
    std::unique_ptr<krvCEncSliceData> loop_;
    std::unique_ptr<krvCEncWppBsWriter> writer_;
    krvEncMbDeferredInfo deferred_;
    std::vector<uint8_t> immediate_out_, writer_out_;
    bool ready_ = false;
    uint32_t bytes_ = 0;
};

picture_writer& shared_writer() {
    static picture_writer w;
    return w;
}

// writer: the wavefront writer's time; else immediate-mode writing (immediate − deferred).
void write_p720(benchmark::State& state, bool writer) {
    picture_writer& w = shared_writer();
    if (!w.ready()) return state.SkipWithError("set-up failed, or the writer's bytes differ from immediate mode's");
    double whole = 0, immediate_total = 0;
    for (auto _ : state) {
        double best_i = 1e9, best_d = 1e9, best_w = 1e9;
        for (int round = 0; round < 2; ++round) {
            krvCEncBitstream bits;
            auto start = std::chrono::steady_clock::now();
            if (!w.CodeImmediate(&bits)) return state.SkipWithError("immediate mode failed");
            best_i = std::min(best_i, seconds_since(start));
            start = std::chrono::steady_clock::now();
            if (!w.CodeDeferred()) return state.SkipWithError("deferred mode failed");
            best_d = std::min(best_d, seconds_since(start));
            start = std::chrono::steady_clock::now();
            if (!w.Write(&bits)) return state.SkipWithError("the writer failed");
            best_w = std::min(best_w, seconds_since(start));
        }
        state.SetIterationTime(writer ? best_w : std::max(best_i - best_d, 1e-6));
        whole += best_d + best_w;
        immediate_total += best_i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kMbs);
    state.counters["bytes"] = double(w.bytes());
    // The deferred path as a whole (code, then write) over immediate mode.
    state.counters["deferred_over_immediate"] = immediate_total > 0 ? whole / immediate_total : 0;
}

const bool kGoal = bench_goal("enc_wpp_write_p720", 1.0 / 1.1, "immediate");

}  // namespace

BENCHMARK_CAPTURE(write_p720, immediate, false)
    ->Name("enc_wpp_write_p720/immediate")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);
BENCHMARK_CAPTURE(write_p720, writer, true)
    ->Name("enc_wpp_write_p720/miravon")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(8);
