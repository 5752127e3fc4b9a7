// The audio decoders: Apple Lossless frames from FFmpeg's encoder decode to exactly the PCM
// they were made from; malformed frames fail without writing; AAC-LC decodes as ffmpeg's own
// command line decodes it; AAC-ELD opens, refuses garbage cleanly, and a codec that cannot be
// opened is an error, never the end of the process; PCM passes through within its room.
#include "liveplay/audio_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio_media.h"
#include "support/media_clips.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace audio_decoders_test {

using namespace miravon::test;
using ns_liveplay::alac_t;
using ns_liveplay::fdk_wrapper_t;
using ns_liveplay::ff_audiodec_t;
namespace media = liveplay_media;

// Samples per channel, the frame length airplay_alac_format() announces. A full stereo frame is
// therefore 352 * 2 channels * 2 bytes = 1408 bytes of PCM.
constexpr int kFrame = 352;
constexpr int32_t kRoom = 19200;  // what the playback engine's callback gives

// Returns a fresh decoder set up for the AirPlay stream. A failed set-up is noted with EXPECT,
// because ASSERT cannot be used in a function that returns a value; the caller then goes on with
// the decoder as it is.
alac_t airplay_alac() {
    alac_t decoder;
    audio_format format = airplay_alac_format();
    EXPECT_EQ(decoder.init(media::alac, format.data()), 0);
    return decoder;
}

// Whether an ALAC frame is stored verbatim (the escape bit after the 23-bit element header).
bool verbatim(const std::vector<uint8_t>& frame) {
    // 3 + 16 + 1 + 2 = 22 bits come before the flag, so it is the second lowest bit of byte 2. The
    // size check keeps a shorter frame from being read past its end and counts it as not verbatim.
    return frame.size() > 2 && ((frame[2] >> 1) & 1) != 0;
}

// One signal and one encoder set-up. The signal is asked for by a sample index that runs on across
// the chunks, so a tone continues from frame to frame.
struct alac_case {
    const char* name;
    int channels;
    int chunk;  // samples per frame
    alac_encoding encoding;
    int expect_verbatim;  // 1 every frame, 0 none, -1 either
    std::function<int16_t(int i, int ch)> signal;
};

