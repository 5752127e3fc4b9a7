// The video sink and its decoders: what reaches the receiver video source at a push, and what
// the source's delivery thread gets back through the transcode plug-in, checked against
// ffmpeg's own decoding of clips and pictures it made.
#include "liveplay/video_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "liveplay/content_video_framework.h"
#include "liveplay/ff_videodec.h"
#include "source/content.h"
#include "source/tvn_unknown.h"
#include "support/media_clips.h"
#include "support/picture_sink.h"
#include "support/setup_skip.h"
#include "video_framework_double.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace video_sink_test {

using namespace miravon::test;
using ns_liveplay::liveplay_sink_packet;

// Slots are filled from the front in the order given, so count serves both as the next index and
// as the final length. Nulls are kept as entries, which the observer test relies on. With add at 1
// the sink attaches the listed nodes, with 0 it detaches them.
liveplay_observer_list list_of(std::initializer_list<Corvane::IVideoInput*> observers, int32_t add = 1) {
    liveplay_observer_list list;
    for (auto* o : observers)
        list.observers[list.count++] = o;
    list.add = add;
    return list;
}

// Pushes a sink packet over `bytes` as the engine builds it; the packet lives for the call.
int32_t push_packet(ns_liveplay::video_sink_t& sink, ns_liveplay::liveplay_stream_info& info, int32_t media_type,
                    const std::vector<uint8_t>& bytes, int64_t pts, int32_t rotation = 0) {
    // The packet only borrows the caller's bytes: data and size are set but buf stays null, so
    // av_packet_free below frees the packet structure and leaves the vector alone.
    AVPacket* packet = av_packet_alloc();
    packet->data = const_cast<uint8_t*>(bytes.data());
    packet->size = static_cast<int>(bytes.size());
    packet->pts = pts;
    liveplay_sink_packet record;
    record.media_type = media_type;
    record.rotation = rotation;
    record.info_size = sizeof info;
    record.info = &info;
    record.packet = packet;
    // The length is that of the AVPacket structure, not of the payload, whose size travels in
    // packet->size.
    record.length = sizeof(AVPacket);
    const int32_t result = sink.push(&record);
    // The packet goes as soon as push returns, while the record may wait in the source's queue for
    // much longer. Decoding later works only because the sink queues a packet of its own.
    av_packet_free(&packet);
    return result;
}

// A decoder for the type, initialised and registered as the direct-play engine does it.
void add_decoder(ns_liveplay::video_sink_t& sink, std::mutex& codec_lock, int32_t media_type) {
    // The decoder gets the address of the lock, so the lock has to outlive it; the callers declare
    // the lock before the sink for that reason. The sink must keep the decoder itself, as the
    // local pointer ends with this function. A failed ASSERT leaves only this helper, and the
    // calling test runs on.
    auto decoder = ns_liveplay::create_decoder(media_type);
    ASSERT_NE(decoder, nullptr);
    ASSERT_EQ(decoder->init(media_type, &codec_lock), 0);
    sink.register_decoder(decoder);
}

// Each test starts with a sink that is already open on the framework double, with node 0 attached
// and the source started once. Tests push through the sink, then either look at the records in
// source->queue or have the source deliver them back through the sink as its plug-in. No decoder
// is registered at the start, so a test that wants pictures calls use_decoder first.
class video_sink_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sink.open(list_of({node(0)})), 0);
        // The double has made one source so far, the one this open asked for. A later open makes
        // another, and this pointer then still means the old one.
        source = framework.source();
        ASSERT_NE(source, nullptr);
    }

    void use_decoder(int32_t media_type) { add_decoder(sink, codec_lock, media_type); }
    int32_t push(int32_t media_type, const std::vector<uint8_t>& bytes, int64_t pts, int32_t rotation = 0) {
        return push_packet(sink, info, media_type, bytes, pts, rotation);
    }

    // Members are destroyed in reverse order, so the sink goes first and can still disconnect and
    // release its source. The lock and the stream info, which decoders and records point to, also
    // outlast it.
    framework_double framework;  // outlives the sink, as the framework does
    std::mutex codec_lock;
    ns_liveplay::liveplay_stream_info info;
    ns_liveplay::video_sink_t sink;
    // Not owned. The double keeps its sources until it is destroyed itself, so a test can still
    // read this one after the sink has closed or replaced it.
    source_double* source = nullptr;
};

