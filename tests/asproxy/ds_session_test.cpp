// The data-share session and its receive channel: channel creation and RTCP routing, the
// checks every packet passes before it is queued, the bound on what a stalled worker makes
// it hold, how a channel uses its session's worker and stops, recovery notifications, and
// the road from an x264 clip's packets through FEC, assembly and decoding to frames equal to
// ffmpeg's, and cursor messages to cursor frames.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "asproxy/ds_session.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/check.h"
#include "share_packets.h"
#include "source/content.h"
#include "source/global_context.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "support/thread_probe.h"

namespace ds_session_test {

using namespace Corvane;
using share_test::bytes;
using share_test::nal_units;
using share_test::share_packets;

// A clock the test moves.
class test_clock final : public CTvnUnknown, public IClock {
public:
    TVN_DECLARE_UNKNOWN
    uint32_t Now() override { return now.load(); }
    std::atomic<uint32_t> now{100000};
};
int32_t test_clock::QueryInterface(const TVNGUID& iid, void** out) {
    return CTvnUnknown::QueryInterface(iid, out);
}

struct observer final : IDSRecvChannelObserver_RealTime {
    void OnRecoveryRequest(uint8_t layer, uint16_t frameId, uint16_t lastDecodable, uint8_t flag) override {
        std::lock_guard hold(lock);
        requests.push_back({layer, frameId, lastDecodable, flag});
    }
    void OnFrameCaptureTime(uint64_t ms) override {
        std::lock_guard hold(lock);
        captures.push_back(ms);
    }
    void OnDecodeEvent(const char*, int) override {}
    struct request {
        uint8_t layer;
        uint16_t frameId, lastDecodable;
        uint8_t flag;
    };
    std::mutex lock;
    std::vector<request> requests;
    std::vector<uint64_t> captures;
};

// Records what the channel delivers and lets the test wait for a count.
class recording_input final : public CTvnUnknown, public IASInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        std::lock_guard hold(lock);
        frames.emplace_back(frame);
        frame->AddRef();
        changed.notify_all();
        return 0;
    }
    int32_t DeliverCursor(IContainer* cursor) override {
        std::lock_guard hold(lock);
        cursors.emplace_back(cursor);
        cursor->AddRef();
        changed.notify_all();
        return 0;
    }
    // Waits until `n` frames and `c` cursors came, or what the channel signalled by then.
    bool wait_for(size_t n, size_t c) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return frames.size() >= n && cursors.size() >= c; });
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CTvnPtr<IContainer>> frames, cursors;
};
int32_t recording_input::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// A task that holds the session's worker until the test lets it go.
struct stall final : ITaskSink {
    void Run() override {
        std::unique_lock hold(lock);
        running = true;
        changed.notify_all();
        changed.wait(hold, [&] { return released; });
    }
    void Cancel() override {}
    void release() {
        std::lock_guard hold(lock);
        released = true;
        changed.notify_all();
    }
    void wait_running() {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return running; });
    }
    std::mutex lock;
    std::condition_variable changed;
    bool running = false, released = false;
};

class ds_session : public testing::Test {
protected:
    void SetUp() override {
        CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
        ns_vpp::krv_vpp_install_loader();  // as the program does at start-up: the codec needs it
        clock = new test_clock();
        clock->AddRef();
        session = new CDSSession();
        session->AddRef();
        ASSERT_TRUE(session->Init(nullptr, clock));
    }
    void TearDown() override {
        channels.clear();
        if (session) session->Release();
        if (clock) clock->Release();
        CGlobalContext::Instance().Uninit();
    }
    IDSRecvChannel* channel(uint32_t key = 0x1234, observer* o = nullptr) {
        IDSRecvChannel* made = nullptr;
        EXPECT_EQ(session->CreateRecvChannel(key, 0, o, &made), 0);
        channels.emplace_back(made);
        return made;
    }

    test_clock* clock = nullptr;
    CDSSession* session = nullptr;
    std::vector<CTvnPtr<IDSRecvChannel>> channels;
};

TEST_F(ds_session, creates_one_channel_per_key_and_answers_slot_4_with_not_implemented) {
    IDSRecvChannel* first = channel();
    ASSERT_NE(first, nullptr);
    IDSRecvChannel* second = nullptr;
    EXPECT_EQ(session->CreateRecvChannel(0x1234, 0, nullptr, &second), CORVANE_E_FAIL);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(session->Reserved4(0, 0, 0, 0, nullptr), CORVANE_E_NOTIMPL);
    void* dump = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IDumpInfo, &dump), 0);
    static_cast<IDumpInfo*>(dump)->Release();
}

