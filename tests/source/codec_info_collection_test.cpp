// The decode-side collector: per-second decode records and their statistics, the key slots,
// the timing state from scripted arrivals, the decoded-size report, and ParseSpsInfo both
// over a scripted SPS query (what reaches it) and over the in-house decoder's own query on
// libx264 streams, checked against ffprobe.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/avc/krv_decoder.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "source/codec_info_collection.h"
#include "source/frame_attributes.h"
#include "source/global_context.h"
#include "source/video_decoder.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace codec_info_collection_test {

using namespace Corvane;

// A collector on a clock the test sets by hand. The lambda keeps the address of this object, so a
// Clocked has to stay where it was made. now is declared before c and so has its value before the
// collector is constructed.
struct Clocked {
    uint32_t now = 7000000;
    CCodecInfoCollection c{[this] { return now; }};
};

// Information bytes for tests that do not steer the timing state.
const uint8_t kInfo[4] = {0, 0, 0, 0};

// Follows decode records through both levels: decodes gather into a second, which closes on the
// decode that reaches 1000 ms, and GetDecodeStats then sums up the closed seconds and empties the
// history.
TEST(codec_info, decodes_close_into_seconds_and_summaries) {
    Clocked k;
    DecodeSummary out;
    k.c.GetDecodeStats(&out);
    EXPECT_EQ(out.framesMax, 0u) << "nothing yet";

    // Three seconds of 10, 20 and 30 decodes; every fifth is slow (above 33 ms); keys 1 to 5,
    // key 3 twice as often, key 5 beyond the four slots.
    const uint32_t keys[] = {1, 3, 2, 3, 4, 3, 5, 3, 1, 2};
    uint32_t n = 0;
    for (const uint32_t frames : {10u, 20u, 30u}) {
        const uint32_t start = k.now;
        for (uint32_t i = 0; i < frames; ++i) {
            // Each group's last decode must land exactly 1000 ms after start to close its second.
            // The very first decode opens the first second, so ten frames spread over nine steps,
            // from 0 to 1000. Later seconds are already open at start, so twenty frames come at
            // 50, 100 and so on up to 1000.
            k.now = start + (n == 0 ? i * 1000 / (frames - 1) : (i + 1) * 1000 / frames);
            // The second value climbs from 100 and the third falls from 200, so the extremes lie
            // at opposite ends of the group. A decode of 33 ms is not slow and one of 34 ms is,
            // which makes one in five, or 20 %.
            k.c.AddDecodedFrame(kInfo, 100 + i, 200 - i, i % 5 == 4 ? 34 : 33, keys[i % 10]);
        }
        ++n;
        // Exactly one second may close per group. This stops the test before back() could read an
        // empty history or an older second.
        ASSERT_EQ(k.c.History().size(), n);
        const DecodeSecond& s = k.c.History().back();
        EXPECT_EQ(s.frames, frames);
        EXPECT_EQ(s.slowPercent, 20u);
        EXPECT_EQ(s.maxB, 100 + frames - 1);
        EXPECT_EQ(s.minB, 100u);
        EXPECT_EQ(s.maxC, 200u);
        EXPECT_EQ(s.minC, 200 - frames + 1);
        // The mean is rounded to nearest by adding half the count first. For ten frames the values
        // 100 to 109 sum to 1045, and (5 + 1045) / 10 gives 105 where plain division would give
        // 104.
        EXPECT_EQ(s.meanB, (frames / 2 + frames * 100 + frames * (frames - 1) / 2) / frames);
        EXPECT_EQ(s.decodeMs, 33u) << "(n / 2 + sum) / n";
    }
    k.c.GetDecodeStats(&out);
    EXPECT_EQ(out.framesMean, 20u);
    EXPECT_EQ(out.framesMax, 30u);
    EXPECT_EQ(out.framesMin, 10u);
    EXPECT_EQ(out.framesDeviation, 8u) << "sqrt(66.7) rounded";
    // The same rounding one level up: the three maxima sum to 357, half of three seconds adds 1,
    // and 358 / 3 gives 119.
    EXPECT_EQ(out.maxBMean, (1 + 109 + 119 + 129) / 3u);
    EXPECT_EQ(out.maxCMean, 200u);
    EXPECT_EQ(out.slowMean, 20u);
    EXPECT_EQ(out.slowDeviation, 0u);
    // 60 decodes: keys 1, 3, 2, 4 counted 12, 24, 12, 6; key 5's 6 not counted.
    EXPECT_EQ(out.dominantKey, 3u);
    // The share is taken of the 54 decodes that found a slot, not of all 60, and is cut rather
    // than rounded: 2400 / 54 gives 44.
    EXPECT_EQ(out.dominantPercent, 24u * 100 / 54);
    EXPECT_TRUE(k.c.History().empty());

    // The key slots start over after reading; the history only keeps 30 seconds and counts
    // only the last 30000 ms.
    for (int i = 0; i < 33; ++i) {
        // One decode every 1000 ms makes seconds of a single frame. More than 30 of them close, so
        // the oldest have to be dropped. Only the last decode takes 50 ms, which marks the newest
        // second.
        k.now += 1000;
        k.c.AddDecodedFrame(kInfo, 1, 1, i == 32 ? 50u : 10u, 9);
    }
    EXPECT_EQ(k.c.History().size(), 30u);
    // The newest second is now 29500 ms old and the one before it 30500 ms, so the age limit falls
    // between them.
    k.now += 29500;
    k.c.GetDecodeStats(&out);
    EXPECT_EQ(out.framesMean, 1u);
    EXPECT_EQ(out.decodeMax, 50u) << "only the newest second is within 30000 ms";
    EXPECT_EQ(out.decodeMin, 50u);
    EXPECT_EQ(out.dominantKey, 9u);
    EXPECT_EQ(out.dominantPercent, 100u);
}

