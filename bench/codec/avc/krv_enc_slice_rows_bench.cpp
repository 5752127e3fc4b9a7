// One 1920x1088 P picture (a textured picture panned by a fraction of a sample) through the
// encoder's slice-data loop at fixed QP 27: one loop codes it as one slice per macroblock
// row ("serial"); four row threads code the same slices in wavefront order ("slice_rows");
// four row threads code the picture as one slice in wavefront order, their macroblocks
// deferred and written by the wavefront writer as each row finishes ("miravon"). The
// printed ratios are the threaded times over the serial time; the goal is a speed-up of at
// least 2 where four cores exist. The ratio against a whole other encoder belongs to the
// encoder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <memory>
#include <thread>
#include <vector>

#include "codec/avc/krv_enc_slice_data.h"
#include "codec/avc/krv_enc_wpp_writer.h"
#include "support/bench_goal.h"
#include "codec/util/krv_cpu.h"
#include "tests/codec/avc/enc_picture_harness.h"
#include "tests/codec/avc/enc_slice_harness.h"

namespace {

using namespace ns_avc;
using enc_test::fixed_rate;
using enc_test::records;
using enc_test::yuv;

constexpr int kW = 120, kH = 68, kQp = 27, kThreads = 4;

class row_coder {
public:
    row_coder() : source_i_(kW, kH), source_p_(kW, kH), ref_(kW, kH, 32), rec_(kW, kH, 32), ref_info_(kW * kH),
                  info_(kW * kH) {
        static const enc_test::texture tex(1080);
        enc_test::paint_panned(source_i_, source_p_, tex, 3, 1);
        layer_.cavlc = 0;
        layer_.md = 3;
        layer_.thread.row_parallel = 1;
        for (int t = 0; t < kThreads; ++t) {
            krv_result rc = 1;
            loops_.push_back(krvCreateEncSliceData(0, 0, ns_util::g_krvCpuFlags, nullptr, &counters_, &rc));
            rates_.emplace_back(new (std::nothrow) fixed_rate(kQp));
            if (rc != 0 || !rates_.back()) return;
            krvCEncSliceData& loop = *loops_.back();
            loop.SetRateController(rates_.back().get());
            loop.SetPpsBytes(0, 1, 0);
            if (loop.SetFrameSize(16 * kW, 16 * kH) != 0) return;
        }
        buffers_.assign(kH, std::vector<uint8_t>(size_t(kW) * 512 + 4096));
        krv_result rc = 1;
        writer_ = krvCreateWppBsWriter(0, 0, ns_util::g_krvCpuFlags, &rc);
        if (rc != 0 || !deferred_.Alloc(kW * kH) || writer_->AllocFrameBuffers(16 * kW, 16 * kH) != 0 ||
            writer_->SetPicture(&layer_, kQp) != 0 || writer_->SetRateCtrl(rates_[0].get(), 0) != 0)
            return;
        slice_.assign(size_t(kW * kH) * 512 + 4096, 0);
        // The reference: the I picture, coded by one loop.
        if (!Configure(0) || !CodePicture(source_i_, ref_, ref_info_, 2, 1)) return;
        ref_.pic->state = kPicReference;
        ref_.pic->picture_record = &ref_info_;
        if (ref_.pic->ExtendBorders() != 0) return;
        krvCYuvPicture* list[1] = {ref_.pic.get()};
        for (auto& loop : loops_)
            if (loop->SetRefList0(list, 1) != 0) return;
        ready_ = true;
    }

    bool ready() const { return ready_; }
    // The P picture with `threads` row threads (1: one loop, no waiting): its bytes.
    int64_t Code(int threads) {
        if (!Configure(threads > 1)) return -1;
        if (threads < 0) return CodeOneSlice(-threads);
        if (!CodePicture(source_p_, rec_, info_, 0, threads)) return -1;
        int64_t bytes = 0;
        for (int64_t b : row_bytes_)
            bytes += b;
        return bytes;
    }

private:
    bool Configure(bool rows) {
        layer_.thread.row_parallel = rows ? 1 : 0;
        for (auto& loop : loops_)
            if (loop->SetPictureParams(&layer_) != 0) return false;
        return true;
    }