TEST(ds_session_factory, the_content_factory_hands_out_sessions_once_the_maker_is_registered) {
    GContent* content = GetContent(0);
    ASSERT_EQ(content->Init(), CORVANE_OK);
    IDSSession* made = nullptr;
    EXPECT_NE(content->CreateDSSession(nullptr, &made), CORVANE_OK) << "no maker";
    RegisterDSSessionMaker(true);
    ASSERT_EQ(content->CreateDSSession(nullptr, &made), CORVANE_OK);
    ASSERT_NE(made, nullptr);
    made->Release();
    RegisterDSSessionMaker(false);
    content->Uninit();
}

TEST(ds_session_factory, without_a_clock_no_session_is_made) {
    CGlobalContext::Instance().Uninit();
    IDSSession* made = nullptr;
    EXPECT_EQ(CreateDSSession(nullptr, &made), CORVANE_E_FAIL);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(CreateDSSession(nullptr, nullptr), CORVANE_E_INVALIDARG);
}

// An SR of `ssrc` with NTP seconds and fraction and an RTP timestamp, optionally followed by
// a packet whose length field claims `overclaim` words more than it has.
bytes sender_report(uint32_t ssrc, uint32_t seconds, uint32_t fraction, uint32_t rtp) {
    bytes sr(28);
    sr[0] = 0x80;
    sr[1] = 200;
    tvn::store_be<uint16_t>(&sr[2], 6);
    tvn::store_be(&sr[4], ssrc);
    tvn::store_be(&sr[8], seconds);
    tvn::store_be(&sr[12], fraction);
    tvn::store_be(&sr[16], rtp);
    return sr;
}

TEST_F(ds_session, routes_each_sender_report_to_its_own_channel_only) {
    // Reports before any channel are parsed and dropped.
    const bytes early = sender_report(0x1234, 5, 0x80000000, 900);
    EXPECT_EQ(session->ProcessRtcp(early.data(), static_cast<uint32_t>(early.size())), 0);
    // The channels' clocks show the reports through their capture times; here it is enough
    // that a report reaches the right object, so two recording objects stand in the map.
    struct recv_obj final : IDSRecvObj {
        void OnSenderReport(uint32_t low, uint32_t high, uint32_t rtp) override { reports.push_back({low, high, rtp}); }
        std::vector<std::vector<uint32_t>> reports;
    } a, b;
    session->RegisterChannel(1, &a);
    session->RegisterChannel(2, &b);
    bytes compound = sender_report(1, 5, 0x80000000, 900);
    const bytes other = sender_report(2, 7, 3, 1800);
    compound.insert(compound.end(), other.begin(), other.end());
    const bytes unknown = sender_report(3, 9, 9, 9);
    compound.insert(compound.end(), unknown.begin(), unknown.end());
    EXPECT_EQ(session->ProcessRtcp(compound.data(), static_cast<uint32_t>(compound.size())), 0);
    EXPECT_EQ(a.reports, (std::vector<std::vector<uint32_t>>{{0x80000000, 5, 900}})) << "fraction, seconds, RTP";
    EXPECT_EQ(b.reports, (std::vector<std::vector<uint32_t>>{{3, 7, 1800}}));
    // A last length field that claims more than remains: the rest is cut and rejected.
    bytes overclaim = sender_report(1, 1, 1, 1);
    overclaim.resize(24);
    EXPECT_EQ(session->ProcessRtcp(overclaim.data(), static_cast<uint32_t>(overclaim.size())), 0);
    EXPECT_EQ(a.reports.size(), 1u);
    session->UnregisterChannel(1);
    session->UnregisterChannel(2);
}

uint32_t rtp_timestamp(const bytes& packet) {
    return tvn::load_be<uint32_t>(&packet[4]);
}

share_test::media media_of(uint16_t sequence, const bytes& payload) {
    share_test::media m;
    m.sequence = sequence;
    m.payload = payload;
    return m;
}

// The packets of a channel come from one thread, its data connection's: the cursor messages
// they carry are put together without a lock. A debug build stops at a packet from another.
TEST_F(ds_session, packets_from_a_second_thread_stop_a_debug_build) {
    if (!TVN_DCHECK_IS_ON()) GTEST_SKIP() << "this build compiles the checks out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IDSRecvChannel* c = channel();
    const bytes cursor(8, 0);
    ASSERT_EQ(c->OnCursorPacket(0, cursor.data(), 8, 0), 0);  // this thread hands in the packets
    EXPECT_DEATH(std::thread([&] { c->OnCursorPacket(0, cursor.data(), 8, 0); }).join(),
                 "TVN_DCHECK failed: m_connectionThread");
    const bytes media = share_test::media_packet(media_of(1, bytes(10, 7)));
    EXPECT_DEATH(
        std::thread([&] { c->OnRtpPacket(media.data(), static_cast<uint32_t>(media.size()), 0); }).join(),
        "TVN_DCHECK failed: m_connectionThread");
}