TEST(alac, frames_from_ffmpegs_encoder_decode_to_the_exact_source_pcm) {
    // The fixed seed gives the same noise on each run, so a failure can be repeated.
    std::mt19937 random(61);
    // Eight frames of stereo noise; the six chunks below use 6 * 352 = 2112 of its 2816 sample
    // pairs, so the modulo in the noise case does not wrap.
    std::vector<int16_t> noise(8 * kFrame * 2);
    for (auto& v : noise)
        v = static_cast<int16_t>(std::uniform_int_distribution<int>(INT16_MIN, INT16_MAX)(random));
    // The channels differ in frequency, level and phase, so swapped or mixed-up channels cannot
    // compare equal.
    const auto tone = [](int i, int ch) {
        const double t = i / 44100.0;
        return static_cast<int16_t>(std::lround(ch == 0 ? 12000 * std::sin(2 * std::numbers::pi * 440 * t)
                                                        : 9000 * std::sin(2 * std::numbers::pi * 660 * t + 1)));
    };
    // Encoding values are compression level, lowest order and highest order; {} keeps the defaults
    // of alac_encoding. Chunks of 100 samples differ from the announced 352, so the decoder has to
    // take the count from the frame.
    const alac_case cases[] = {
        {"stereo tones, the encoder's own prediction", 2, kFrame, {}, 0, tone},
        {"prediction of order 1", 2, kFrame, {2, 1, 1}, 0, tone},
        {"prediction of order 30", 2, kFrame, {2, 30, 30}, 0, tone},
        {"noise falls back to verbatim frames", 2, kFrame, {}, 1,
         [&](int i, int ch) { return noise[size_t(i % (8 * kFrame)) * 2 + ch]; }},
        {"compression level 0 stores everything verbatim", 2, kFrame, {0, 0, 0}, 1, tone},
        {"silence is coded as runs of zeros", 2, kFrame, {}, 0, [](int, int) { return int16_t{0}; }},
        {"sparse clicks between runs of zeros", 2, kFrame, {}, 0,
         [](int i, int ch) { return static_cast<int16_t>(i % 97 == 0 ? (ch ? -3000 : 2500) : 0); }},
        {"full-scale square wave", 2, kFrame, {}, -1,
         [](int i, int) { return static_cast<int16_t>((i / 20) % 2 ? INT16_MAX : INT16_MIN); }},
        {"frames of 100 samples carry their own count", 2, 100, {}, 0, tone},
        {"a single channel fills the left channel only", 1, kFrame, {}, 0, tone},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One decoder serves all six chunks of a case, so state wrongly kept from one frame would
        // spoil the next.
        alac_t decoder = airplay_alac();
        constexpr int kChunks = 6;
        for (int chunk = 0; chunk < kChunks; ++chunk) {
            // The source has as many channels as the encoder gets, while the expected PCM is
            // stereo even for a single channel.
            std::vector<int16_t> source(size_t(c.chunk) * c.channels);
            std::vector<int16_t> expected(size_t(c.chunk) * 2);
            for (int i = 0; i < c.chunk; ++i) {
                for (int ch = 0; ch < c.channels; ++ch)
                    source[size_t(i) * c.channels + ch] = c.signal(chunk * c.chunk + i, ch);
                // The first channel goes to the left. With one channel the right stays 0: a source
                // of 5, 6 is expected as 5, 0, 6, 0.
                expected[2 * i] = source[size_t(i) * c.channels];
                expected[2 * i + 1] = c.channels == 2 ? source[size_t(i) * 2 + 1] : 0;
            }
            const std::vector<uint8_t> frame = ffmpeg_alac_frame(source.data(), c.chunk, c.channels, c.encoding);
            ASSERT_FALSE(frame.empty()) << "FFmpeg's ALAC encoder";
            // Proves that the case reached the intended coding path; without it, a prediction case
            // could pass on frames stored verbatim. The square wave leaves the choice to the
            // encoder.
            if (c.expect_verbatim >= 0) {
                EXPECT_EQ(verbatim(frame), c.expect_verbatim == 1) << "chunk " << chunk;
            }
            const decoded out = decode(decoder, frame, kRoom);
            ASSERT_EQ(out.result, 0) << "chunk " << chunk;
            // Four bytes for a stereo sample pair: 352 samples give 1408 bytes, 100 give 400.
            ASSERT_EQ(out.pcm.size(), size_t(c.chunk) * 4) << "chunk " << chunk;
            ASSERT_EQ(out.pcm, pcm_bytes(expected)) << "chunk " << chunk;
            EXPECT_TRUE(out.untouched_after);
        }
    }
}

// Frames written bit by bit.
class bit_writer {
public:
    // Appends the low `bits` bits of the value, highest first, and returns the writer so that
    // calls can be chained. put(1, 3) on an empty writer gives the bits 001, the byte 0x20. `bits`
    // must not exceed 32, the width of the value.
    bit_writer& put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            // A new byte starts as zero when the last one is full, so zero bits need no write and
            // an unfinished last byte is padded with zeros.
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
            ++used_;
        }
        return *this;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    // Counts bits, not bytes; its remainder by 8 is the position in the last byte.
    int used_ = 0;
};

// Element, instance and unused bits, has-size, shift, verbatim.
bit_writer frame_header(uint32_t element, bool has_size, uint32_t samples, bool is_verbatim) {
    bit_writer w;
    // These 23 bits end inside the third byte, so whatever follows is not byte-aligned. That is
    // why the frames are built with a bit writer.
    w.put(element, 3).put(0, 16).put(has_size, 1).put(0, 2).put(is_verbatim, 1);
    // The count is present only when the has-size bit says so; otherwise `samples` is ignored and
    // the decoder falls back on its configured frame length.
    if (has_size) w.put(samples, 32);
    return w;
}