    bool CodePicture(yuv& src, yuv& rec, records& info, int slice_type, int threads) {
        counters_.ResetCounters();
        counters_.SetWord(threads > 1 ? 1 : 0);
        row_bytes_.assign(kH, 0);
        std::vector<int> ok(kH, 0);
        const auto run = [&](int t) {
            krvCEncSliceData& loop = *loops_[size_t(t)];
            loop.SetMbInfoArrays(&info.arrays);
            for (int row = t; row < kH; row += threads) {
                counters_.GetCondVar(row)->Reset();
                krvCEncBitstream bits;
                bits.Init(buffers_[size_t(row)].data(), static_cast<int32_t>(buffers_[size_t(row)].size()));
                bits.PutBits(16, 0);  // where the slice header would be: the code starts after it
                loop.SetSlice(row, 0, 0);
                loop.SetRun(row * kW, row * kW + kW - 1);
                loop.StartCabacSlice(&bits, slice_type == 2 ? 3 : 0, kQp);
                ok[size_t(row)] = loop.EncodeSlice(src.pic.get(), rec.pic.get(), slice_type, row * kW + 1, &bits) == 0;
                if (!ok[size_t(row)]) counters_.GetCondVar(row)->NotifyEnd();
                bits.FlushBits();
                row_bytes_[size_t(row)] = bits.GetBitPos() / 8;
            }
        };
        if (threads == 1) {
            run(0);
        } else {
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back(run, t);
            for (auto& th : pool)
                th.join();
        }
        return std::count(ok.begin(), ok.end(), 1) == kH;
    }

    // One slice: the row threads code their rows in deferred mode while this thread writes
    // each finished row.
    int64_t CodeOneSlice(int threads) {
        counters_.ResetCounters();
        counters_.SetWord(1);
        std::vector<int> done(kH, 0);
        std::mutex mutex;
        std::condition_variable finished;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                krvCEncSliceData& loop = *loops_[size_t(t)];
                loop.SetMbInfoArrays(&info_.arrays);
                loop.SetDeferredInfo(&deferred_);
                for (int row = t; row < kH; row += threads) {
                    counters_.GetCondVar(row)->Reset();
                    loop.SetSlice(0, 0, 0, kH - 1);
                    loop.SetRun(row * kW, row * kW + kW - 1);
                    const bool ok = loop.EncodeSlice(source_p_.pic.get(), rec_.pic.get(), 0, 1, nullptr) == 0;
                    if (!ok) counters_.GetCondVar(row)->NotifyEnd();
                    const std::lock_guard<std::mutex> lock(mutex);
                    done[size_t(row)] = ok ? 1 : -1;
                    finished.notify_all();
                }
                loop.SetDeferredInfo(nullptr);
            });
        krvCEncBitstream bits;
        bits.Init(slice_.data(), static_cast<int32_t>(slice_.size()));
        bits.PutBits(16, 0);  // where the slice header would be
        writer_->SetRecords(&info_.arrays, &deferred_);
        krvWppSliceSetup setup;
        setup.slice_type = 0;
        setup.transform8x8 = 1;
        setup.recon = rec_.pic.get();
        writer_->SetSlice(setup);
        bits.AlignWithOnes();
        writer_->StartCabac(0, kQp);
        bool ok = writer_->StartSlice(&bits) == 0;
        writer_->SetRange(0, kW * kH - 1);
        for (int row = 0; ok && row < kH; ++row) {
            std::unique_lock<std::mutex> lock(mutex);
            finished.wait(lock, [&] { return done[size_t(row)] != 0; });
            ok = done[size_t(row)] == 1;
            lock.unlock();
            ok = ok && writer_->EncodeRange((row + 1) * kW) == 0;
        }
        ok = ok && writer_->FinishSlice() == 0;
        for (auto& th : pool)
            th.join();
        return ok ? bits.GetBitPos() / 8 : -1;
    }

    yuv source_i_, source_p_, ref_, rec_;
    records ref_info_, info_;
    krvLayerEncodeConfig layer_{};
    ns_util::krvCThreadCvWrapper counters_;
    std::vector<std::unique_ptr<krvCEncSliceData>> loops_;
    std::vector<std::unique_ptr<fixed_rate>> rates_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<int64_t> row_bytes_;
    std::unique_ptr<krvCEncWppBsWriter> writer_;
    krvEncMbDeferredInfo deferred_;
    std::vector<uint8_t> slice_;
    bool ready_ = false;
};

void code_p(benchmark::State& state, int threads) {
    static row_coder coder;
    if (!coder.ready()) return state.SkipWithError("the slice-data loops could not be set up");
    int64_t bytes = 0;
    for (auto _ : state)
        if ((bytes = coder.Code(threads)) < 0) return state.SkipWithError("a row failed");
    state.SetItemsProcessed(int64_t(state.iterations()) * kW * kH);
    state.counters["bytes"] = double(bytes);
}

// Twice the serial throughput, judged only where four threads have four cores.
const bool kGoal = std::thread::hardware_concurrency() >= kThreads && bench_goal("enc_slice_rows_p1080", 2.0, "serial");

}  // namespace

BENCHMARK_CAPTURE(code_p, serial, 1)->Name("enc_slice_rows_p1080/serial")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(code_p, rows, kThreads)->Name("enc_slice_rows_p1080/slice_rows")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(code_p, wavefront, -kThreads)->Name("enc_slice_rows_p1080/miravon")->Unit(benchmark::kMillisecond)->UseRealTime();