TEST_F(ds_session, checks_every_packet_before_it_is_queued) {
    // The worker is held, so that what was queued stays countable.
    stall held;
    IDSRecvChannel* c = channel();
    session->GetTaskWorker()->AddTask(&held);
    held.wait_running();
    const bytes good = share_test::media_packet(media_of(1, bytes(100, 7)));
    struct input_case {
        const char* what;
        bytes packet;
        int32_t result;
    };
    bytes largest = share_test::media_packet(media_of(2, bytes(10, 7)));
    largest.resize(2048, 0);  // padding-free bytes beyond the payload count as payload
    bytes too_long = largest;
    too_long.push_back(0);
    bytes version = good;
    version[0] = static_cast<uint8_t>((version[0] & 0x3f) | 0x40);
    bytes ssrc = good;
    ssrc[11] ^= 1;
    bytes extension = good;
    extension[15] = 0x40;  // the block claims more words than the packet has
    bytes element = good;  // element 3 first, its length one byte too long
    ASSERT_EQ(element[16] >> 4, 3);
    element[16] = static_cast<uint8_t>(element[16] + 1);
    const input_case kCases[] = {
        {"2048 bytes", largest, 0},
        {"2049 bytes", too_long, CORVANE_E_INVALIDARG},
        {"11 bytes", bytes(good.begin(), good.begin() + 11), 1},
        {"version 1", version, 1},
        {"another SSRC", ssrc, 1},
        {"an extension longer than the packet", extension, 1},
        {"payload type 99 without element 3", share_test::rtp_packet(99, 3, bytes(50, 1)), 1},
        {"payload type 99 with element 3 of another length", element, 1},
        {"FEC mode 0: type 100 passes", share_test::rtp_packet(100, 4, bytes(50, 1)), 0},
        {"FEC mode 0: type 110 passes", share_test::rtp_packet(110, 5, bytes(50, 1)), 0},
    };
    // Each case copied in, and written into a pool buffer that the channel takes as it is.
    size_t queued = 0;
    for (const input_case& ic : kCases) {
        SCOPED_TRACE(ic.what);
        EXPECT_EQ(c->OnRtpPacket(ic.packet.data(), static_cast<uint32_t>(ic.packet.size()), 0), ic.result);
        queued += ic.result == 0;
        CSimpleBuffer* buffer = c->GetPacketBuffer();
        ASSERT_NE(buffer, nullptr);
        if (!buffer->SetLength(static_cast<uint32_t>(ic.packet.size()))) {
            EXPECT_GT(ic.packet.size(), kDSPacketBufferSize);
            buffer->Release();
            continue;
        }
        std::memcpy(buffer->GetData(), ic.packet.data(), ic.packet.size());
        EXPECT_EQ(c->OnRtpBuffer(buffer, 0), ic.result);
        queued += ic.result == 0;
    }
    EXPECT_EQ(c->OnRtpPacket(nullptr, 10, 0), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->OnRtpBuffer(nullptr, 0), CORVANE_E_INVALIDARG);
    EXPECT_EQ(c->SetFecMode(2, 128), CORVANE_E_INVALIDARG);
    ASSERT_EQ(c->SetFecMode(2, 110), 0);
    uint32_t mode = 0;
    uint8_t type = 0;
    EXPECT_EQ(c->GetFecMode(&mode, &type), 0);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(type, 110);
    const bytes t100 = share_test::rtp_packet(100, 6, bytes(50, 1));
    const bytes t110 = share_test::rtp_packet(110, 7, bytes(50, 1));
    EXPECT_EQ(c->OnRtpPacket(t100.data(), static_cast<uint32_t>(t100.size()), 0), 1) << "FEC mode 2: only type 110";
    EXPECT_EQ(c->OnRtpPacket(t110.data(), static_cast<uint32_t>(t110.size()), 0), 0);
    EXPECT_EQ(c->OnRtpPacket(good.data(), static_cast<uint32_t>(good.size()), 0), 0);
    queued += 2;

    // A stalled worker: at most 4096 packets wait, then the pool's answer.
    for (; queued < kMaxArrivalPackets; ++queued)
        ASSERT_EQ(c->OnRtpPacket(t110.data(), static_cast<uint32_t>(t110.size()), 0), 0) << queued;
    EXPECT_EQ(c->OnRtpPacket(t110.data(), static_cast<uint32_t>(t110.size()), 0), CORVANE_E_OUTOFMEMORY);
    held.release();
    session->GetTaskWorker()->RemoveTask(&held);  // returns once its Run has

    const bytes cursor(8, 0);
    EXPECT_EQ(c->OnCursorPacket(0, cursor.data(), 8, 0), 0) << "8 bytes: taken and ignored";
    EXPECT_EQ(c->OnCursorPacket(1, cursor.data(), 8, 0), CORVANE_E_INVALIDARG);
}

// A task that tells when the worker reached it: everything queued before has run.
struct barrier final : ITaskSink {
    void Run() override {
        std::lock_guard hold(lock);
        reached = true;
        changed.notify_all();
    }
    void Cancel() override {}
    void wait() {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return reached; });
    }
    std::mutex lock;
    std::condition_variable changed;
    bool reached = false;
};

