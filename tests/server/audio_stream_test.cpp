// The audio path: presentation times from sync points, and which datagrams become items.
// The decryption itself is checked against python3-cryptography by the peer check
// (tests/peers/server/audio_stream_cryptography.py).
#include "server/audio_stream.h"

#include "server/stream_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace audio_stream_test {

using miravon::test::recording_sink;
using bytes = std::vector<uint8_t>;

constexpr uint32_t kNtpUnixEpoch = 2208988800u;  // seconds from 1900 to 1970
constexpr uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A sync point: RTP timestamp `rtp` is the whole second `unix_seconds`, applying from `next`.
bytes sync_packet(uint32_t rtp, uint32_t unix_seconds, uint32_t next) {
    bytes p(20, 0);
    p[0] = 0x80;
    p[1] = 0xd4;  // marker and payload type 84
    p[3] = 7;
    put_be32(&p[4], rtp);
    put_be32(&p[8], unix_seconds + kNtpUnixEpoch);
    put_be32(&p[16], next);
    return p;
}

bytes audio_packet_bytes(uint16_t sequence, uint32_t rtp, const bytes& payload = bytes(32, 0)) {
    bytes p(12 + payload.size(), 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(sequence >> 8);
    p[3] = static_cast<uint8_t>(sequence);
    put_be32(&p[4], rtp);
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

struct clock_step {
    bool sync;
    uint32_t rtp;
    uint32_t seconds_or_pts;  // sync: its whole second since 1970; audio: the expected time
    uint32_t next = 0;        // sync: the RTP timestamp from which it applies
};

struct clock_case {
    const char* name;
    uint32_t rate;
    std::vector<clock_step> steps;
};

constexpr uint32_t M0 = 1000000;  // the millisecond time of the whole second 1000 since 1970

// 48 samples per millisecond at 48000 Hz; times are rounded half up from the sync point
// and truncated toward zero from the previous packet.
const clock_case kClockCases[] = {
    {"before any sync point", 48000, {{false, 5000, 0}}},
    {"one sync point, at and after it",
     48000,
     {{true, 10000, 1000, 10000},
      {false, 10000, M0},
      {false, 10023, M0},
      {false, 10024, M0 + 1},  // half a millisecond rounds up
      {false, 10000 + 48 * 1500, M0 + 1500}}},
    {"one sync point, before it applies",
     48000,
     {{true, 10000, 1000, 20000},
      {false, 15000, 0},  // no packet before: nothing to go on
      {false, 15480, 0},  // the previous packet had no time either
      {false, 20000, M0 + 208},
      {false, 19520, M0 + 199},  // -9.5 ms truncates toward zero to -9
      {false, 19568, M0 + 200}}},
    {"times before 0 become 0", 48000, {{true, 1000, 0, 1000}, {false, 1240, 5}, {false, 760, 0}}},
    {"two sync points, and a third pushes out the oldest",
     48000,
     {{true, 10000, 1000, 10000},
      {true, 58000, 1001, 60000},
      {false, 60000, 1001042},
      {false, 59000, 1001021},  // not yet at the newer point's start: the older one
      {true, 106000, 1002, 106000},
      {false, 100000, 1001875},
      {false, 106000, 1002000}}},
    {"RTP timestamps wrap at 32 bits",
     48000,
     {{true, 0xfffff000u, 1000, 0xfffff000u},
      {false, 0xfffffff0u, M0 + 85},
      {false, 0x00000020u, M0 + 86}}},  // below the sync start again: 48 samples after the previous
    {"milliseconds wrap at 32 bits",
     48000,
     {{true, 500, 4294967, 500},
      {false, 500, 4294967000u},
      {false, 500 + 48000, 704},
      {true, 0, 1700000000, 0},
      {false, 48, 3487918081u}}},
    {"a sync packet of 19 bytes is no sync point", 48000, {{true, 0, 1000, 0}, {false, 0, 0}}},
};

TEST(audio_clock, presentation_times_follow_the_sync_points) {
    for (const auto& c : kClockCases) {
        SCOPED_TRACE(c.name);
        audio_clock clock;
        clock.rate = c.rate;
        uint16_t sequence = 0;
        const bool short_sync = std::string(c.name).find("19 bytes") != std::string::npos;
        for (const auto& s : c.steps) {
            if (s.sync) {
                const bytes p = sync_packet(s.rtp, s.seconds_or_pts, s.next);
                EXPECT_EQ(clock.update(p.data(), short_sync ? 19 : p.size()), 84);
                continue;
            }
            SCOPED_TRACE(s.rtp);
            const bytes p = audio_packet_bytes(++sequence, s.rtp);
            EXPECT_EQ(clock.update(p.data(), p.size()), 96);
            EXPECT_EQ(clock.cur_pts, s.seconds_or_pts);
            EXPECT_EQ(clock.cur_rtp, s.rtp);
            EXPECT_EQ(clock.cur_seq, sequence);
        }
    }
}

TEST(audio_clock, needs_a_rate_and_forgets_sync_points_when_cleared) {
    audio_clock clock;
    const bytes sync = sync_packet(100, 1000, 100);
    const bytes audio = audio_packet_bytes(9, 148);
    EXPECT_EQ(clock.update(sync.data(), sync.size()), 84);
    EXPECT_EQ(clock.update(audio.data(), audio.size()), 0);  // no rate: no time
    EXPECT_EQ(clock.cur_seq, 9);
    EXPECT_EQ(clock.last_rtp, 0u);
    clock.rate = 48000;
    EXPECT_EQ(clock.update(audio.data(), audio.size()), 96);
    EXPECT_EQ(clock.cur_pts, M0 + 1);
    clock.clear();
    EXPECT_EQ(clock.rate, 48000u);
    EXPECT_EQ(clock.update(audio.data(), audio.size()), 96);
    EXPECT_EQ(clock.cur_pts, 0u);
    // Shorter than an RTP header: nothing is read and nothing changes.
    EXPECT_EQ(clock.update(audio.data(), 11), 0);
    EXPECT_EQ(clock.cur_seq, 9);
}

struct feed_case {
    const char* name;
    uint8_t codec;
    bool keyed;
    bool with_sink;
    bytes datagram;
    int result;
    int32_t media_type;  // of the pushed item; 0 when none
    int32_t sample_bits;
};

TEST(audio_stream, datagrams_become_items_by_codec_key_and_sink) {
    const bytes audio = audio_packet_bytes(77, 480);
    const bytes sync = sync_packet(0, 1000, 0);
    const feed_case cases[] = {
        {"ALAC", 1, true, true, audio, 0, 1, 8},
        {"AAC-ELD", 3, true, true, audio, 0, 2, 8},
        {"PCM", 0, true, true, audio, 0, 4, 16},
        {"before any stream set-up", audio_stream::kNoCodec, true, true, audio, -1, 0, 0},
        {"a sync packet before any stream set-up", audio_stream::kNoCodec, true, true, sync, -1, 0, 0},
        {"a sync packet", 1, true, true, sync, 0, 0, 0},
        {"before the key", 1, false, true, audio, 0, 0, 0},
        {"without a media session", 1, true, false, audio, -1, 0, 0},
        {"a codec that makes no items", 2, true, true, audio, -1, 0, 0},
        {"shorter than an RTP header", 1, true, true, bytes(audio.begin(), audio.begin() + 11), 0, 0, 0},
        {"an RTP header alone", 1, true, true, bytes(audio.begin(), audio.begin() + 12), 0, 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_stream stream;
        stream.clock.rate = 48000;
        stream.set_iv(kIv);
        if (c.keyed) {
            ASSERT_EQ(stream.set_key(kKey, 16), 0);
        }
        recording_sink sink;
        sink.results = {0};
        const auto datagram = std::make_unique<uint8_t[]>(c.datagram.size());
        std::copy(c.datagram.begin(), c.datagram.end(), datagram.get());
        EXPECT_EQ(
            stream.feed_audio_rtp(datagram.get(), c.datagram.size(), c.codec, c.with_sink ? &sink : nullptr),
            c.result);
        if (c.media_type == 0) {
            EXPECT_TRUE(sink.items.empty());
            continue;
        }
        ASSERT_EQ(sink.items.size(), 1u);
        EXPECT_EQ(sink.items[0].media_type, c.media_type);
        EXPECT_EQ(sink.items[0].sample_bits, c.sample_bits);
        EXPECT_EQ(sink.items[0].sequence, 77);
        EXPECT_EQ(sink.items[0].data.size(), c.datagram.size() - 12);
    }
}

TEST(audio_stream, the_push_result_is_returned_and_keys_can_be_refused) {
    audio_stream stream;
    stream.clock.rate = 44100;
    stream.set_iv(kIv);
    EXPECT_EQ(stream.set_key(kKey, 15), -1);
    EXPECT_FALSE(stream.key_ready());
    ASSERT_EQ(stream.set_key(kKey, 16), 0);
    recording_sink sink;
    sink.results = {-26};
    const bytes audio = audio_packet_bytes(1, 1, bytes(3000, 1));  // beyond the stream's own buffer
    EXPECT_EQ(stream.feed_audio_rtp(audio.data(), audio.size(), 1, &sink), -26);
    ASSERT_EQ(sink.items.size(), 1u);
    EXPECT_EQ(sink.items[0].data.size(), 3000u);
    stream.release_key();
    EXPECT_EQ(stream.feed_audio_rtp(audio.data(), audio.size(), 1, &sink), 0);
    EXPECT_EQ(sink.items.size(), 1u);
}

}  // namespace