// The rows run in order on one collector, each building on the last. The 15 seconds count from the
// first sighting, not the latest: the repeat at 14999 still adds to the count, while the one at
// 15001 starts again at 1. A new size starts again at once, and a size with a zero side is
// ignored.
TEST(codec_info, the_decoded_size_counts_its_repeats_for_15_seconds) {
    Clocked k;
    const struct {
        uint32_t at, width, height;
        uint32_t repeats, first;
    } script[] = {
        {0, 640, 360, 1, 0},         {1000, 640, 360, 2, 0},       {14999, 640, 360, 3, 0},
        {15001, 640, 360, 1, 15001}, {16000, 1280, 720, 1, 16000}, {17000, 0, 720, 1, 16000},
        {18000, 1280, 0, 1, 16000},
    };
    for (const auto& s : script) {
        k.now = 7000000 + s.at;
        // Times in the script are offsets from the clock's start at 7000000, and the report holds
        // absolute times, so the expected first time has the same base added.
        k.c.NoteDecodedSize(0, s.width, s.height);
        EXPECT_EQ(k.c.SizeReport().repeats, s.repeats) << s.at;
        EXPECT_EQ(k.c.SizeReport().first, 7000000 + s.first) << s.at;
    }
    EXPECT_EQ(k.c.SizeReport().width, 1280u);
}

// The type of an H.264 unit is the low five bits of its header: 5 is an IDR slice, 7 a sequence
// and 8 a picture parameter set. Trying all 256 values shows that the upper three bits have no
// say, so 0x67 and 0x27 both count.
TEST(codec_info, parameter_sets_and_key_pictures) {
    // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (uint32_t header = 0; header < 256; ++header) {
        const uint32_t type = header & 31;
        EXPECT_EQ(CCodecInfoCollection::IsParameterOrKeyNal(static_cast<uint8_t>(header)),
                  type == 5 || type == 7 || type == 8)
            << header;
    }
}