void drain(CDSSession* session) {
    barrier b;
    session->GetTaskWorker()->AddTask(&b);
    b.wait();
    session->GetTaskWorker()->RemoveTask(&b);
}

TEST_F(ds_session, undecodable_frames_are_reported_at_most_every_200_ms_per_layer_below_5) {
    observer heard;
    IDSRecvChannel* c = channel(0x1234, &heard);
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    const auto send = [&](uint8_t layer, uint16_t id, uint32_t advance) {
        clock->now += advance;
        share_test::media m = media_of(sequence++, bytes(40, 0x41));
        m.layer = layer;
        m.type = false;
        m.fec = false;
        m.frame_id = id;
        m.reference_id = static_cast<uint16_t>(id - 1);  // never arrived
        m.timestamp = timestamp += 3600;
        const bytes p = share_test::media_packet(m);
        ASSERT_EQ(c->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0), 0);
        drain(session);
    };
    send(2, 10, 0);
    send(2, 20, 200);
    send(5, 30, 0);
    send(5, 40, 500);
    send(2, 50, 1);  // 201 ms after the first
    std::lock_guard hold(heard.lock);
    ASSERT_EQ(heard.requests.size(), 2u);
    EXPECT_EQ(heard.requests[0].layer, 2);
    EXPECT_EQ(heard.requests[0].frameId, 10);
    EXPECT_EQ(heard.requests[0].flag, 0) << "nothing decodable yet";
    EXPECT_EQ(heard.requests[1].frameId, 50);
}

TEST_F(ds_session, a_final_release_with_frames_queued_and_timers_pending_stops_both_threads) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto clip = miravon::test::make_h264_clip(dir, "release.264", 160, 96, 10, "bframes=0", &md5s);
    ASSERT_EQ(clip.size(), 10u);
    IDSRecvChannel* c = channel();
    for (const auto& picture : share_packets(clip, 10))
        for (const bytes& p : picture)
            ASSERT_EQ(c->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0), 0);
    const bytes cursor = share_test::cursor_packet(0, 5, true, true, {0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0});
    ASSERT_EQ(c->OnCursorPacket(0, cursor.data(), static_cast<uint32_t>(cursor.size()), 0), 0);
    channels.clear();  // the last reference: the worker lets go of it, both threads end
    drain(session);
}

// ---- the road ------------------------------------------------------------------------------

std::string valid_md5(IContainer* frame) {
    const TvnSize size = GetASFrameSize(frame);
    const TvnRect r = GetASFrameValidRect(frame);
    return miravon::test::md5_hex(
        miravon::test::visible_planes(GetASFrameData(frame), size.width, size.height, static_cast<uint32_t>(r.width),
                                      static_cast<uint32_t>(r.height)));
}

TEST_F(ds_session, an_x264_clips_packets_arrive_as_ffmpegs_frames_and_cursor_messages_as_cursor_frames) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto clip = miravon::test::make_h264_clip(dir, "road.264", 320, 240, 20, "bframes=0:keyint=10", &md5s);
    ASSERT_EQ(clip.size(), 20u);
    ASSERT_EQ(md5s.size(), 20u);
    observer heard;
    IDSRecvChannel* c = channel(0x1234, &heard);
    recording_input* input = new recording_input();
    input->AddRef();
    const CTvnPtr<recording_input> hold(input);
    ASSERT_EQ(c->Connect(input), 0);

    // The sender's report pairs NTP 5.5 s with the first slice: capture times follow from it.
    const auto pictures = share_packets(clip, 10);
    const bytes report = sender_report(0x1234, 5, 0x80000000, rtp_timestamp(pictures[0].back()));
    ASSERT_EQ(session->ProcessRtcp(report.data(), static_cast<uint32_t>(report.size())), 0);
    // Paced as a sender that the receiver keeps up with: a backlog would thin the frames out.
    for (size_t i = 0; i < pictures.size(); ++i) {
        for (const bytes& p : pictures[i])
            ASSERT_EQ(c->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), clock->Now()), 0);
        ASSERT_TRUE(input->wait_for(i + 1, 0)) << "picture " << i;
    }
    // A shape, then a position, as two cursor messages.
    bytes shape = {0, 0};
    for (uint32_t v : {10u, 20u, 5u, 0u, 0u, 32u, 1u, 128u})
        for (int s = 24; s >= 0; s -= 8)
            shape.push_back(static_cast<uint8_t>(v >> s));
    shape.push_back(1);
    shape.push_back(32);
    for (uint32_t v : {4u})
        for (int s = 24; s >= 0; s -= 8)
            shape.push_back(static_cast<uint8_t>(v >> s));
    shape.insert(shape.end(), 4, 0xff);
    for (int s = 24; s >= 0; s -= 8)
        shape.push_back(static_cast<uint8_t>(128u >> s));
    shape.insert(shape.end(), 128, 0x11);
    const bytes first = share_test::cursor_packet(0, 1000, true, true, shape);
    ASSERT_EQ(c->OnCursorPacket(0, first.data(), static_cast<uint32_t>(first.size()), 0), 0);
    bytes position = {0, 1, 0, 0, 0, 40, 0, 0, 0, 50, 0, 0, 0, 0};
    const bytes second = share_test::cursor_packet(1, 1040, true, true, position);
    ASSERT_EQ(c->OnCursorPacket(0, second.data(), static_cast<uint32_t>(second.size()), 0), 0);

    ASSERT_TRUE(input->wait_for(md5s.size(), 2)) << input->frames.size() << " frames, " << input->cursors.size()
                                                 << " cursors";
    // Off the pin first: the frame thread takes the pin's lock and then the input's.
    c->Disconnect();
    std::lock_guard lock(input->lock);
    for (size_t i = 0; i < md5s.size(); ++i) {
        EXPECT_EQ(valid_md5(input->frames[i].get()), md5s[i]) << "picture " << i;
        EXPECT_TRUE(IsValidASFrame(input->frames[i].get()));
        EXPECT_EQ(GetASFrameTimestamp(input->frames[i].get()), clock->Now()) << "stamped with the clock at delivery";
    }
    EXPECT_EQ(GetCursorFrameId(input->cursors[0].get()), 5u);
    EXPECT_EQ(GetCursorFramePosition(input->cursors[1].get()).x, 40);
    EXPECT_EQ(GetCursorFrameId(input->cursors[1].get()), 5u) << "the position moves the last shape";
    EXPECT_TRUE(IsValidCursorFrame(input->cursors[1].get()));
    std::lock_guard requests(heard.lock);
    EXPECT_TRUE(heard.requests.empty());
    ASSERT_GE(heard.captures.size(), 2u);
    EXPECT_EQ(heard.captures[0], 5500u);
    EXPECT_EQ(heard.captures[1], 5540u) << "the next picture, 3600 ticks on";
}