TEST(alac, malformed_frames_fail_with_nothing_written) {
    const std::vector<int16_t> tone = stereo_sine(kFrame, 1000, 8000);
    // A valid frame with three uses: it is decoded with one byte too little room, cut in half, and
    // decoded whole after each failure.
    const std::vector<uint8_t> good = ffmpeg_alac_frame(tone.data(), kFrame, 2, {});
    ASSERT_FALSE(good.empty());
    struct malformed_case {
        const char* name;
        std::vector<uint8_t> frame;
        int32_t room;
        int32_t expect;
    };
    // The prediction case is the one that expects -429: the upper four bits of 0x19 are the type,
    // 1, while the second channel's 0x09 has type 0. The count 0xffffffff would be -1 as a signed
    // number, and the short verbatim frame announces 10 samples per channel but holds a single
    // 16-bit value.
    const malformed_case cases[] = {
        {"element kind 2", frame_header(2, false, 0, true).put(0, 32).bytes(), kRoom, -430},
        {"element kind 7 (end)", bit_writer().put(7, 3).put(0, 29).bytes(), kRoom, -430},
        {"prediction type 1", frame_header(1, false, 0, false).put(2, 8).put(0, 8).put(0x19, 8).put(0x80, 8).put(0x09, 8).put(0x80, 8).bytes(),
         kRoom, -429},
        {"more samples than the frame length", frame_header(1, true, kFrame + 1, true).bytes(), kRoom, -430},
        {"a count beyond any frame", frame_header(1, true, 0xffffffff, true).bytes(), kRoom, -430},
        {"less room than the samples", good, kFrame * 4 - 1, -430},
        {"cut short", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), kRoom, -430},
        {"verbatim frame cut short", frame_header(1, true, 10, true).put(0x1234, 16).bytes(), kRoom, -430},
        {"empty", {}, kRoom, -430},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alac_t decoder = airplay_alac();
        const decoded out = decode(decoder, c.frame, c.room);
        EXPECT_EQ(out.result, c.expect);
        // decode() takes a reported length of 0 as nothing written, so the check for untouched
        // bytes on the next line covers the whole buffer.
        EXPECT_TRUE(out.pcm.empty()) << "pcm_length 0";
        EXPECT_TRUE(out.untouched_after) << "nothing written";
        // The decoder is still sound afterwards.
        EXPECT_EQ(decode(decoder, good, kRoom).pcm, pcm_bytes(tone));
    }
}

