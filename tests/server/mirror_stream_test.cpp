// The mirroring stream: packets built and enciphered here as a sender does (counter mode from
// single AES blocks, see stream_test_util.h), fed in pieces of many sizes, come out as Annex-B
// frames; malformed packets reset the stream without reading past what was delivered (every
// delivery is a heap block of its exact size, so the sanitizer build sees any over-read).
#include "server/mirror_stream.h"

#include "server/audio_stream.h"

#include "server/stream_test_util.h"
#include "support/hex.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace mirror_stream_test {

using miravon::test::ctr_key_stream;
using miravon::test::hex;
using miravon::test::recording_sink;
using bytes = std::vector<uint8_t>;

constexpr uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                              0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
constexpr uint8_t kIv[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                             0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
constexpr size_t kWhole = 0;  // a feed step meaning "all bytes in one delivery"

const bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf};
const bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x12, 0x34, 0x56, 0x78, 0x9a};
const bytes kSei = {0x06, 0x05, 0x01, 0x02, 0x80};
const bytes kSlice = {0x41, 0x9a, 0x02, 0x05, 0x01};

constexpr uint32_t kNtpUnixEpoch = 2208988800u;  // seconds from 1900 to 1970

uint64_t ntp(uint32_t seconds, uint32_t fraction) {
    return static_cast<uint64_t>(seconds) << 32 | fraction;
}

void append(bytes* out, const bytes& more) {
    out->insert(out->end(), more.begin(), more.end());
}

// A header of the declared size; the bytes that are not examined hold a pattern.
bytes header(uint32_t size, uint8_t type, uint64_t time) {
    bytes h(128, 0xa5);
    for (int i = 0; i < 4; ++i)
        h[i] = static_cast<uint8_t>(size >> (8 * i));
    h[4] = type;
    for (int i = 0; i < 8; ++i)
        h[8 + i] = static_cast<uint8_t>(time >> (8 * i));
    return h;
}

bytes packet(uint8_t type, const bytes& payload, uint64_t time = 0) {
    bytes p = header(static_cast<uint32_t>(payload.size()), type, time);
    append(&p, payload);
    return p;
}