TEST_F(ds_session, at_5_percent_loss_fec_rebuilds_the_lost_packets_and_every_frame_equals_ffmpegs) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto clip = miravon::test::make_h264_clip(dir, "fec.264", 640, 360, 20, "bframes=0:keyint=10", &md5s);
    ASSERT_EQ(clip.size(), 20u);
    IDSRecvChannel* c = channel();
    ASSERT_EQ(c->SetFecMode(2, 110), 0);
    recording_input* input = new recording_input();
    input->AddRef();
    const CTvnPtr<recording_input> hold(input);
    ASSERT_EQ(c->Connect(input), 0);

    // Groups of up to 8 with 2 FEC packets each; every 20th media packet is lost.
    size_t lost = 0;
    const auto pictures = share_test::lossy_with_fec(share_packets(clip, 10, {}, 8), 8, 2, 20, &lost);
    for (size_t i = 0; i < pictures.size(); ++i) {
        for (const bytes& p : pictures[i])
            ASSERT_EQ(c->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0), 0);
        ASSERT_TRUE(input->wait_for(i + 1, 0)) << "picture " << i;
    }
    EXPECT_GE(lost, 3u);
    c->Disconnect();
    std::lock_guard lock(input->lock);
    ASSERT_EQ(input->frames.size(), md5s.size());
    for (size_t i = 0; i < md5s.size(); ++i)
        EXPECT_EQ(valid_md5(input->frames[i].get()), md5s[i]) << "picture " << i;
}

// ---- backlog and clock -----------------------------------------------------------------------