// --- Received-frame timing ---

// Sets the information bytes that steer the timing state.
void SetInfo(CCodecInfoCollection& c, uint8_t a, uint8_t b) {
    const uint8_t info[4] = {0, a, b, 0};
    // The collector takes the information bytes from a decoded frame, so one dummy decode sets
    // them for the received frames that follow. It has to come before the records it should
    // affect.
    c.AddDecodedFrame(info, 0, 0, 0, 0);
}

// The interval is worked out from the timestamps already in the list and then held within limits:
// at least 15 ms, at most 50, or at most 65 when information byte 2 is set. The gap is the plain
// distance to the record before, without limits, so records 100 ms apart give an interval of 50
// but a gap of 100.
TEST(codec_info, frame_intervals_from_the_timestamps) {
    const struct {
        const char* name;
        uint32_t spacingMs;
        uint8_t third;      // information byte 2
        uint32_t frames;    // per record; 0 reads the timestamps of the list alone
        uint32_t interval;  // of the fifth record
        uint32_t gap;
    } cases[] = {
        {"33 ms apart", 33, 0, 1, 33, 33},
        {"10 ms apart: 15", 10, 0, 1, 15, 10},
        {"100 ms apart: at most 50", 100, 0, 1, 50, 100},
        {"at most 65 with the third byte", 100, 1, 1, 65, 100},
        {"two frames a record", 40, 0, 2, 32, 40},
        {"no frame count: the list's span", 33, 0, 0, 33, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clocked k;
        SetInfo(k.c, 0, c.third);
        for (uint32_t i = 0; i < 5; ++i) {
            k.now = 7000000 + i * c.spacingMs;
            // Timestamps run at 90 units per millisecond, so 33 ms is 2970 units.
            const uint32_t ts = 90000 + i * c.spacingMs * 90;
            // With no frame count the record's own timestamp is passed as 0 as well. The interval
            // then comes from the list's timestamps alone, and the gap stays 0.
            k.c.AddReceivedFrame(0, c.frames, c.frames != 0 ? ts : 0, ts, k.now, 0);
        }
        const ReceivedFrame& first = k.c.Timing().front();
        EXPECT_EQ(first.interval, 33u) << "fewer than two before it";
        EXPECT_EQ(first.gap, 0u);
        EXPECT_EQ(k.c.Timing().back().interval, c.interval);
        EXPECT_EQ(k.c.Timing().back().gap, c.gap);
    }
}

// Each row builds a first summary from two records, then feeds ten more so that exactly those ten
// make up the second one. With ten records, each late or long one is worth 10 %, which lets the
// rows sit right on the limits.
TEST(codec_info, the_timing_state_from_late_and_long_gapped_frames) {
    const struct {
        const char* name;
        uint8_t a, b;
        int late, longGaps;  // of the ten records summed up
        uint32_t state;
    } cases[] = {
        {"steady", 0, 0, 0, 10, 0},
        {"one late frame", 0, 0, 1, 0, 1},
        {"B: late over 40 % and long over 60 %", 0, 1, 5, 7, 2},
        {"B: late at 40 % is only late", 0, 1, 4, 7, 1},
        {"B: long gaps alone", 0, 1, 0, 10, 0},
        {"A: long over 80 %", 1, 0, 0, 9, 2},
        {"A: long at 80 %", 1, 0, 0, 8, 1},
        {"A: long at 40 %", 1, 0, 0, 4, 1},
        {"A: long below 40 %", 1, 0, 0, 3, 0},
        {"A: one late frame", 1, 0, 1, 0, 1},
        {"A and B: late and long", 1, 1, 5, 7, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clocked k;
        const uint32_t t0 = k.now;
        SetInfo(k.c, c.a, c.b);
        // Two records make the first summary; the next one is due 3000 ms later, when both
        // have left the list.
        k.c.AddReceivedFrame(0, 1, 90000, 90000, t0, 0);
        // The second record is 2970 units, or 33 ms, after the first in timestamps though it
        // arrives 10 ms later, so it is neither a long gap nor late.
        k.now = t0 + 10;
        k.c.AddReceivedFrame(0, 1, 92970, 92970, k.now, 0);
        TimingSummary summary;
        // This sets the time from which the 3000 ms to the next summary are counted: t0 + 10.
        k.c.GetTimingStats(&summary);
        ASSERT_EQ(summary.records, 2u);
        ASSERT_EQ(summary.time, t0 + 10);
        // Ten records over 3000 ms; a long one comes 2000 ms of timestamps after the one
        // before, a late one 1000 ms late (far above 1.1 x any interval).
        uint32_t ts = 92970;
        for (int i = 0; i < 10; ++i) {
            // Nine records arrive from t0 + 100 to t0 + 2500, and the tenth at t0 + 3011, 3001 ms
            // after the first summary. By then the two opening records are 3011 and 3001 ms old
            // and drop out, while the oldest of the ten is 2911 ms old and stays.
            k.now = i == 9 ? t0 + 3011 : t0 + 100 + 300 * static_cast<uint32_t>(i);
            // The step is added to a running timestamp, so a long gap affects only its own record
            // and not those after it.
            ts += (i < c.longGaps ? 2000 : 33) * 90;
            k.c.AddReceivedFrame(0, 1, ts, ts, k.now, i < c.late ? 1000 : 0);
            // Asked after every record on purpose: until a new summary is due, the call must hand
            // back the old one unchanged.
            k.c.GetTimingStats(&summary);
            if (i < 9) {
                EXPECT_EQ(summary.time, t0 + 10) << "not due before 3000 ms";
            }
        }
        EXPECT_EQ(summary.time, t0 + 3011);
        EXPECT_EQ(summary.records, 10u) << "the first two are older than 3000 ms";
        // Without either byte, long gaps do not count and one late frame gives 1. Byte A judges
        // long gaps alone: 1 from 40 %, 2 above 80 %. Byte B gives 2 only when late is above 40 %
        // and long above 60 %. In the last row 70 % long would be just 1 under A, so B's rule
        // decides.
        EXPECT_EQ(summary.state, c.state);
        // The mean is rounded by adding half of the ten records: five late ones give (5 + 5000) /
        // 10 = 500.
        EXPECT_EQ(summary.delayMean, (5 + 1000u * c.late) / 10);
        EXPECT_EQ(summary.framesMean, 1u);
    }
}

// --- ParseSpsInfo over a scripted SPS query ---

struct SpsQuery {
    // The bytes of each query in order of arrival. An empty list means that ParseSpsInfo turned
    // the unit down without asking.
    std::vector<std::vector<uint8_t>> asked;
    int32_t result = 0;
    // Width, height and profile, in the order in which ParseSpsInfo reads them back. The profile
    // is 100 whatever the unit says, which shows where a reported profile came from.
    int32_t answer[3] = {1280, 720, 100};
};

// A codec that decodes nothing and records SPS queries. The other calls just return 0, so that the
// decoder around it can be initialised and torn down as usual.
class query_codec final : public ns_avc::krvIDecoder {
public:
    explicit query_codec(SpsQuery* q) : q_(q) {}
    ns_avc::krv_result Init(const krvDecoderInitParam*, int) override { return 0; }
    ns_avc::krv_result Uninit() override { return 0; }
    ns_avc::krv_result Decode(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override { return 0; }
    ns_avc::krv_result DecodeFrame(const ns_util::krvDecodeInput*, ns_util::krvPicture*) override {
        return 0;
    }
    ns_avc::krv_result SetOption(int, const void*) override { return 0; }
    ns_avc::krv_result GetOption(int, void*) override { return 0; }
    ns_avc::krv_result SetParam(int id, void* value, void** out) override {
        EXPECT_EQ(id, 0x70000023);
        const auto* unit = static_cast<const ns_avc::krvSpsUnit*>(value);
        // The bytes are copied, so the later comparison does not depend on how long the caller's
        // buffer lives.
        q_->asked.emplace_back(unit->data, unit->data + unit->length);
        *out = q_->answer;
        // The answer is filled in even when the result is a failure. A caller that ignored the
        // result would report 1280 x 720, and the row with result 18 would catch it.
        return q_->result;
    }

private:
    SpsQuery* q_;
};

// The framework's decoder with only the making of its codec replaced, so ParseSpsInfo takes its
// usual way through the decoder and ends at the recording codec.
class query_decoder final : public CVideoDecoder2 {
public:
    explicit query_decoder(SpsQuery* q) : CVideoDecoder2(false), q_(q) {}
    // Uninit is called here because, once the base destructor runs, virtual calls no longer reach
    // this class.
    ~query_decoder() override { Uninit(); }

protected:
    int CreateCodecDecoder(ns_avc::krvIDecoder** out, int) override {
        *out = new query_codec(q_);
        return 0;
    }

private:
    // Borrowed from the test, which declares the query before the decoder so that it is destroyed
    // after it.
    SpsQuery* q_;
};

// Gives the decoders what Init is called with here: slot makers registered in the global context,
// and a plain frame allocator.
class codec_info_sps : public testing::Test {
protected:
    void SetUp() override {
        CGlobalContext::Instance().SetExternalSlotMakers(CGlobalContext::BuiltInSlotMakers());
        IMemoryBufferAllocator* made = nullptr;
        ASSERT_TRUE(CreatePlainFrameAllocator(&made));
        allocator = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    void TearDown() override {
        // Undoes SetUp in reverse, with the allocator let go before the global context is shut
        // down. Decoders local to a test are already destroyed by this point.
        allocator.Reset();
        CGlobalContext::Instance().Uninit();
    }
    CTvnPtr<IMemoryBufferAllocator> allocator;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (const int b : list)
        v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Shows the order of work on a unit: read at most 200 bytes, cut at the next start code, remove
// the 03 from each 00 00 03, then ask. In the baseline row, 00 00 03 01 turns into 00 00 01 and is
// not cut, so the cut comes before the unescaping.
TEST_F(codec_info_sps, the_query_sees_the_unit_cut_and_unescaped) {
    SpsQuery q;
    query_decoder decoder(&q);
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator.get()));
    std::vector<uint8_t> long_sps = Bytes({0x67, 66, 0, 30});
    // The filler runs from 0x11 to 0x17 and has no zeros, so neither a start code nor an escape
    // can shorten the unit. Only the limit of 200 bytes is left to act on its 260.
    while (long_sps.size() < 260)
        long_sps.push_back(static_cast<uint8_t>(0x11 + long_sps.size() % 7));
    // Profiles 66, 77 and 100 are asked about, 88 is not. Other parameter sets and key slices
    // report their type and second byte without a query or a size. The minimum of seven bytes
    // applies to the input and not to what the cut leaves: six bytes are refused, yet the rows
    // with a start code send six.
    const struct {
        const char* name;
        std::vector<uint8_t> unit;
        int32_t result;
        bool asked;
        std::vector<uint8_t> seen;
        int32_t width, height, type, profile;
    } cases[] = {
        {"six bytes", Bytes({0x67, 66, 0, 30, 1, 2}), 0, false, {}, 0, 0, -1, 0},
        {"a picture parameter set", Bytes({0x68, 0xce, 0x38, 0x80, 1, 2, 3}), 0, false, {}, 0, 0, 8, 0xce},
        {"an IDR slice", Bytes({0x65, 0x88, 0x84, 0, 1, 2, 3}), 0, false, {}, 0, 0, 5, 0x88},
        {"profile 88", Bytes({0x67, 88, 0, 30, 1, 2, 3}), 0, false, {}, 0, 0, -1, 0},
        {"baseline, escapes removed", Bytes({0x67, 66, 0, 0, 3, 1, 0, 0, 3, 0, 0, 0, 3}), 0, true,
         Bytes({0x67, 66, 0, 0, 1, 0, 0, 0, 0, 0}), 1280, 720, 7, 100},
        {"a 03 after one zero stays", Bytes({0x67, 77, 0, 3, 0, 0, 4, 0, 3}), 0, true,
         Bytes({0x67, 77, 0, 3, 0, 0, 4, 0, 3}), 1280, 720, 7, 100},
        {"cut at 00 00 00 01, one zero kept", Bytes({0x67, 100, 5, 6, 7, 0, 0, 0, 1, 0x68, 9}), 0, true,
         Bytes({0x67, 100, 5, 6, 7, 0}), 1280, 720, 7, 100},
        {"cut at 00 00 01 after a nonzero byte", Bytes({0x67, 100, 5, 6, 7, 0, 0, 1, 0x68, 9}), 0, true,
         Bytes({0x67, 100, 5, 6, 7, 0}), 1280, 720, 7, 100},
        {"a start code at the second byte", Bytes({0x67, 0, 0, 1, 5, 6, 7}), 0, false, {}, 0, 0, -1, 0},
        {"the query fails", Bytes({0x67, 66, 0, 30, 1, 2, 3}), 18, true, Bytes({0x67, 66, 0, 30, 1, 2, 3}), 0,
         0, -1, 0},
        {"at most 200 bytes read", long_sps, 0, true,
         std::vector<uint8_t>(long_sps.begin(), long_sps.begin() + 200), 1280, 720, 7, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One query object serves all rows, so the record of the row before has to go first.
        q.asked.clear();
        q.result = c.result;
        uint8_t scratch[kSpsScratchBytes] = {};
        // No row expects -5, so an output left unwritten fails its check. Refused units have to
        // set all four values too.
        int32_t width = -5, height = -5, type = -5, profile = -5;
        // The result is true even for units that are refused or whose query fails. What tells them
        // apart is the type, which is then -1.
        EXPECT_TRUE(CCodecInfoCollection::ParseSpsInfo(scratch, &decoder, c.unit.data(),
                                                       static_cast<uint32_t>(c.unit.size()), &width, &height,
                                                       &type, &profile));
        // This must stop the row on a mismatch, since asked[0] is read next.
        ASSERT_EQ(q.asked.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(q.asked[0], c.seen);
        }
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(profile, c.profile);
    }

    // No bytes; a decoder that is not the framework's.
    int32_t width = -5, height = -5, type = -5, profile = -5;
    // A missing unit is handled before its length matters: the pointer is null while the length
    // says 40. The calls that follow use a valid seven-byte baseline unit, so that only the
    // decoder can be the reason for a refusal.
    uint8_t scratch[kSpsScratchBytes];
    EXPECT_TRUE(
        CCodecInfoCollection::ParseSpsInfo(scratch, &decoder, nullptr, 40, &width, &height, &type, &profile));
    EXPECT_EQ(type, -1);
    EXPECT_EQ(width, 0);
    const auto sps = Bytes({0x67, 66, 0, 30, 1, 2, 3});
    CVideoDecoder2_H263 other;
    EXPECT_TRUE(
        CCodecInfoCollection::ParseSpsInfo(scratch, &other, sps.data(), 7, &width, &height, &type, &profile));
    EXPECT_EQ(type, -1);
    EXPECT_EQ(profile, 0);
    EXPECT_TRUE(CCodecInfoCollection::ParseSpsInfo(scratch, nullptr, sps.data(), 7, &width, &height, &type,
                                                   &profile));
    EXPECT_EQ(type, -1);
}

// --- ParseSpsInfo on the in-house decoder's query, against ffprobe ---

// ffprobe's width, height and profile name of a stream.
bool Probe(const std::string& path, int* width, int* height, std::string* profile) {
    std::string text;
    // Without a successful run there is nothing to compare, so the outputs stay as they were and
    // the caller's assertion stops the test.
    if (!miravon::test::run_command(
            "ffprobe -v error -select_streams v:0 -show_entries stream=width,height,profile "
            "-of default=nw=1 '" +
                path + "'",
            &text))
        return false;
    // Picks one value out of lines of the form key=value. For "width=640" at 0 with its line end
    // at 9, the length is 9 - 0 - 5 - 1 = 3. A missing key gives an empty string, which atoi turns
    // into 0.
    const auto value = [&](const std::string& key) {
        const size_t at = text.find(key + "=");
        if (at == std::string::npos) return std::string();
        const size_t end = text.find('\n', at);
        return text.substr(at + key.size() + 1, end - at - key.size() - 1);
    };
    *width = std::atoi(value("width").c_str());
    *height = std::atoi(value("height").c_str());
    *profile = value("profile");
    return true;
}

// Turns ffprobe's names into the profile number stored in the stream. Constrained Baseline has the
// same number as Baseline, 66, and differs only in a constraint flag. An unknown name gives -1,
// which the test rejects before comparing.
int ProfileIdcOf(const std::string& name) {
    if (name == "Baseline" || name == "Constrained Baseline") return 66;
    if (name == "Main") return 77;
    if (name == "High") return 100;
    return -1;
}

// The same parser on real streams, with the decoder's own codec answering the query. The 1920x1080
// stream matters most: H.264 codes whole macroblocks of 16 lines, so 1080 is stored as 1088 with
// cropping, and the query has to apply the crop to match ffprobe.
TEST_F(codec_info_sps, libx264_sequence_parameter_sets_give_ffprobes_size_and_profile) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    ns_vpp::krv_vpp_install_loader();
    miravon::test::temp_dir dir;
    CVideoDecoder2 decoder(false);
    ASSERT_TRUE(decoder.Init(0, nullptr, allocator.get()));
    const struct {
        const char* size;
        const char* profile;
    } streams[] = {
        {"640x360", "baseline"},
        {"640x360", "high"},
        {"1920x1080", "high"},
        {"1280x720", "main"},
    };
    for (const auto& s : streams) {
        SCOPED_TRACE(std::string(s.size) + " " + s.profile);
        // Size and profile are both in the name, because 640x360 occurs twice with different
        // profiles.
        const std::string path = dir / (std::string(s.size) + s.profile + ".264");
        ASSERT_TRUE(
            miravon::test::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::string(s.size) +
                                       ":rate=30 -frames:v 3 -c:v libx264 -profile:v " + s.profile +
                                       " -pix_fmt yuv420p -f h264 '" + path + "'"));
        int width = 0, height = 0;
        std::string profile;
        ASSERT_TRUE(Probe(path, &width, &height, &profile));
        ASSERT_GT(ProfileIdcOf(profile), 0) << profile;
        const std::string stream = miravon::test::read_file(path);
        // The unit from its header byte to the end of the stream: the parser cuts it at the
        // next start code.
        const size_t at = stream.find(std::string("\0\0\1\x67", 4));
        ASSERT_NE(at, std::string::npos);
        const auto* unit = reinterpret_cast<const uint8_t*>(stream.data() + at + 3);
        const auto length = static_cast<uint32_t>(stream.size() - at - 3);
        uint8_t scratch[kSpsScratchBytes];
        int32_t w = 0, h = 0, type = 0, idc = 0;
        ASSERT_TRUE(CCodecInfoCollection::ParseSpsInfo(scratch, &decoder, unit, length, &w, &h, &type, &idc));
        EXPECT_EQ(type, 7);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
        EXPECT_EQ(idc, ProfileIdcOf(profile));
    }
}

}  // namespace