// FFmpeg's errors run from small errno values to large tag-made ones: a failed open must
// stay a failure below -463 for all of them.
TEST(codec_open_error, stays_below_the_open_failure_for_every_library_error) {
    // INT32_MIN is the edge: adding it to -463 does not fit in 32 bits, and a sum that wrapped
    // round would come out positive and read as success.
    for (const int32_t error : {AVERROR(ENOMEM), AVERROR(EINVAL), AVERROR_INVALIDDATA, AVERROR_DECODER_NOT_FOUND,
                                AVERROR_BUG, static_cast<int32_t>(INT32_MIN)}) {
        SCOPED_TRACE(error);
        EXPECT_LE(liveplay_rc::codec_open_error(error), liveplay_rc::codec_open_failed - 1);
    }
    // Small errors keep their value in the result. AVERROR(ENOMEM) is -ENOMEM, so with ENOMEM at
    // 12, as on Linux, the code is -463 - 12 = -475.
    EXPECT_EQ(liveplay_rc::codec_open_error(AVERROR(ENOMEM)), -463 - ENOMEM);
}

// Sizes are first made even, for the half-size chroma planes, then rounded up to 16. For 641x481
// that gives 642x482, then a stride of 656 and 496 rows. The bytes are luma plus two quarter-size
// chroma planes: 656 * 496 * 3 / 2 = 488064. The 1x1 case shows the smallest layout, 16 * 16 * 3 /
// 2 = 384.
TEST(video_sink_layout, planes_are_even_sizes_rounded_up_to_16) {
    struct layout_case {
        uint32_t width, height, even_width, even_height, stride, rows;
        uint64_t bytes;
    };
    const layout_case cases[] = {
        {1170, 2532, 1170, 2532, 1184, 2544, 4518144},
        {641, 481, 642, 482, 656, 496, 488064},
        {1920, 1080, 1920, 1080, 1920, 1088, 3133440},
        {1, 1, 2, 2, 16, 16, 384},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto l = ns_liveplay::layout_of(c.width, c.height);
        EXPECT_EQ(l.even_width, c.even_width);
        EXPECT_EQ(l.even_height, c.even_height);
        EXPECT_EQ(l.stride, c.stride);
        EXPECT_EQ(l.rows, c.rows);
        EXPECT_EQ(l.bytes, c.bytes);
    }
}

TEST(decoders, are_made_for_the_media_types_they_serve_and_pcm_passes_through) {
    EXPECT_NE(std::dynamic_pointer_cast<ns_liveplay::ff_videodec_t>(ns_liveplay::create_decoder(256)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ns_liveplay::ff_videodec_t>(ns_liveplay::create_decoder(257)), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<ns_liveplay::ff_videodec_t>(ns_liveplay::create_decoder(4096)), nullptr);
    EXPECT_EQ(ns_liveplay::create_decoder(5), nullptr);
    EXPECT_EQ(ns_liveplay::create_decoder(4097), nullptr);
    EXPECT_EQ(ns_liveplay::create_decoder(256)->get_media_type(), 257) << "until init";

    auto pcm = ns_liveplay::create_decoder(liveplay_media::pcm);
    ASSERT_NE(pcm, nullptr);
    EXPECT_EQ(pcm->get_media_type(), liveplay_media::pcm);
    std::vector<uint8_t> samples(1408);
    // Since 7 is odd, the values run through all 256 bytes before they repeat, so swapped or
    // shifted samples would not compare equal.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(i * 7);
    AVPacket* packet = av_packet_alloc();
    packet->data = samples.data();
    packet->size = static_cast<int>(samples.size());
    liveplay_sink_packet record;
    record.media_type = liveplay_media::pcm;
    record.sample_bits = 16;
    record.packet = packet;
    std::vector<uint8_t> out(19200);
    ns_liveplay::liveplay_frame frame;
    // pcm_length works both ways: it goes in as the room in the output buffer and comes back as
    // the bytes written, here 19200 in and 1408 out. It has to be set again before each decode.
    frame.pcm = out.data();
    frame.pcm_length = static_cast<int32_t>(out.size());
    ASSERT_EQ(pcm->decode(&record, &frame), 0);
    EXPECT_EQ(frame.pcm_length, 1408);
    EXPECT_EQ(frame.sample_bits, 16);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), out.begin())) << "the same bytes in the same order";
    // The packet still holds 1408 bytes, so a room of 1000 must be refused and not filled with a
    // part of them.
    frame.pcm_length = 1000;
    EXPECT_EQ(pcm->decode(&record, &frame), liveplay_rc::out_of_range) << "more than the room";
    av_packet_free(&packet);
}