// Holds every delivery until the test permits it, so that what the channel queues behind a
// delivery stays put while the test looks at it.
class gated_input final : public CTvnUnknown, public IASInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer*) override {
        std::unique_lock hold(lock);
        ++entered;
        changed.notify_all();
        changed.wait(hold, [&] { return open || permits > 0; });
        if (!open) --permits;
        return 0;
    }
    int32_t DeliverCursor(IContainer*) override { return 0; }
    bool wait_entered(size_t n) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return entered >= n; });
    }
    void permit() {
        std::lock_guard hold(lock);
        ++permits;
        changed.notify_all();
    }
    void open_all() {
        std::lock_guard hold(lock);
        open = true;
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    size_t entered = 0, permits = 0;
    bool open = false;
};
int32_t gated_input::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IASInput)) return CopyOut(static_cast<IASInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Each step delivers an IDR picture with `backlog` frames queued behind it, under the given
// rule, and then offers one unflagged and one flagged frame while that delivery is held.
TEST_F(ds_session, the_backlog_behind_a_delivered_frame_decides_which_frames_are_admitted) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    struct step {
        const char* what;
        uint8_t realTime;
        size_t backlog;
        bool plain, flagged;  // admitted afterwards
    };
    const step kSteps[] = {
        {"15 queued", 1, 15, true, true},
        {"16 queued", 1, 16, false, true},
        // The audio's clock (5.5 s now) says the picture is on time: no backlog state.
        {"45 queued, smoothing against the audio's clock", 0, 45, true, true},
        {"45 queued, real time again", 1, 45, false, true},
        {"101 queued", 1, 101, false, false},
    };
    miravon::test::temp_dir dir;
    std::vector<std::string> md5s;
    const auto idr = miravon::test::make_h264_clip(dir, "backlog.264", 64, 64, 6, "keyint=1:bframes=0", &md5s);
    ASSERT_EQ(idr.size(), 6u);

    // One stream of pictures and filler units (each a frame of its own), numbered as sent.
    const std::vector<uint8_t> filler = {0, 0, 0, 1, 0x0c, 0xff};
    std::vector<std::vector<uint8_t>> units = {idr[0]};
    std::vector<bool> flagged = {false};
    struct span {
        size_t picture, probe;  // unit indices: the picture (then its fillers), the two probes
    };
    std::vector<span> spans;
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        span s{units.size(), 0};
        units.push_back(idr[i + 1]);
        flagged.push_back(true);
        units.insert(units.end(), kSteps[i].backlog, filler);
        flagged.insert(flagged.end(), kSteps[i].backlog, true);
        s.probe = units.size();
        units.push_back(filler);
        flagged.push_back(false);
        units.push_back(filler);
        flagged.push_back(true);
        spans.push_back(s);
    }
    const auto packets = share_packets(units, 1, flagged);

    IDSRecvChannel* c = channel();
    auto* channel_object = static_cast<CDSRecvChannel*>(c);
    gated_input* input = new gated_input();
    input->AddRef();
    const CTvnPtr<gated_input> hold(input);
    ASSERT_EQ(c->Connect(input), 0);
    const auto send = [&](size_t from, size_t to) {
        for (size_t u = from; u < to; ++u)
            for (const bytes& p : packets[u])
                ASSERT_EQ(c->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0), 0);
        drain(session);
    };
    const auto admits = [&](size_t unit) {
        const size_t before = channel_object->QueuedFrames();
        send(unit, unit + 1);
        return channel_object->QueuedFrames() > before;
    };

    send(0, 1);
    ASSERT_TRUE(input->wait_entered(1));
    for (size_t i = 0; i < std::size(kSteps); ++i) {
        const step& st = kSteps[i];
        SCOPED_TRACE(st.what);
        ASSERT_EQ(c->SetRealTimeMode(st.realTime), 0);
        if (st.realTime == 0) {
            // Fraction first: the report and the audio's reference both say 5.5 s.
            const bytes report =
                sender_report(0x1234, 5, 0x80000000, rtp_timestamp(packets[spans[i].picture].back()));
            ASSERT_EQ(session->ProcessRtcp(report.data(), static_cast<uint32_t>(report.size())), 0);
            ASSERT_EQ(c->SetClockReference(0x80000000, 5), 0);
        }
        send(spans[i].picture, spans[i].probe);
        input->permit();
        ASSERT_TRUE(input->wait_entered(i + 2));
        EXPECT_EQ(channel_object->QueuedFrames(), st.backlog);
        EXPECT_EQ(admits(spans[i].probe), st.plain) << "an unflagged frame";
        EXPECT_EQ(admits(spans[i].probe + 1), st.flagged) << "a flagged frame";
    }
    input->open_all();
    c->Disconnect();
}

// A codec that loses its references on every frame and, as it answers, moves the test clock
// to the time its script gives for that call: the channel reads the clock right after.
struct key_lost_script {
    test_clock* clock = nullptr;
    std::vector<uint32_t> times;
    std::mutex lock;
    std::condition_variable changed;
    size_t calls = 0;
    bool wait_calls(size_t n) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(30), [&] { return calls >= n; });
    }
};

class key_lost_codec final : public ns_avc::krvIDecoder {
public:
    explicit key_lost_codec(key_lost_script* s) : s_(s) {}
    ns_avc::krv_result Init(const krvDecoderInitParam*, int) override { return 0; }
    ns_avc::krv_result Uninit() override { return 0; }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override {
        return static_cast<ns_avc::krv_result>(-1);
    }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override {
        std::lock_guard hold(s_->lock);
        s_->clock->now = s_->times[std::min(s_->calls, s_->times.size() - 1)];
        ++s_->calls;
        s_->changed.notify_all();
        return static_cast<ns_avc::krv_result>(-600);
    }
    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int, void*, void**) override { return 0; }

private:
    key_lost_script* s_;
};