// Each case changes one field of a valid record, so a refusal can only come from that field.
TEST(alac, only_16_bit_stereo_streams_of_sane_frame_lengths_are_set_up) {
    struct init_case {
        const char* name;
        int field;  // of the format record; -1 none
        int32_t value;
        int32_t expect;
    };
    // Field numbers count from the leading channel count: 0 channels, 1 frame length, 3 bit depth,
    // 6 Rice limit. 16385 is just above the limit, and 4096 shows that lengths other than 352 are
    // accepted.
    const init_case cases[] = {
        {"the AirPlay stream", -1, 0, 0},
        {"24-bit samples", 3, 24, -27},
        {"one channel", 0, 1, -27},
        {"frame length 0", 1, 0, -27},
        {"frame length above 16384", 1, 16385, -27},
        {"negative frame length", 1, -352, -27},
        {"Rice limit 0", 6, 0, -27},
        {"frame length 4096", 1, 4096, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_format format = airplay_alac_format();
        if (c.field >= 0) format[size_t(c.field)] = c.value;
        alac_t decoder;
        EXPECT_EQ(decoder.init(media::alac, format.data()), c.expect);
    }
    alac_t decoder;
    // 0x20 starts with the bits 001, the element kind of a stereo frame, so the frame's kind is
    // not what is refused here.
    EXPECT_EQ(decode(decoder, {0x20, 0}, kRoom).result, -31) << "before init";
    // A missing record gives -28, unlike the -27 for a record with unsupported values.
    EXPECT_EQ(decoder.init(media::alac, nullptr), -28);
    // The media type is known although this decoder was not set up successfully.
    EXPECT_EQ(decoder.get_media_type(), media::alac);
}

// The configuration record as FFmpeg's ALAC encoder stores it (behind the 12-byte atom header
// of its extradata, big-endian) sets up a decoder that decodes that encoder's frames.
TEST(alac, a_decoder_set_up_from_ffmpegs_configuration_record_decodes_its_frames) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (codec == nullptr) GTEST_SKIP() << "this FFmpeg has no ALAC encoder";
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->sample_rate = 44100;
    context->sample_fmt = AV_SAMPLE_FMT_S16P;
    av_channel_layout_default(&context->ch_layout, 2);
    std::vector<uint8_t> cookie;
    // The record is the 24 bytes behind the 12-byte header, hence at least 36. If the encoder does
    // not open, the cookie stays empty and the size check below reports it.
    if (avcodec_open2(context, codec, nullptr) == 0 && context->extradata_size >= 36)
        cookie.assign(context->extradata + 12, context->extradata + 36);
    // Freed before the ASSERT, which would leave the test and leak the context.
    avcodec_free_context(&context);
    ASSERT_EQ(cookie.size(), alac_t::kCookieBytes) << "FFmpeg's ALAC extradata";

    std::vector<int16_t> tone(size_t(kFrame) * 2);
    // The index runs over interleaved values, so left and right are neighbouring points of one
    // sine and differ slightly.
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(double(i) / 9)));
    const std::vector<uint8_t> frame = ffmpeg_alac_frame(tone.data(), kFrame, 2, {});
    alac_t decoder;
    ASSERT_EQ(decoder.init_from_cookie(cookie.data(), cookie.size()), 0);
    const decoded out = decode(decoder, frame, kRoom);
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.pcm, pcm_bytes(tone));

    std::vector<uint8_t> wide = cookie;
    // The record starts with a 4-byte frame length and a 1-byte version, which puts the bit depth
    // at offset 5.
    wide[5] = 24;  // the bit depth
    alac_t refused;
    EXPECT_EQ(refused.init_from_cookie(wide.data(), wide.size()), -27);
    // One byte short is refused for its size with -28, before or regardless of its contents, which
    // are valid here.
    EXPECT_EQ(refused.init_from_cookie(cookie.data(), cookie.size() - 1), -28);
}

TEST(pcm_pass_through, copies_the_bytes_in_order_and_never_beyond_the_room) {
    ns_liveplay::decoder_base_t pcm;
    std::vector<uint8_t> bytes(1408);
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so a shifted or
    // reordered copy shows up.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    const decoded same = decode(pcm, bytes, kRoom, media::pcm);
    EXPECT_EQ(same.result, 0);
    EXPECT_EQ(same.pcm, bytes);
    // The sender chooses the size: a payload larger than the engine's buffer is refused.
    const decoded too_large = decode(pcm, bytes, 1406, media::pcm);
    // 1406 bytes is one 16-bit sample less than the payload's 1408. The copy is refused whole, not
    // cut to fit.
    EXPECT_EQ(too_large.result, -26);
    EXPECT_TRUE(too_large.untouched_after);
}

// ---- AAC

// The ADTS frames of a stream, split into their headers' lengths; the raw access units
// (headers removed) into `units`.
std::vector<std::vector<uint8_t>> adts_units(const std::string& stream) {
    std::vector<std::vector<uint8_t>> units;
    size_t at = 0;
    // Seven bytes is the shortest ADTS header; a shorter tail is ignored.
    while (at + 7 <= stream.size()) {
        const auto* p = reinterpret_cast<const uint8_t*>(stream.data() + at);
        // A frame starts with twelve set bits. Losing them gives an empty list rather than a
        // partial one, so the caller's count check fails.
        if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return {};
        // A clear lowest bit in the second byte means a checksum follows, which makes the header 9
        // bytes long.
        const size_t header = (p[1] & 1) ? 7 : 9;
        // A 13-bit length that includes the header, spread over three bytes: 0x80, 0x2E, 0x7F give
        // 0 + 368 + 3 = 371.
        const size_t length = (size_t(p[3] & 3) << 11) | (size_t(p[4]) << 3) | (p[5] >> 5);
        // A length below the header's would make a reversed range, and a length of 0 would also
        // keep the loop at the same place for good.
        if (length < header || at + length > stream.size()) return {};
        units.emplace_back(p + header, p + length);
        at += length;
    }
    return units;
}