TEST_F(video_sink_test, h264_access_units_decode_to_the_pictures_ffmpeg_decodes) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    std::vector<std::string> reference;
    // Neither 202 nor 118 is a multiple of 16, so the padded frame differs from the visible
    // picture both ways: 202 becomes 208 and 118 becomes 128. A mix-up of stride and width would
    // show in the digests.
    const auto units = make_h264_clip(dir, "clip.h264", 202, 118, 12, "keyint=6:bframes=0", &reference);
    ASSERT_EQ(units.size(), 12u);
    ASSERT_EQ(reference.size(), 12u);

    use_decoder(liveplay_media::h264);
    // Times start at 40 and not at 0, because the sink replaces a time below 1 with that of the
    // previous push.
    for (size_t i = 0; i < units.size(); ++i)
        ASSERT_EQ(push(liveplay_media::h264, units[i], 40 * static_cast<int64_t>(i) + 40), 0);
    const auto pictures = source->deliver_all();
    ASSERT_EQ(pictures.size(), reference.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto& p = pictures[i];
        EXPECT_EQ(p.kind, 1u);
        EXPECT_EQ(p.size[0], 208u);
        EXPECT_EQ(p.size[1], 128u);
        // The region gives the picture inside the padded buffer as left, top, width and height. It
        // keeps the true 202x118 while size reports the 208x128 of the planes.
        EXPECT_EQ(std::vector<uint32_t>(p.region, p.region + 4), (std::vector<uint32_t>{0, 0, 202, 118}));
        ASSERT_EQ(p.bytes.size(), 208u * 128 * 3 / 2);
        EXPECT_EQ(md5_hex(visible_planes(p.bytes, 208, 128, 202, 118)), reference[i]);
        EXPECT_EQ(p.time, 40 * i + 40);
    }
}

// The visible picture of a decoded frame, laid out as ffmpeg's framemd5 digests it.
std::string visible_md5(const ns_liveplay::liveplay_frame& frame) {
    // Rows are gathered without their stride padding, luma first and then both chroma planes, so
    // the digest does not depend on how the decoder lays out its memory.
    std::vector<uint8_t> bytes;
    const auto take = [&](int plane, int32_t width, int32_t height) {
        for (int32_t y = 0; y < height; ++y) {
            // The row number is widened before the multiplication, so the offset is computed at
            // pointer width and not in 32 bits.
            const uint8_t* row = frame.planes[plane] + static_cast<ptrdiff_t>(y) * frame.strides[plane];
            bytes.insert(bytes.end(), row, row + width);
        }
    };
    take(0, frame.width, frame.height);
    // Chroma is half size rounded up, so an odd width of 641 gives 321 samples and the last luma
    // column keeps its colour.
    take(1, (frame.width + 1) / 2, (frame.height + 1) / 2);
    take(2, (frame.width + 1) / 2, (frame.height + 1) / 2);
    return md5_hex(bytes);
}

// A decoder that reorders holds the last pictures of a stream until it is told the stream
// ended: then it gives up every one of them in order, and the same decoder takes the next
// stream from its start, with none of the old stream's pictures left in it. A stream whose
// end was cut short is over too once the next one begins.
TEST(video_decoder, gives_up_what_it_held_back_when_the_stream_ends_and_takes_the_next_stream_afresh) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    struct clip_case {
        const char* name;
        const char* x264_params;
        bool holds_back;
    };
    // The x264 settings decide whether pictures are held back. Without B-frames the decoding order
    // is the display order and each unit gives its picture at once; with them a later reference
    // comes first and pictures must wait for their turn.
    const clip_case cases[] = {
        {"no B-frames", "keyint=12:bframes=0", false},
        {"B-frames", "keyint=12:bframes=3:b-pyramid=none", true},
        {"a B-frame pyramid", "keyint=6:bframes=3:b-pyramid=normal", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::vector<std::string> reference;
        const auto units = make_h264_clip(dir, "clip.h264", 64, 48, 12, c.x264_params, &reference);
        ASSERT_EQ(units.size(), 12u);
        ASSERT_EQ(reference.size(), 12u);
        std::mutex codec_lock;
        ns_liveplay::ff_videodec_t decoder;
        ASSERT_EQ(decoder.init(liveplay_media::h264, &codec_lock), 0);
        EXPECT_EQ(decoder.drain(), liveplay_rc::no_frame) << "a stream that never began holds nothing";

        ns_liveplay::liveplay_stream_info info;
        // One stream of the clip; a drain of `drain_limit` pictures at most ends it.
        auto run_stream = [&](size_t drain_limit, size_t* held_back) {
            std::vector<std::string> pictures;
            for (size_t i = 0; i < units.size(); ++i) {
                AVPacket* packet = av_packet_alloc();
                packet->data = const_cast<uint8_t*>(units[i].data());
                packet->size = static_cast<int>(units[i].size());
                packet->pts = 40 * static_cast<int64_t>(i);
                liveplay_sink_packet record;
                record.media_type = liveplay_media::h264;
                record.info = &info;
                record.packet = packet;
                ns_liveplay::liveplay_frame frame;
                // A packet that yields no picture yet is still a success here, so the result only
                // has to be non-negative. Whether a picture came out is learned from get_frame on
                // the next lines.
                EXPECT_GE(decoder.decode(&record, &frame), 0) << "unit " << i;
                av_packet_free(&packet);
                if (decoder.get_frame(&frame) == 0) pictures.push_back(visible_md5(frame));
            }
            *held_back = units.size() - pictures.size();
            // Each successful drain makes one held-back picture ready for get_frame. The limit is
            // tested before drain is called, so a limit of 1 stops after one picture and leaves
            // the others inside, which is how a stream is cut short.
            for (size_t drained = 0; drained < drain_limit && decoder.drain() == 0; ++drained) {
                ns_liveplay::liveplay_frame frame;
                EXPECT_EQ(decoder.get_frame(&frame), 0);
                pictures.push_back(visible_md5(frame));
            }
            return pictures;
        };

        // One decoder runs four streams in a row: two drained to the end, one cut short and one
        // after the cut. State left over from one run would show as extra, missing or wrong
        // pictures in the next.
        size_t held_back = 0;
        EXPECT_EQ(run_stream(SIZE_MAX, &held_back), reference) << "every picture, in order";
        EXPECT_EQ(held_back > 0, c.holds_back) << held_back << " held back";
        EXPECT_EQ(decoder.drain(), liveplay_rc::no_frame) << "nothing is left once all came out";
        EXPECT_EQ(run_stream(SIZE_MAX, &held_back), reference) << "the next stream, from its start";
        const auto cut = run_stream(1, &held_back);
        // With 2 pictures held back, 12 - 2 = 10 come out during the stream and the single drain
        // makes 11. With none held back the sum would be 13, so the 12 units cap it.
        ASSERT_EQ(cut.size(), std::min(units.size(), units.size() - held_back + 1));
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), reference.begin())) << "the cut stream's pictures";
        EXPECT_EQ(run_stream(SIZE_MAX, &held_back), reference) << "the stream after the cut one";
    }
}