TEST_F(ds_session, a_lost_key_frame_is_requested_at_most_every_3000_ms) {
    const uint32_t t0 = clock->now;
    // The last time is the closing frame's: once the codec sees it, every earlier frame has run.
    key_lost_script script;
    script.clock = clock;
    script.times = {t0, t0 + 2000, t0 + 3000, t0 + 3001, t0 + 3001};
    observer heard;
    channel(0x9999);  // the session makes its task worker with its first channel
    IDSRecvChannel* made = nullptr;
    ASSERT_EQ(CDSRecvChannel::Create(0x1234, 0, &heard, session, &made,
                                     [&](ns_avc::krvIDecoder** out, int) {
                                         *out = new key_lost_codec(&script);
                                         return 0;
                                     }),
              0);
    channels.emplace_back(made);
    for (uint16_t id = 1; id <= script.times.size(); ++id) {
        share_test::media m = media_of(id, {0x65, 0x88, 0x84});
        m.fec = false;
        m.layer = 1;
        m.frame_id = m.reference_id = id;
        m.timestamp = id * 3600u;
        const bytes p = share_test::media_packet(m);
        ASSERT_EQ(made->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0), 0);
    }
    ASSERT_TRUE(script.wait_calls(script.times.size()));
    std::lock_guard hold(heard.lock);
    ASSERT_EQ(heard.requests.size(), 2u) << "at 0 and 3001 ms, none at 2000 and 3000 ms";
    EXPECT_EQ(heard.requests[0].frameId, 1);
    EXPECT_EQ(heard.requests[1].frameId, 4);
    EXPECT_EQ(heard.requests[1].layer, 1);
}

// ---- the channel and its session's worker ------------------------------------------------

// The threads of this process now.
int thread_count() { return miravon::test::process_threads(); }

// A worker that only records: it never runs what it is given.
class recording_worker final : public CTvnUnknown, public ITaskWorker {
public:
    TVN_DECLARE_UNKNOWN
    int32_t AddTask(ITaskSink* sink) override {
        ++added;
        last = sink;
        return 0;
    }
    int32_t RemoveTask(ITaskSink* sink) override {
        (*log).push_back("remove");
        removed = sink;
        threads_at_remove = thread_count();
        return 0;
    }
    std::vector<std::string>* log = nullptr;
    int added = 0, threads_at_remove = 0;
    ITaskSink* last = nullptr;
    ITaskSink* removed = nullptr;
};
int32_t recording_worker::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_ITaskWorker)) return CopyOut(static_cast<ITaskWorker*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The session as a channel sees it, recording what the channel asks of it.
struct recording_session final : IDSSessionObj {
    void SetUserValue(int32_t) override {}
    void RegisterChannel(uint32_t, IDSRecvObj*) override { log.push_back("register"); }
    void ClearUserValue() override {}
    void UnregisterChannel(uint32_t) override {
        log.push_back("unregister");
        // Joined threads leave the count a moment after the join: wait for that moment only.
        threads_at_unregister = miravon::test::process_threads_down_to(threads_once_stopped);
    }
    int32_t SendRtp(uint32_t, const uint8_t*, uint32_t) override { return 0; }
    int32_t SendRtcp(uint32_t, const uint8_t*, uint32_t) override { return 0; }
    CSimpleBufferPoolBase* GetBufferPool() override { return &pool; }
    ITaskWorker* GetTaskWorker() override { return worker; }
    IClock* GetClock() override { return clock; }
    CSimpleBufferPoolMostSharing pool{"recording_session", 0};
    ITaskWorker* worker = nullptr;
    IClock* clock = nullptr;
    std::vector<std::string> log;
    int threads_at_unregister = 0;
    int threads_once_stopped = 0;
};

// A codec with no threads of its own that decodes nothing.
class idle_codec final : public ns_avc::krvIDecoder {
public:
    ns_avc::krv_result Init(const krvDecoderInitParam*, int) override { return 0; }
    ns_avc::krv_result Uninit() override { return 0; }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override { return -1; }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override { return -1; }
    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int, void*, void**) override { return 0; }
};

TEST_F(ds_session, posts_its_task_once_per_filled_queue_and_leaves_the_worker_before_it_stops) {
    CTimeScheduleGuard schedule;  // the schedule's own threads stay out of the counts below
    ASSERT_NE(schedule.Get(), nullptr);
    recording_worker* worker = new recording_worker();
    worker->AddRef();
    const CTvnPtr<recording_worker> hold(worker);
    recording_session owner;
    worker->log = &owner.log;
    owner.worker = worker;
    owner.clock = clock;
    const int before = thread_count();
    IDSRecvChannel* made = nullptr;
    ASSERT_EQ(CDSRecvChannel::Create(0x1234, 0, nullptr, &owner, &made,
                                     [](ns_avc::krvIDecoder** out, int) {
                                         *out = new idle_codec();
                                         return 0;
                                     }),
              0);
    const int running = thread_count();
    ASSERT_GE(running, before + 2) << "a frame thread and a cursor thread";
    owner.threads_once_stopped = running - 2;

    uint16_t sequence = 0;
    const auto send = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const bytes p = share_test::media_packet(media_of(sequence++, bytes(30, 1)));
            ASSERT_EQ(made->OnRtpPacket(p.data(), static_cast<uint32_t>(p.size()), 0), 0);
        }
    };
    send(3);
    EXPECT_EQ(worker->added, 1) << "posted when the queue turned non-empty, not per packet";
    ASSERT_NE(worker->last, nullptr);
    worker->last->Run();  // the worker's turn: the queue empties
    send(2);
    EXPECT_EQ(worker->added, 2);

    // The last reference: the task leaves the worker while the channel still runs, then the
    // channel stops its threads before it lets go of the session.
    made->Release();
    EXPECT_EQ(owner.log, (std::vector<std::string>{"register", "remove", "unregister"}));
    EXPECT_EQ(worker->removed, worker->last);
    EXPECT_EQ(worker->threads_at_remove, running) << "removed before the destructor stops anything";
    EXPECT_LE(owner.threads_at_unregister, running - 2) << "stop joined both threads";
}