TEST(aac_lc, raw_access_units_decode_as_ffmpegs_own_decode_within_one_step) {
    temp_dir dir;
    const std::string stream = dir / "tone.aac";
    const std::string reference = dir / "tone.raw";
    // Two sines of different pitch are merged into a stereo stream, and the same program decodes
    // it again as the reference. If either command fails, the test is skipped.
    if (!run_command("ffmpeg -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=0.6 -f lavfi -i "
                     "sine=frequency=1500:sample_rate=44100:duration=0.6 -filter_complex amerge -c:a aac -b:a 128k "
                     "-f adts '" + stream + "'") ||
        !run_command("ffmpeg -v error -y -i '" + stream + "' -f s16le -acodec pcm_s16le '" + reference + "'"))
        MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    const auto units = adts_units(read_file(stream));
    // 0.6 s is 26460 samples, about 26 units of 1024. An empty list from a broken stream stops
    // here, and units[5] below is sure to exist.
    ASSERT_GT(units.size(), 20u);
    const std::string expected = read_file(reference);

    ff_audiodec_t decoder;
    audio_format format = airplay_alac_format();  // 2 channels, 44.1 kHz
    ASSERT_EQ(decoder.init(media::aac_lc, format.data()), 0);
    EXPECT_EQ(decoder.get_frame(nullptr), -27) << "nothing decoded yet";
    std::vector<uint8_t> ours;
    for (const auto& unit : units) {
        const decoded out = decode(decoder, unit, kRoom, media::aac_lc);
        ASSERT_EQ(out.result, 0);
        // 1024 samples * 2 channels * 2 bytes. The first unit has to give a full frame too, or the
        // total would not match the reference.
        EXPECT_EQ(out.pcm.size(), 4096u) << "1024 stereo samples";
        ours.insert(ours.end(), out.pcm.begin(), out.pcm.end());
    }
    EXPECT_EQ(decoder.get_frame(nullptr), 0);
    // The loop below indexes both buffers with one counter, so unequal sizes must end the test
    // here.
    ASSERT_EQ(ours.size(), expected.size());
    int worst = 0;
    for (size_t i = 0; i + 1 < ours.size(); i += 2) {
        const int a = static_cast<int16_t>(ours[i] | ours[i + 1] << 8);
        // The reference is held in chars, which may be signed. Without the casts a low byte of
        // 0xF0 would extend to 0xFFF0 and overwrite the high byte.
        const int b = static_cast<int16_t>(uint8_t(expected[i]) | uint8_t(expected[i + 1]) << 8);
        worst = std::max(worst, std::abs(a - b));
    }
    EXPECT_LE(worst, 1);
    // A frame needs 4096 bytes. This comes last, after the comparison, so the refused frame cannot
    // disturb it.
    EXPECT_EQ(decode(decoder, units[5], 4000, media::aac_lc).result, -26) << "less room than a frame";
}

TEST(aac_eld, opens_the_senders_configuration_and_refuses_garbage_cleanly) {
    fdk_wrapper_t decoder;
    // No format record is needed: the decoder brings its own configuration.
    ASSERT_EQ(decoder.init(media::aac_eld, nullptr), 0);
    EXPECT_EQ(decoder.init(media::aac_eld, nullptr), 0) << "opens again";
    std::mt19937 random(2);
    std::vector<uint8_t> noise(300);
    for (auto& b : noise)
        b = static_cast<uint8_t>(random());
    struct garbage_case {
        const char* name;
        std::vector<uint8_t> unit;
    };
    // The length field of the ADTS-looking bytes says 16, 0x02 shifted left by 3, while 7 bytes
    // are there.
    const garbage_case cases[] = {
        {"an empty access unit", {}},
        {"all ones", std::vector<uint8_t>(64, 0xFF)},
        {"random bytes", noise},
        {"an ADTS-looking header and nothing behind it", {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC}},
    };
    // The cases share one decoder, so each also checks that the garbage before it did not break
    // the decoder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded out = decode(decoder, c.unit, kRoom, media::aac_eld);
        // Garbage may happen to decode, so a complete frame of 480 * 2 * 2 = 1920 bytes is
        // accepted as well; a partial frame is not.
        EXPECT_TRUE(out.result == -431 || (out.result == 0 && out.pcm.size() == 1920))
            << "a frame of 480 stereo samples or nothing, got " << out.result;
        if (out.result != 0) {
            EXPECT_TRUE(out.pcm.empty());
        }
        EXPECT_TRUE(out.untouched_after);
    }
    // Stricter than the loop: after all the garbage, these two must be refused outright.
    EXPECT_EQ(decode(decoder, {}, kRoom, media::aac_eld).result, -431);
    EXPECT_EQ(decode(decoder, std::vector<uint8_t>(64, 0xFF), kRoom, media::aac_eld).result, -431);
    EXPECT_EQ(decoder.get_media_type(), media::aac_eld);
}