// Where the frame layout suits the decoder and the allocator aligns as the framework's does,
// pictures are decoded in the very buffers that are handed on: the decoder keeps its reference
// pictures in them, a picture its taker still holds stays as decoded while later ones (B-frames
// among them) are decoded, and releasing the decoder lets every buffer go. Elsewhere pictures
// are copied, with the same bytes.
TEST_F(video_sink_test, pictures_decode_in_the_frame_buffers_handed_on_where_the_layout_allows) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    struct buffer_case {
        const char* name;
        int width, height;
        uint32_t alignment;
        bool in_place;
    };
    // The first two cases differ only in the allocator's alignment, the last in its row length:
    // 128 is a multiple of 64, 208 is not. A height of 72 is padded to 80 rows, so the first case
    // also covers cropping.
    const buffer_case cases[] = {
        {"rows of 128 bytes, cropped height", 128, 72, 64, true},
        {"an allocator aligned to 16", 128, 72, 16, false},
        {"rows of 208 bytes", 202, 118, 64, false},
    };
    temp_dir dir;
    std::map<int, std::pair<std::vector<std::vector<uint8_t>>, std::vector<std::string>>> clips;  // by width
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases of the same width share a clip. The reference into the map is empty at first use
        // and filled then, so the second 128-wide case decodes the same units without encoding
        // again.
        auto& [units, reference] = clips[c.width];
        if (units.empty())
            units = make_h264_clip(dir, "clip" + std::to_string(c.width) + ".h264", c.width, c.height, 10,
                                   "keyint=10:bframes=2", &reference);
        ASSERT_EQ(units.size(), 10u);
        auto decoder = ns_liveplay::create_decoder(liveplay_media::h264);
        ASSERT_EQ(decoder->init(liveplay_media::h264, &codec_lock), 0);
        sink.register_decoder(decoder);
        Corvane::IMemoryBufferAllocator* made = nullptr;
        ASSERT_EQ(Corvane::CreateMemoryBufferAllocator(c.alignment, &made), Corvane::CORVANE_OK);
        const Corvane::CTvnPtr<Corvane::IMemoryBufferAllocator> allocator(made);
        // Counted after the allocator is made, so what is live beyond this number later comes from
        // decoding.
        const int32_t live_before = Corvane::GetLiveObjectCount();

        for (size_t i = 0; i < units.size(); ++i)
            ASSERT_EQ(push(liveplay_media::h264, units[i], 40 * static_cast<int64_t>(i) + 40), 0);
        std::vector<Corvane::CTvnPtr<Corvane::IMemoryBuffer>> held;
        // The sink is called directly and not through the source double, which would copy each
        // picture and release its buffer at once. The record is popped only after the call, since
        // it refers to the front of the queue.
        for (; !source->queue.empty(); source->queue.pop_front()) {
            auto& record = source->queue.front().bytes;
            // The result is not checked: with B-frames the first packets give no picture and
            // report a failure. take_output then leaves the buffer null.
            sink.decode_packet(record.data(), static_cast<uint32_t>(record.size()), 0, 0, allocator.get());
            Corvane::IMemoryBuffer* buffer = nullptr;
            ASSERT_EQ(sink.take_output(&buffer, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
            if (buffer != nullptr) held.emplace_back(buffer);
        }
        // The stream is never ended here, so the decoder may keep its last pictures and fewer than
        // 10 come out. Six are enough for early ones to be held while later ones are decoded.
        ASSERT_GE(held.size(), 6u);
        const auto layout = ns_liveplay::layout_of(c.width, c.height);
        for (size_t i = 0; i < held.size(); ++i) {
            uint8_t* data = nullptr;
            uint32_t length = 0;
            ASSERT_EQ(held[i]->GetData(&data), Corvane::CORVANE_OK);
            ASSERT_EQ(held[i]->GetLength(&length), Corvane::CORVANE_OK);
            ASSERT_EQ(length, layout.bytes);
            EXPECT_EQ(md5_hex(visible_planes(data, layout.stride, layout.rows, c.width, c.height)), reference[i])
                << "picture " << i << ", held while the later ones were decoded";
        }
        // The test lets go of its own references first, so a count still above live_before can
        // only come from buffers the decoder uses. When pictures are copied nothing should remain.
        held.clear();
        EXPECT_EQ(Corvane::GetLiveObjectCount() > live_before, c.in_place)
            << "the decoder's reference pictures live on in frame buffers";
        // Released explicitly because the sink still has the decoder registered, so the end of the
        // local pointer would not free the reference pictures in time for the count.
        EXPECT_EQ(decoder->release(), 0);
        EXPECT_EQ(Corvane::GetLiveObjectCount(), live_before) << "none left once the decoder is released";
    }
}