bytes length_prefixed(std::initializer_list<bytes> nals) {
    bytes out;
    for (const bytes& n : nals) {
        const uint32_t len = static_cast<uint32_t>(n.size());
        append(&out, {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
        append(&out, n);
    }
    return out;
}

bytes annex_b(std::initializer_list<bytes> nals) {
    bytes out;
    for (const bytes& n : nals) {
        append(&out, {0, 0, 0, 1});
        append(&out, n);
    }
    return out;
}

// An AVC decoder configuration record holding one SPS and one PPS.
bytes config_record(const bytes& sps, const bytes& pps) {
    bytes c = {1,
               sps[1],
               sps[2],
               sps[3],
               0xff,
               0xe1,
               static_cast<uint8_t>(sps.size() >> 8),
               static_cast<uint8_t>(sps.size())};
    append(&c, sps);
    append(&c, {1, static_cast<uint8_t>(pps.size() >> 8), static_cast<uint8_t>(pps.size())});
    append(&c, pps);
    return c;
}

// The sender's side: video payloads enciphered with one running key stream.
class sender {
public:
    bytes stream;
    void config(const bytes& sps, const bytes& pps) { append(&stream, packet(1, config_record(sps, pps))); }
    void video(const bytes& plain, uint64_t time) { append(&stream, packet(0, keys_.apply(plain), time)); }
    void heartbeat() { append(&stream, packet(2, bytes(20, 0x5a), ntp(7, 7))); }
    void raw(const bytes& b) { append(&stream, b); }

private:
    ctr_key_stream keys_{kKey, kIv};
};

std::unique_ptr<mirror_stream> keyed_stream() {
    auto s = std::make_unique<mirror_stream>();
    EXPECT_EQ(s->start(kKey, kIv), 0);
    return s;
}

// Feeds `stream` in deliveries of `step` bytes (kWhole: one), each a heap block of exactly
// its size; the result of the last delivery.
int feed(mirror_stream* s, const bytes& stream, size_t step, stream_item_sink* sink) {
    if (step == kWhole) step = stream.size();
    int result = 0;
    for (size_t at = 0; at < stream.size(); at += step) {
        const size_t n = std::min(step, stream.size() - at);
        const auto delivery = std::make_unique<uint8_t[]>(n);
        std::copy_n(stream.begin() + static_cast<ptrdiff_t>(at), n, delivery.get());
        result = s->mirror_feed(delivery.get(), n, sink);
    }
    return result;
}

TEST(mirror_stream, frames_come_out_as_annex_b_whatever_the_delivery_sizes) {
    sender tx;
    tx.config(kSps, kPps);
    tx.heartbeat();
    tx.raw(header(0, 1, 0));  // an empty packet is skipped whatever its type
    tx.video(length_prefixed({kSei, kIdr}), ntp(kNtpUnixEpoch + 1, 0x80000000u));  // 1.5 s past 1970
    tx.heartbeat();
    tx.video(length_prefixed({kSlice}), ntp(3913056000u, 0x20000000u));  // 125 ms past a 2024 second

    for (size_t step : {size_t{1}, size_t{7}, size_t{128}, size_t{1448}, kWhole}) {
        SCOPED_TRACE(step);
        auto s = keyed_stream();
        recording_sink sink;
        EXPECT_EQ(feed(s.get(), tx.stream, step, &sink), 0);
        ASSERT_EQ(sink.items.size(), 2u);
        bytes first = annex_b({kSps, kPps});
        append(&first, annex_b({kSei, kIdr}));
        EXPECT_EQ(hex(sink.items[0].data), hex(first));
        EXPECT_EQ(sink.items[0].timestamp, 1500);
        EXPECT_EQ(hex(sink.items[1].data), hex(annex_b({kSlice})));
        EXPECT_EQ(sink.items[1].timestamp, 3260150909);  // (1704067200125 ms since 1970) mod 2^32
        for (const auto& item : sink.items) {
            EXPECT_EQ(item.media_type, 256);
            EXPECT_EQ(item.sample_bits, 8);
            EXPECT_EQ(item.sequence, 0);
        }
    }
}

// The pictures follow the sound's clock, so a picture and a sync point of the same sender time
// must come out with the same presentation time, in every range of the 32-bit millisecond
// value.
TEST(mirror_stream, pictures_and_sound_of_one_sender_time_share_their_presentation_time) {
    for (const uint64_t time : {ntp(kNtpUnixEpoch + 1, 0x80000000u), ntp(3913056000u, 0x20000000u),
                                ntp(0xfffffff0u, 0xc0000000u)}) {
        SCOPED_TRACE(time);
        sender tx;
        tx.config(kSps, kPps);
        tx.video(length_prefixed({kIdr}), time);
        auto s = keyed_stream();
        recording_sink sink;
        EXPECT_EQ(feed(s.get(), tx.stream, kWhole, &sink), 0);
        ASSERT_EQ(sink.items.size(), 1u);

        // A sync point at that time, then an audio packet of its RTP timestamp.
        bytes sync = {0x90, 0xd4, 0, 7, 0, 0, 0x10, 0};
        for (int i = 7; i >= 0; --i)
            sync.push_back(static_cast<uint8_t>(time >> (8 * i)));
        sync.insert(sync.end(), {0, 0, 0x10, 0});
        const bytes audio = {0x80, 96, 0, 1, 0, 0, 0x10, 0, 0, 0, 0, 1};
        audio_clock clock;
        clock.rate = 44100;
        EXPECT_EQ(clock.update(sync.data(), sync.size()), 84);
        EXPECT_EQ(clock.update(audio.data(), audio.size()), 96);
        EXPECT_EQ(sink.items[0].timestamp, clock.cur_pts);
    }
}

// The key stream runs on across payloads, with a counter that carries through all 16 bytes.
TEST(mirror_stream, key_stream_runs_on_across_payload_boundaries) {
    const bytes ivs[] = {
        bytes(16, 0), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, bytes(16, 0xff)};
    const std::vector<size_t> splits[] = {{48}, {10, 22, 16}, {1, 15, 16, 16}, {17, 15, 3, 13}};
    bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 37);
    for (const bytes& iv : ivs) {
        ctr_key_stream reference(kKey, iv.data());
        const bytes cipher = reference.apply(plain);
        for (const auto& split : splits) {
            SCOPED_TRACE(hex(iv) + " in " + std::to_string(split.size()) + " pieces");
            auto s = std::make_unique<mirror_stream>();
            ASSERT_EQ(s->start(kKey, iv.data()), 0);
            bytes out(cipher.size());
            size_t at = 0;
            for (size_t n : split) {
                s->mirror_ctr_decrypt(cipher.data() + at, n, out.data() + at);
                at += n;
            }
            EXPECT_EQ(hex(out), hex(plain));
        }
    }
}

struct malformed_case {
    const char* name;
    bytes bad;  // follows a pending codec configuration
    int result;
    bool advances_key_stream;  // the receiver deciphered the bad payload before refusing it
    bool byte_by_byte;
};

// After the bad bytes the stream goes on with the next packet; the pending configuration
// is gone, so the next frame comes out alone.
TEST(mirror_stream, malformed_input_resets_the_stream_and_it_goes_on) {
    const bytes long_nal = length_prefixed({kIdr});
    bytes past_end = long_nal;
    past_end[3] += 1;  // the NAL length claims one byte more than there is
    bytes cut_short = long_nal;
    append(&cut_short, {0, 0, 0});
    bytes short_config = config_record(kSps, kPps);
    short_config.resize(7);
    bytes no_sps = config_record(kSps, kPps);
    no_sps[6] = no_sps[7] = 0;
    bytes pps_past = config_record(kSps, kPps);
    pps_past.pop_back();
    bytes no_pps = config_record(kSps, kPps);
    no_pps[8 + kSps.size() + 1] = no_pps[8 + kSps.size() + 2] = 0;
    bytes no_room = header(mirror_stream::kMaxPayload, 0, 0);
    no_room.resize(128 + mirror_stream::kMaxPayload, 0);  // fits no more behind the configuration

    const malformed_case cases[] = {
        {"payload size above 1 MiB", header(mirror_stream::kMaxPayload + 1, 0, 0), 1, false, true},
        {"NAL length past the payload's end", past_end, 1, true, true},
        {"NAL length field cut short", cut_short, 1, true, true},
        {"configuration shorter than 8 bytes", packet(1, short_config), 1, false, true},
        {"configuration without SPS", packet(1, no_sps), 1, false, true},
        {"PPS past the configuration's end", packet(1, pps_past), 1, false, true},
        {"configuration without PPS", packet(1, no_pps), 1, false, true},
        {"frame larger than the room left", no_room, 1, false, false},
        {"more than 5 MiB waiting", bytes(mirror_stream::kBufferLimit + 1, 0), 2, false, false},
    };
    for (const auto& c : cases) {
        for (size_t step : {kWhole, size_t{1}}) {
            if (step == 1 && !c.byte_by_byte) continue;
            SCOPED_TRACE(std::string(c.name) + (step == 1 ? ", byte by byte" : ""));
            sender tx;
            tx.config(kSps, kPps);
            if (c.advances_key_stream) {
                tx.video(c.bad, 0);
            } else {
                tx.raw(c.bad);
            }
            auto s = keyed_stream();
            recording_sink sink;
            EXPECT_EQ(feed(s.get(), tx.stream, step, &sink), c.result);
            EXPECT_TRUE(sink.items.empty());

            sender after = tx;
            after.stream.clear();
            after.video(length_prefixed({kSlice}), ntp(2, 0));
            EXPECT_EQ(feed(s.get(), after.stream, step, &sink), 0);
            ASSERT_EQ(sink.items.size(), 1u);
            EXPECT_EQ(hex(sink.items[0].data), hex(annex_b({kSlice})));
        }
    }
}

TEST(mirror_stream, limits_are_inclusive) {
    auto s = keyed_stream();
    recording_sink sink;
    // 5 MiB of empty headers in one delivery is exactly the limit: every one is skipped.
    EXPECT_EQ(feed(s.get(), bytes(mirror_stream::kBufferLimit, 0), kWhole, &sink), 0);
    // A payload of exactly 1 MiB is a frame.
    sender tx;
    tx.video(length_prefixed({bytes(mirror_stream::kMaxPayload - 4, 0x41)}), ntp(kNtpUnixEpoch + 5, 0));
    EXPECT_EQ(feed(s.get(), tx.stream, 1448, &sink), 0);
    ASSERT_EQ(sink.items.size(), 1u);
    EXPECT_EQ(sink.items[0].data.size(), mirror_stream::kMaxPayload);
    EXPECT_EQ(sink.items[0].timestamp, 5000);
}

struct parse_case {
    const char* name;
    bytes packet;
    size_t length_cut;  // bytes taken off the end of the packet handed in
    uint32_t room;
    int result;
    size_t written;
};

TEST(mirror_stream, packet_parser_reports_each_fault) {
    const bytes config = packet(1, config_record(kSps, kPps));
    const size_t config_out = 8 + kSps.size() + kPps.size();
    const parse_case cases[] = {
        {"shorter than a header", header(0, 2, 0), 1, 64, mirror_stream::kBadPacket, 0},
        {"payload beyond the packet", packet(2, bytes(10)), 1, 64, mirror_stream::kBadPacket, 0},
        {"configuration", config, 0, 64, 0, config_out},
        {"configuration without room", config, 0, static_cast<uint32_t>(config_out - 1),
         mirror_stream::kNoRoom, 0},
        {"configuration of 7 bytes", packet(1, bytes(7, 1)), 0, 64, mirror_stream::kBadPacket, 0},
        {"configuration without SPS", packet(1, bytes(8, 0)), 0, 64, mirror_stream::kBadConfig, 0},
        {"video without room", packet(0, length_prefixed({kSlice})), 0, 8, mirror_stream::kNoRoom, 0},
        {"heartbeat", packet(2, bytes(40, 9)), 0, 64, 0, 0},
        {"unknown type", packet(9, bytes(40, 9)), 0, 64, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = keyed_stream();
        const size_t length = c.packet.size() - c.length_cut;
        const auto in = std::make_unique<uint8_t[]>(length);
        std::copy_n(c.packet.begin(), length, in.get());
        bytes out(c.room);
        uint32_t written = c.room;
        bool ready = true;
        EXPECT_EQ(s->mirror_parse_packet(in.get(), length, out.data(), &written, &ready), c.result);
        EXPECT_EQ(written, c.written);
        EXPECT_FALSE(ready);
    }
}

TEST(mirror_stream, each_frame_is_pushed_and_the_last_result_returned) {
    sender tx;
    tx.video(length_prefixed({kIdr}), ntp(1, 0));
    tx.video(length_prefixed({kSlice}), ntp(2, 0));
    struct {
        std::deque<int32_t> answers;
        int result;
    } const cases[] = {{{-14, 0}, 0}, {{0, -28}, -28}};
    for (const auto& c : cases) {
        auto s = keyed_stream();
        recording_sink sink;
        sink.results = c.answers;
        EXPECT_EQ(feed(s.get(), tx.stream, kWhole, &sink), c.result);
        EXPECT_EQ(sink.items.size(), 2u);
    }
}

TEST(mirror_stream, without_sink_or_key_frames_are_dropped) {
    sender tx;
    tx.video(length_prefixed({kIdr}), ntp(1, 0));
    tx.video(length_prefixed({kSlice}), ntp(2, 0));
    const size_t first = 128 + length_prefixed({kIdr}).size();
    const bytes one(tx.stream.begin(), tx.stream.begin() + static_cast<ptrdiff_t>(first));
    const bytes two(tx.stream.begin() + static_cast<ptrdiff_t>(first), tx.stream.end());
    recording_sink sink;

    // Before the key, bytes are dropped; the stream starts clean once keyed.
    auto s = std::make_unique<mirror_stream>();
    EXPECT_EQ(feed(s.get(), bytes(100, 7), kWhole, &sink), 0);
    ASSERT_EQ(s->start(kKey, kIv), 0);
    // Without a sink the frame goes nowhere, but the key stream and the reassembly go on.
    EXPECT_EQ(feed(s.get(), one, 1448, nullptr), 0);
    EXPECT_EQ(feed(s.get(), two, 1448, &sink), 0);
    ASSERT_EQ(sink.items.size(), 1u);
    EXPECT_EQ(hex(sink.items[0].data), hex(annex_b({kSlice})));

    // Stopped, half a packet is forgotten and further bytes are dropped.
    EXPECT_EQ(feed(s.get(), bytes(one.begin(), one.begin() + 60), kWhole, &sink), 0);
    s->stop();
    EXPECT_FALSE(s->key_ready());
    EXPECT_EQ(feed(s.get(), one, kWhole, &sink), 0);
    ASSERT_EQ(s->start(kKey, kIv), 0);
    EXPECT_EQ(feed(s.get(), one, kWhole, &sink), 0);
    ASSERT_EQ(sink.items.size(), 2u);
    EXPECT_EQ(hex(sink.items[1].data), hex(annex_b({kIdr})));
}

// The developer's converter: a captured stream in a file comes out as its frames' Annex-B
// bytes, one after the other; a malformed packet stops it.
TEST(mirror_stream, a_captured_stream_file_converts_to_annex_b) {
    miravon::test::temp_dir dir;
    const std::string in = dir.path() + "/streamdata1.raw", out = dir.path() + "/stream_out.raw";
    sender tx;
    tx.config(kSps, kPps);
    tx.video(length_prefixed({kSei, kIdr}), ntp(7, 0));
    tx.heartbeat();
    tx.video(length_prefixed({kSlice}), ntp(8, 0));
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(tx.stream.data()),
                                              static_cast<std::streamsize>(tx.stream.size()));
    EXPECT_EQ(mirror_stream::convert_file(in.c_str(), out.c_str(), kKey, kIv), 2);
    std::ifstream result(out, std::ios::binary);
    const bytes written((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
    bytes expected = annex_b({kSps, kPps});
    append(&expected, annex_b({kSei, kIdr}));
    append(&expected, annex_b({kSlice}));
    EXPECT_EQ(hex(written), hex(expected));

    tx.raw(header(0x7fffffff, 0, 0));  // a payload beyond every limit
    std::ofstream(in, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(tx.stream.data()), static_cast<std::streamsize>(tx.stream.size()));
    EXPECT_EQ(mirror_stream::convert_file(in.c_str(), out.c_str(), kKey, kIv), -2);
    EXPECT_EQ(mirror_stream::convert_file((dir.path() + "/none").c_str(), out.c_str(), kKey, kIv), -1);
}

}  // namespace