TEST(aac_eld, a_codec_that_cannot_be_opened_is_an_error_not_the_end_of_the_process) {
    // The object type is the top five bits of the configuration.
    const uint8_t refused[] = {0x00, 0x00};  // object type 0
    fdk_wrapper_t decoder(refused);
    const int32_t opened = decoder.init(media::aac_eld, nullptr);
    // The exact value depends on the codec's error, so only the range is checked; the next decode
    // is then compared with the value seen here.
    EXPECT_LT(opened, -463) << "-463 minus FFmpeg's code";
    // decode opens first, and reports the same.
    EXPECT_EQ(decode(decoder, {1, 2, 3}, kRoom, media::aac_eld).result, opened);
}

// The console form of the opening prints what it opened; a codec it cannot open is reported
// and returned, and the process goes on.
TEST(aac_eld, the_printing_opening_tells_the_configuration_and_the_stream) {
    const auto printed = [](fdk_wrapper_t& decoder, int32_t* result) {
        // The temporary file is closed on leaving the lambda, whatever way that happens.
        std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::tmpfile(), &std::fclose);
        *result = decoder.init_printing(out.get());
        // The position is at the end after printing; without the rewind nothing would be read
        // back.
        std::rewind(out.get());
        std::string text;
        // `c` is an int so that EOF stays distinct from the byte 0xFF.
        for (int c; (c = std::fgetc(out.get())) != EOF;)
            text += static_cast<char>(c);
        return text;
    };
    fdk_wrapper_t decoder;
    int32_t result = -1;
    const std::string text = printed(decoder, &result);
    ASSERT_EQ(result, 0);
    // The codec fills in its rate and frame size only once it decodes: the fields are there,
    // whatever their values.
    EXPECT_EQ(text.rfind("conf_len = 4\n> stream info: channel = ", 0), 0u) << text;
    // The search goes on from the last field found, so the fields must appear in this order.
    size_t at = 0;
    for (const char* field : {"\tsample_rate = ", "\tframe_size = ", "\taot = ", "\tbitrate = "}) {
        at = text.find(field, at);
        EXPECT_NE(at, std::string::npos) << field << " in " << text;
    }
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(decode(decoder, {}, kRoom, media::aac_eld).result, -431) << "opened for decoding";

    const uint8_t refused_config[] = {0x00, 0x00};
    fdk_wrapper_t refused(refused_config);
    // The configuration's length is printed before the opening is tried; after the failure no
    // stream line follows.
    EXPECT_EQ(printed(refused, &result), "conf_len = 2\n");
    EXPECT_LT(result, -463);
}

TEST(audio_decoders, are_made_for_each_audio_media_type) {
    EXPECT_EQ(ns_liveplay::create_audio_decoder(media::alac)->get_media_type(), media::alac);
    EXPECT_EQ(ns_liveplay::create_audio_decoder(media::aac_eld)->get_media_type(), media::aac_eld);
    EXPECT_EQ(ns_liveplay::create_audio_decoder(media::aac_lc)->get_media_type(), media::aac_lc);
    // A caller has to handle this null by using decoder_base_t itself, as the pass-through test
    // does.
    EXPECT_EQ(ns_liveplay::create_audio_decoder(media::pcm), nullptr) << "PCM is the base decoder's";
    EXPECT_EQ(ns_liveplay::create_decoder(media::aac_eld)->get_media_type(), media::aac_eld);
}

}  // namespace