// A decoder that reorders gives no picture for its first packets, and keeps the last ones of
// what it was given until the stream ends: then they follow the others, after every packet
// queued before the end, and the sink waits for the source to hand them all on.
TEST_F(video_sink_test, a_decoder_that_holds_pictures_back_gives_them_up_when_the_stream_ends) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    std::vector<std::string> reference;
    const auto units = make_h264_clip(dir, "reordered.h264", 64, 48, 10, "keyint=10:bframes=3", &reference);
    ASSERT_EQ(units.size(), 10u);
    use_decoder(liveplay_media::h264);
    use_decoder(liveplay_media::jpeg);  // holds nothing back: its end gives no picture
    EXPECT_EQ(sink.end_stream(250), 0) << "nothing pushed yet";
    EXPECT_TRUE(source->queue.empty());
    EXPECT_EQ(source->idle_waits, 0) << "and nothing to wait for";
    // An ASSERT inside the lambda ends only the lambda, not the test. Times run from 1000 in steps
    // of 40, so unit 9 is pushed with 1360.
    auto push_units = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            ASSERT_EQ(push(liveplay_media::h264, units[i], 1000 + 40 * static_cast<int64_t>(i)), 0);
    };

    push_units(0, 5);
    // The double returns one entry without a picture when decoding gave none, so the result of the
    // first packet can be read here. deliver_all drops such entries.
    const auto first = source->deliver_one();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].decoded, Corvane::CORVANE_E_FAIL) << "no frame yet";
    EXPECT_FALSE(first[0].present) << "and nothing pending";
    auto pictures = source->deliver_all();
    ASSERT_FALSE(pictures.empty());
    ASSERT_LT(pictures.size(), 5u) << "the held-back pictures stay in the decoder";

    push_units(5, 10);
    // The end of the stream travels through the queue behind units 5 to 9, so the held-back
    // pictures come after theirs. The double delivers all of it inside wait_idle, which is why the
    // rest is found in source->delivered.
    ASSERT_EQ(sink.end_stream(250), 0);
    EXPECT_EQ(source->idle_waits, 1);
    EXPECT_EQ(source->last_idle_bound, 250u);
    EXPECT_TRUE(source->queue.empty());
    for (auto& p : source->delivered)
        pictures.push_back(std::move(p));
    ASSERT_EQ(pictures.size(), reference.size());
    uint32_t previous = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(md5_hex(visible_planes(pictures[i].bytes, 64, 48, 64, 48)), reference[i]);
        EXPECT_GE(pictures[i].time, previous);
        previous = pictures[i].time;
    }

    // Nothing was pushed since the last end, so there is no second wait and the count stays at 1.
    EXPECT_EQ(sink.end_stream(250), 0) << "ended already";
    EXPECT_EQ(source->idle_waits, 1);
    sink.close();
    EXPECT_EQ(sink.end_stream(250), liveplay_rc::cannot_create) << "no source";
}

TEST_F(video_sink_test, times_take_the_previous_push_when_missing_and_never_go_back) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    std::vector<std::string> reference;
    const auto units = make_h264_clip(dir, "clip.h264", 32, 32, 4, "keyint=4:bframes=0", &reference);
    ASSERT_EQ(units.size(), 4u);
    use_decoder(liveplay_media::h264);
    // Two rules act one after the other. At the push, 0 is replaced by the previous push's 50, not
    // by the highest time so far. At the output, each time is raised to the last one shown, so
    // 100, 50, 50, 200 becomes 100, 100, 100, 200.
    const int64_t pushed[] = {100, 50, 0, 200};
    for (size_t i = 0; i < 4; ++i)
        ASSERT_EQ(push(liveplay_media::h264, units[i], pushed[i]), 0);
    std::vector<uint32_t> queued;
    for (const auto& r : source->queue)
        queued.push_back(r.time);
    EXPECT_EQ(queued, (std::vector<uint32_t>{100, 50, 50, 200})) << "a time below 1 takes the previous push's";

    std::vector<uint32_t> shown;
    for (const auto& p : source->deliver_all())
        shown.push_back(p.time);
    EXPECT_EQ(shown, (std::vector<uint32_t>{100, 100, 100, 200})) << "a picture never goes back in time";
}

