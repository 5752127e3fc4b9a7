// The receive channel's own cost. The packets of 30 pictures of a 1080p libx264 stream, 5 % of
// the media packets lost and FEC (groups of 8 with 2 FEC packets) rebuilding them, go from
// OnRtpPacket through FEC, frame assembly, the reference check and the frame thread to the
// screen-share frame on the pin; the codec is replaced by one that lends a picture buffer and
// decodes nothing. Beside it libavcodec decodes the same access units on one thread.
//
// The chain runs on four threads and waits between them, so both sides are measured in the
// process's CPU time, not wall time: the ratio is the CPU the chain spends per frame over the
// CPU decoding spends per frame. Goal: the chain costs at most a tenth of the decode it feeds
// (a throughput of at least 10 x libavcodec's).
#define SHARE_PACKETS_NO_GTEST

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "asproxy/ds_session.h"
#include "source/global_context.h"
#include "support/bench_goal.h"
#include "support/h264_stream.h"
#include "tests/asproxy/share_packets.h"

namespace {

using namespace Corvane;

constexpr int kFrames = 30;
constexpr uint32_t kStreamKey = 0x1234;  // the SSRC the packet builders write
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Road {
    std::vector<std::vector<uint8_t>> units;                 // access units
    std::vector<std::vector<share_test::bytes>> packets;     // per picture, as they arrive
    size_t lost = 0;
};

const Road& TheRoad() {
    static const Road road = [] {
        Road r;
        r.units = bench_h264_access_units(kWidth, kHeight, kFrames);
        if (r.units.size() == kFrames)
            r.packets = share_test::lossy_with_fec(share_test::share_packets(r.units, kFrames, {}, 8), 8, 2, 20, &r.lost);
        return r;
    }();
    return road;
}

// The clock of a session whose frames are all on time.
class FixedClock final : public CTvnUnknown, public IClock {
public:
    TVN_DECLARE_UNKNOWN
    uint32_t Now() override { return 100000; }
};
int32_t FixedClock::QueryInterface(const TVNGUID& iid, void** out) {
    return CTvnUnknown::QueryInterface(iid, out);
}

// Counts the frames on the pin and lets them go at once, so that their buffers recycle.
class CountingInput final : public CTvnUnknown, public IASInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override {
        std::lock_guard hold(m_lock);
        ++m_frames;
        m_changed.notify_all();
        return 0;
    }
    int32_t DeliverCursor(IContainer*) override { return 0; }
    bool WaitFor(size_t n) {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [&] { return m_frames >= n; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    size_t m_frames = 0;
};
int32_t CountingInput::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Lends one picture buffer per slice, as the codec does, and decodes nothing into it.
class NullCodec final : public ns_avc::krvIDecoder {
public:
    ns_avc::krv_result Init(const krvDecoderInitParam* param, int) override {
        m_buffers = param->buffer_callback;
        return 0;
    }
    ns_avc::krv_result Uninit() override { return 0; }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        return DecodeFrame(input, output);
    }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput* input, ns_util::krvPicture* output) override {
        const ns_util::krvBitstreamDesc& unit = input->descriptors[0];
        const int type = unit.length > 0 ? unit.data[0] & 0x1f : 0;
        if (type != 1 && type != 5) return 0;  // parameter sets make no picture
        void* data = nullptr;
        int aux = 0;
        if (m_buffers->GetBuffer(&data, &aux, kWidth * kHeight * 3 / 2, 64) != 0) return -16;
        output->plane[0] = static_cast<uint8_t*>(data);
        output->width = output->region_width = kWidth;
        output->height = output->region_height = kHeight;
        static_cast<ns_avc::krvPictureExt*>(output->side_info)->videoRange = 1;
        return 0;  // the codec's use of the buffer passes to the frame
    }
    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int, void*, void**) override { return 0; }

private:
    ns_util::krvIBufferCallBack* m_buffers = nullptr;
};

void chain_miravon(benchmark::State& state) {
    const Road& road = TheRoad();
    if (road.packets.size() != kFrames) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
    FixedClock* clock = new FixedClock();
    clock->AddRef();
    const CTvnPtr<FixedClock> holdClock(clock);
    for (auto _ : state) {
        // A new session and channel each time: sequence numbers and frame ids start afresh.
        CDSSession* session = new CDSSession();
        session->AddRef();
        const CTvnPtr<CDSSession> holdSession(session);
        if (!session->Init(nullptr, clock)) return state.SkipWithError("the session did not start");
        IDSRecvChannel* unused = nullptr;  // the session makes its task worker with its first channel
        session->CreateRecvChannel(0x9999, 0, nullptr, &unused);
        const CTvnPtr<IDSRecvChannel> holdUnused(unused);
        IDSRecvChannel* made = nullptr;
        if (CDSRecvChannel::Create(kStreamKey, 0, nullptr, session, &made, [](ns_avc::krvIDecoder** out, int) {
                *out = new NullCodec();
                return 0;
            }) != 0)
            return state.SkipWithError("the channel did not start");
        const CTvnPtr<IDSRecvChannel> channel(made);
        channel->SetFecMode(2, 110);
        CountingInput* input = new CountingInput();
        input->AddRef();
        const CTvnPtr<CountingInput> holdInput(input);
        channel->Connect(input);

        // Paced as a sender the receiver keeps up with: each picture waits for the one before.
        const double start = bench_process_cpu_seconds();
        for (size_t i = 0; i < road.packets.size(); ++i) {
            for (const share_test::bytes& p : road.packets[i])
                if (channel->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0) != 0)
                    return state.SkipWithError("a packet was refused");
            if (!input->WaitFor(i + 1)) return state.SkipWithError("a frame did not reach the pin");
        }
        state.SetIterationTime(bench_process_cpu_seconds() - start);
        channel->Disconnect();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["lost_packets"] = static_cast<double>(road.lost);
}

void chain_libavcodec(benchmark::State& state) {
    const Road& road = TheRoad();
    if (road.units.size() != kFrames) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    bench_decode_with_libavcodec(state, road.units, true);
}

// Manual timing names the case ".../manual_time".
const bool kGoal = bench_goal("share_channel_1080p_5pct_loss_fec/manual_time", 10.0);

}  // namespace

BENCHMARK(chain_miravon)->Name("share_channel_1080p_5pct_loss_fec/miravon")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(chain_libavcodec)
    ->Name("share_channel_1080p_5pct_loss_fec/libavcodec")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