// The session as a channel sees it, whose packet pool the worker borrows inside its FEC pass:
// there the borrowing holds the worker, FEC lock and all, until the test lets it go.
struct holding_session final : IDSSessionObj {
    void SetUserValue(int32_t) override {}
    void RegisterChannel(uint32_t, IDSRecvObj*) override {}
    void ClearUserValue() override {}
    void UnregisterChannel(uint32_t) override {}
    int32_t SendRtp(uint32_t, const uint8_t*, uint32_t) override { return 0; }
    int32_t SendRtcp(uint32_t, const uint8_t*, uint32_t) override { return 0; }
    CSimpleBufferPoolBase* GetBufferPool() override {
        if (std::this_thread::get_id() == worker_thread.load()) {
            std::unique_lock hold(lock);
            held = true;
            changed.notify_all();
            changed.wait(hold, [&] { return released; });
        }
        return &pool;
    }
    ITaskWorker* GetTaskWorker() override { return worker; }
    IClock* GetClock() override { return clock; }
    void wait_held() {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return held; });
    }
    void release() {
        std::lock_guard hold(lock);
        released = true;
        changed.notify_all();
    }
    CSimpleBufferPoolMostSharing pool{"holding_session", 0};
    ITaskWorker* worker = nullptr;
    IClock* clock = nullptr;
    std::atomic<std::thread::id> worker_thread{};
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, released = false;
};

// The worker's FEC pass can wait for a whole decode (the reference check shares the decoder's
// lock); the connection's thread, which also carries the share's audio, must still hand over
// FEC packets and turn away foreign ones meanwhile.
TEST_F(ds_session, a_worker_held_inside_its_fec_pass_does_not_hold_up_the_connections_thread) {
    recording_worker* worker = new recording_worker();
    worker->AddRef();
    const CTvnPtr<recording_worker> keep(worker);
    std::vector<std::string> log;
    worker->log = &log;
    holding_session owner;
    owner.worker = worker;
    owner.clock = clock;
    IDSRecvChannel* made = nullptr;
    ASSERT_EQ(CDSRecvChannel::Create(0x1234, 0, nullptr, &owner, &made,
                                     [](ns_avc::krvIDecoder** out, int) {
                                         *out = new idle_codec();
                                         return 0;
                                     }),
              0);
    ASSERT_EQ(made->SetFecMode(2, 110), 0);
    const bytes media = share_test::media_packet(media_of(1, bytes(30, 1)));
    ASSERT_EQ(made->OnRtpPacket(media.data(), static_cast<uint32_t>(media.size()), 0), 0);
    ASSERT_NE(worker->last, nullptr);
    std::thread pass([&] {
        owner.worker_thread = std::this_thread::get_id();
        worker->last->Run();
    });
    owner.wait_held();

    // Should the connection's thread wait for the worker after all, the pass is let go after a
    // while so that the test ends, and it fails.
    std::mutex lock;
    std::condition_variable changed;
    bool answered = false, let_go = false;
    std::thread watchdog([&] {
        std::unique_lock hold(lock);
        if (!changed.wait_for(hold, std::chrono::seconds(10), [&] { return answered; })) {
            let_go = true;
            owner.release();
        }
    });
    const bytes fec = share_test::rtp_packet(110, 2, bytes(50, 1));
    const bytes other = share_test::rtp_packet(100, 3, bytes(50, 1));
    const int32_t fec_result = made->OnRtpPacket(fec.data(), static_cast<uint32_t>(fec.size()), 0);
    const int32_t other_result = made->OnRtpPacket(other.data(), static_cast<uint32_t>(other.size()), 0);
    {
        std::lock_guard hold(lock);
        answered = true;
        changed.notify_all();
        EXPECT_FALSE(let_go) << "the connection's thread waited for the worker's FEC pass";
    }
    EXPECT_EQ(fec_result, 0) << "an FEC packet of the set type is queued";
    EXPECT_EQ(other_result, 1) << "with FEC on, another type is turned away";
    watchdog.join();
    owner.release();
    pass.join();
    made->Release();
}

}  // namespace