TEST_F(video_sink_test, jpeg_pictures_decode_at_any_size_with_their_full_range) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    use_decoder(liveplay_media::jpeg);
    struct picture_case {
        const char* name;
        const char* source;
        const char* format;
        uint32_t width, height, stride, rows;
    };
    // 4:2:0 comes out as decoded; 4:4:4 is converted to 4:2:0 without leaving the full range.
    const picture_case cases[] = {
        {"odd size, 4:2:0", "testsrc=size=641x481", "yuvj420p", 641, 481, 656, 496},
        {"4:4:4", "testsrc=size=96x64", "yuvj444p", 96, 64, 96, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> reference;
        const auto jpeg = make_jpeg(dir, "picture.jpg", c.source, c.format, &reference, "yuvj420p");
        ASSERT_FALSE(jpeg.empty());
        ASSERT_EQ(reference.size(), 1u);
        ASSERT_EQ(push(liveplay_media::jpeg, jpeg, 0), 0);
        const auto pictures = source->deliver_all();
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        EXPECT_EQ(p.full_range, 1u);
        EXPECT_EQ(p.size[0], c.stride);
        EXPECT_EQ(p.size[1], c.rows);
        EXPECT_EQ(std::vector<uint32_t>(p.region, p.region + 4), (std::vector<uint32_t>{0, 0, c.width, c.height}));
        EXPECT_EQ(md5_hex(visible_planes(p.bytes, c.stride, c.rows, c.width, c.height)), reference[0]);
    }
}

TEST_F(video_sink_test, a_white_full_range_picture_stays_white_through_the_conversion) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    use_decoder(liveplay_media::jpeg);
    const auto jpeg = make_jpeg(dir, "white.jpg", "color=white:size=32x32", "yuvj444p", nullptr, "");
    ASSERT_FALSE(jpeg.empty());
    ASSERT_EQ(push(liveplay_media::jpeg, jpeg, 0), 0);
    const auto pictures = source->deliver_all();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0].full_range, 1u);
    // At 32x32 there is no padding, so the luma plane is exactly the first 1024 bytes. If the
    // smallest of them is 255, all are; a conversion to limited range would have made white 235.
    const auto luma = std::vector<uint8_t>(pictures[0].bytes.begin(), pictures[0].bytes.begin() + 32 * 32);
    EXPECT_EQ(*std::min_element(luma.begin(), luma.end()), 255) << "not squeezed into 16..235";
}

TEST_F(video_sink_test, a_push_queues_a_copy_with_the_rotation_in_degrees) {
    use_decoder(liveplay_media::h264);
    const std::vector<uint8_t> bytes = {0, 0, 0, 1, 9, 0xf0};
    // Quarter turns 0 to 3 become multiples of 90 degrees. The values 4 and -1 lie just outside
    // that range and count as no rotation; they are not wrapped to 0 and 270.
    const int32_t rotations[] = {0, 1, 2, 3, 4, -1};
    for (int32_t r : rotations)
        ASSERT_EQ(push(liveplay_media::h264, bytes, 10, r), 0);
    std::vector<uint32_t> degrees;
    for (const auto& q : source->queue) {
        degrees.push_back(q.rotation);
        EXPECT_EQ(q.bytes.size(), sizeof(liveplay_sink_packet));
        EXPECT_EQ(q.payload(), bytes) << "the sink's own copy of the bytes";
    }
    EXPECT_EQ(degrees, (std::vector<uint32_t>{0, 90, 180, 270, 0, 0}));

    EXPECT_EQ(sink.push(nullptr), liveplay_rc::bad_argument);
    source->refuse_pushes = true;
    EXPECT_EQ(push(liveplay_media::h264, bytes, 10), Corvane::CORVANE_E_OUTOFMEMORY) << "the source's answer";
    source->refuse_pushes = false;
    // Six records are still queued, as the refused push added none. Closing has the source hand
    // each of them to release_packet, which frees the sink's packet copies.
    sink.close();
    EXPECT_TRUE(source->released);
    EXPECT_TRUE(source->queue.empty()) << "disposed through the plug-in";
    EXPECT_EQ(push(liveplay_media::h264, bytes, 10), liveplay_rc::cannot_create) << "no source";
}

TEST_F(video_sink_test, the_plug_in_refuses_wrong_records_and_frees_what_it_cannot_decode) {
    std::vector<uint8_t> bytes = {0, 0, 0, 1, 9, 0xf0};
    ASSERT_EQ(push(liveplay_media::h264, bytes, 10), 0);  // no decoder registered for 256
    ASSERT_EQ(push(liveplay_media::h264, bytes, 10), 0);
    auto& record = source->queue.front().bytes;
    const auto size = static_cast<uint32_t>(record.size());
    EXPECT_EQ(sink.decode_packet(nullptr, size, 0, 0, source->allocator), Corvane::CORVANE_E_INVALIDARG);
    // Sizes one too small and, below, one too large are both refused: the length must match the
    // record exactly before its packet pointer is used.
    EXPECT_EQ(sink.decode_packet(record.data(), size - 1, 0, 0, source->allocator), Corvane::CORVANE_E_INVALIDARG);
    EXPECT_EQ(sink.release_packet(nullptr, size), Corvane::CORVANE_E_INVALIDARG);
    EXPECT_EQ(sink.release_packet(record.data(), size + 1), Corvane::CORVANE_E_INVALIDARG);

    EXPECT_EQ(sink.decode_packet(record.data(), size, 0, 0, source->allocator), Corvane::CORVANE_E_FAIL);
    // The pointer inside the queued bytes is cleared as well as freed, so a later release of the
    // same record finds nothing to free twice.
    EXPECT_EQ(source->queue.front().record().packet, nullptr) << "freed although no decoder took it";
    auto& second = source->queue.back().bytes;
    EXPECT_EQ(sink.release_packet(second.data(), size), 0);
    EXPECT_EQ(source->queue.back().record().packet, nullptr);
    // Both packets are freed by now. The records are dropped so that closing the sink does not
    // pass them to release_packet again.
    source->queue.clear();

    // The pointer starts as a non-null dummy that is never used, so the null found afterwards
    // proves that take_output wrote it.
    Corvane::IMemoryBuffer* buffer = reinterpret_cast<Corvane::IMemoryBuffer*>(&bytes);
    EXPECT_EQ(sink.take_output(&buffer, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(buffer, nullptr) << "nothing pending";
}

TEST_F(video_sink_test, an_output_not_taken_is_released_by_drop_output) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    use_decoder(liveplay_media::jpeg);
    const auto jpeg = make_jpeg(dir, "p.jpg", "testsrc2=size=48x32", "yuvj420p", nullptr, "");
    ASSERT_EQ(push(liveplay_media::jpeg, jpeg, 0), 0);
    // Taken after the push and before decoding, so the difference of one is the picture's buffer
    // alone.
    const int32_t before = Corvane::GetLiveObjectCount();
    auto& record = source->queue.front().bytes;
    ASSERT_EQ(sink.decode_packet(record.data(), static_cast<uint32_t>(record.size()), 0, 0, source->allocator), 0);
    EXPECT_EQ(Corvane::GetLiveObjectCount(), before + 1) << "the pending picture's buffer";
    EXPECT_EQ(sink.drop_output(), 0);
    EXPECT_EQ(Corvane::GetLiveObjectCount(), before);
    Corvane::IMemoryBuffer* buffer = nullptr;
    EXPECT_EQ(sink.take_output(&buffer, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(buffer, nullptr);
    source->queue.clear();
}

TEST_F(video_sink_test, observers_connect_once_and_a_refusal_stops_the_list) {
    EXPECT_EQ(framework.calls, (std::vector<std::string>{"connect " + framework.name(source, node(0))}));
    framework.calls.clear();
    EXPECT_EQ(sink.control(list_of({})), liveplay_rc::out_of_range);
    liveplay_observer_list too_many = list_of({node(1)});
    // Only one slot is filled; the count by itself has the list refused. The calls checked further
    // down show that neither refused list connected a node.
    too_many.count = 17;
    EXPECT_EQ(sink.control(too_many), liveplay_rc::out_of_range);

    framework.refused = {node(3)};
    // Node 0 is skipped as attached, null is passed over, node 2 connects and node 3 is refused,
    // which ends the list before node 4. What was connected before the refusal stays, so the count
    // is 2 although the call reports an error.
    EXPECT_EQ(sink.control(list_of({node(0), nullptr, node(2), node(3), node(4)})), liveplay_rc::observer_refused);
    EXPECT_EQ(framework.calls, (std::vector<std::string>{"connect " + framework.name(source, node(2))}))
        << "node 0 is attached already; node 4 comes after the refusal";
    EXPECT_EQ(sink.attached_count(), 2u);

    framework.calls.clear();
    // Node 4 was never attached, so it is passed over without an error and only node 2 is
    // disconnected. Node 0 remains.
    EXPECT_EQ(sink.control(list_of({node(2), node(4)}, 0)), 0);
    EXPECT_EQ(framework.calls, (std::vector<std::string>{"disconnect " + framework.name(source, node(2))}));
    EXPECT_EQ(sink.attached_count(), 1u);
}

TEST_F(video_sink_test, open_makes_a_new_source_and_resume_restarts_it) {
    EXPECT_EQ(source->starts, 1);
    EXPECT_EQ(sink.resume(2), 0);
    EXPECT_EQ(source->starts, 1) << "mode 2 keeps it as it is";
    EXPECT_EQ(sink.resume(0), 0);
    EXPECT_EQ(source->starts, 2);
    sink.set_audio_clock(1234);
    EXPECT_EQ(source->audio_clock, 1234u);

    // Opening again while open stops and releases the old source before the new one serves. Node 0
    // is not carried over: only the node in the new list is attached, so the count is 1.
    ASSERT_EQ(sink.open(list_of({node(5)})), 0);
    EXPECT_TRUE(source->released) << "the old source goes";
    EXPECT_EQ(source->stops, 1);
    EXPECT_NE(framework.source(), source);
    EXPECT_EQ(sink.attached_count(), 1u);

    sink.close();
    EXPECT_EQ(sink.resume(0), liveplay_rc::bad_argument);
    framework.refuse_sources = true;
    EXPECT_EQ(sink.open(list_of({node(5)})), liveplay_rc::cannot_create);
    ns_liveplay::set_video_framework(nullptr);
    EXPECT_EQ(sink.open(list_of({node(5)})), liveplay_rc::cannot_create) << "no framework installed";
    EXPECT_FALSE(sink.has_source());
}

// The whole road in the program: the framework's own receiver video source, made through
// the content factory, has the sink decode each pushed access unit on its delivery thread and
// hands the pictures to the attached render node.
TEST(video_sink_with_the_framework, delivers_the_pictures_ffmpeg_decodes_to_the_attached_node) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    temp_dir dir;
    std::vector<std::string> reference;
    const auto units = make_h264_clip(dir, "clip.h264", 202, 118, 8, "keyint=4:bframes=0", &reference);
    ASSERT_EQ(units.size(), reference.size());
    ASSERT_FALSE(units.empty());

    // What the source's threads reach is declared before the sink, which ends the source.
    ns_liveplay::content_video_framework framework;
    ns_liveplay::set_video_framework(&framework);
    struct framework_removal {
        ~framework_removal() { ns_liveplay::set_video_framework(nullptr); }
    } removal;
    // Declared before the sink, like the lock and the stream info, because the delivery thread
    // uses them until the sink has closed its source.
    const auto node = picture_sink::make();
    std::mutex codec_lock;
    ns_liveplay::liveplay_stream_info info;
    ns_liveplay::video_sink_t sink;
    EXPECT_EQ(sink.open(list_of({node->input()})), liveplay_rc::cannot_create) << "before the framework's Init";

    // The guard that calls Uninit is declared only after this succeeds, so a failed Init is not
    // followed by an Uninit.
    ASSERT_EQ(Corvane::GetContent(0)->Init(), Corvane::CORVANE_OK);
    struct uninit_at_end {
        ns_liveplay::video_sink_t& sink;
        ~uninit_at_end() {
            // Runs before the other locals are destroyed. The sink closes first, so its source is
            // gone before the framework that made it is shut down.
            sink.close();
            Corvane::GetContent(0)->Uninit();
        }
    } uninit{sink};
    add_decoder(sink, codec_lock, liveplay_media::h264);
    ASSERT_EQ(sink.open(list_of({node->input()})), 0);
    EXPECT_EQ(sink.attached_count(), 1u);
    // One at a time: the source's deliver adaptor hands a busy node only the newest picture.
    for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_EQ(push_packet(sink, info, liveplay_media::h264, units[i], 40 * static_cast<int64_t>(i) + 40), 0);
        // Waits for the picture count to reach i + 1 before the next push. Without the wait a slow
        // node could miss pictures and the comparison by index would fail.
        ASSERT_TRUE(node->wait_for(i + 1)) << "frame " << i;
    }
    const auto pictures = node->pictures();
    ASSERT_EQ(pictures.size(), reference.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(pictures[i].md5, reference[i]);
        EXPECT_EQ(pictures[i].format, 1u);
        EXPECT_EQ(pictures[i].size.width, 208u);
        EXPECT_EQ(pictures[i].size.height, 128u);
        EXPECT_EQ(pictures[i].rect.width, 202);
        EXPECT_EQ(pictures[i].rect.height, 118);
    }
    // Detached, the node is off the source's tee.
    EXPECT_EQ(sink.control(list_of({node->input()}, 0)), 0);
    EXPECT_EQ(sink.attached_count(), 0u);
    // Release returns the references that are left, so adding one and dropping it again reads the
    // count. A result of 1 shows that neither the sink nor the source kept the node after it was
    // detached.
    node->AddRef();
    EXPECT_EQ(node->Release(), 1u) << "only the test holds it now";
}

}  // namespace
