// The shared-memory channel: the video frame record and its notifications, the records
// 203 and 200, the audio ring and its slot states, and what the channel refuses to write
// (frames that do not fit, audio it cannot describe, ring offsets the client spoiled).
#include "app/mv_sharing_data_handler.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/gmv_named_mapping.h"
#include "core_test_support.h"
#include "fake_frame.h"
#include "os/byte_order.h"
#include "os/shm.h"

namespace sharing_data_test {

using namespace miravon::test;
using os::load_le16;
using os::load_le32;

// Passes both callbacks on to link, which records them and supplies the return value. Tests read
// them back through calls() and summary(), where on_data shows as "data" and on_notify as
// "code/value".
class recording_channel_client final : public mv_sharing_data_sink {
public:
    int32_t on_data(const uint8_t* data, uint32_t length) override { return link.on_data(data, length); }
    int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) override {
        return link.on_notify(code, value, data, length);
    }
    recording_client link;
};

// Low byte first, then a zero byte, and two zero bytes at the end: "ab" becomes 61 00 62 00 00 00.
// This holds for ASCII input only.
std::vector<uint8_t> utf16_with_nul(const std::string& ascii) {
    std::vector<uint8_t> out;
    for (char c : ascii) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    out.insert(out.end(), {0, 0});
    return out;
}

// Shared memory names are seen by other processes, so the process id keeps two runs of the tests
// apart. The handler's default names end in it too, which is why expected names are built here as
// well.
std::string pid_name(const char* prefix) {
    return prefix + std::to_string(getpid());
}

// The buffer length is given apart from width and height, so a test can make it shorter or longer
// than the picture needs. Since 7 is odd, the byte pattern repeats only after 256 bytes, and a
// copy shifted by a few bytes does not compare equal.
void make_picture(fake_frame& f, uint32_t w, uint32_t h, size_t bytes) {
    f.size = {w, h};
    f.buffer.bytes.resize(bytes);
    for (size_t i = 0; i < bytes; ++i)
        f.buffer.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
}

// Looks at the single mapping the handler makes under its default name. A mapping named by the
// client is read through the client's own object instead.
const uint8_t* video_view() {
    return gmv_named_mapping::instance().view();
}

TEST(sharing_channel, a_1280x720_frame_becomes_the_record_the_client_reads) {
    fake_frame frame, next;  // outlive the handler, which may hold one
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    handler.set_video_on(true);
    // Two bytes per pixel: 1280 * 720 * 2 = 1843200.
    make_picture(frame, 1280, 720, 1280 * 720 * 2);
    handler.on_video_frame(&frame);

    const auto calls = client.link.calls();
    // The order is part of the contract: the client learns the mapping's name with 1000 before any
    // record, and the total size comes last, once the picture can be read.
    ASSERT_EQ(client.link.summary(), (std::vector<std::string>{"1000/0", "data", "data", "data"}));
    EXPECT_EQ(calls[0].data, utf16_with_nul(pid_name("miravonasshm")));
    // Record 203, then record 200, then the frame's total size.
    const std::vector<uint8_t> reset = {20,   0,    0,    0,    203,  0,    0,    0,    0x00, 0x83,
                                        0xFF, 0xFF, 0x00, 0x83, 0xFF, 0xFF, 0x4E, 0x61, 0xBC, 0x00};
    // Numbers are little-endian. The first is the record's own length, 20, and the second its
    // number, 203.
    EXPECT_EQ(calls[1].data, reset);
    const std::vector<uint8_t>& picture = calls[2].data;
    ASSERT_EQ(picture.size(), 60u);
    // Fifteen 32-bit fields make the 60 bytes checked above; the first two are again length and
    // record number.
    const uint32_t expect_200[15] = {60, 200, 0x3F800000, 0, 0, 1280, 720, 0, 0, 1280, 720, 0, 0, 1280, 720};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(load_le32(picture.data() + 4 * i), expect_200[i]) << "field " << i;
    ASSERT_EQ(calls[3].data.size(), 4u);
    // 157 + 1843200. The pixels start at offset 156, so the total is one byte more than header and
    // image together.
    EXPECT_EQ(load_le32(calls[3].data.data()), 1843357u);

    const uint8_t* v = video_view();
    ASSERT_NE(v, nullptr);
    struct field {
        size_t offset;
        int width;
        uint32_t value;
    };
    // Offset, width in bytes and expected value. The fields at 44 and 46 are 16 bits wide, the
    // others 32. Offset 52 holds the image size without the header and 92 the sequence number.
    // Bytes 60 to 71 and 100 to 103 are not checked.
    const field fields[] = {
        {0, 4, 1843357}, {4, 4, 201},   {8, 4, 0},        {12, 4, 0},    {16, 4, 1280},  {20, 4, 720},
        {24, 4, 0},      {28, 4, 0},    {32, 4, 40},      {36, 4, 1280}, {40, 4, 720},   {44, 2, 1},
        {46, 2, 16},     {48, 4, 100},  {52, 4, 1843200}, {56, 4, 0},    {72, 4, 0},     {76, 4, 48},
        {80, 4, 0},      {84, 4, 0},    {88, 4, 0},       {92, 4, 0},    {96, 4, 0},     {104, 4, 0},
        {108, 4, 32},    {112, 4, 1},   {116, 4, 1},      {120, 4, 0},   {124, 4, 0},    {128, 4, 0},
        {132, 4, 1280},  {136, 4, 720}, {140, 4, 0},      {144, 4, 0},   {148, 4, 1280}, {152, 4, 720},
    };
    for (const auto& f : fields) {
        const uint32_t got = f.width == 2 ? load_le16(v + f.offset) : load_le32(v + f.offset);
        EXPECT_EQ(got, f.value) << "offset " << f.offset;
    }
    EXPECT_EQ(std::memcmp(v + 156, frame.buffer.bytes.data(), frame.buffer.bytes.size()), 0);

    // The next frame of the same picture: the sequence number moves on, no new 203/200.
    client.link.clear();
    // A second frame object is needed, because the handler ignores the frame it already holds. The
    // changed first byte, 0xEE instead of 3, shows that the pixels were really copied again.
    make_picture(next, 1280, 720, 1280 * 720 * 2);
    next.buffer.bytes[0] = 0xEE;
    handler.on_video_frame(&next);
    EXPECT_EQ(client.link.summary(), std::vector<std::string>{"data"});
    EXPECT_EQ(load_le32(v + 92), 1u);
    EXPECT_EQ(v[156], 0xEE);
    // The number for the next frame: the two written so far carried 0 and 1.
    EXPECT_EQ(handler.sequence(), 2);
    handler.on_video_frame(&next);  // the frame already held: nothing
    EXPECT_EQ(client.link.summary().size(), 1u);

    // Rendering stops: the mapping goes, with 1001.
    client.link.clear();
    handler.on_render_stop();
    // Only 1001 appears, because no audio mapping was made in this test.
    EXPECT_EQ(client.link.summary(), std::vector<std::string>{"1001/0"});
    EXPECT_FALSE(gmv_named_mapping::instance().is_open());
    EXPECT_EQ(frame.refs.refs(), 0) << "every frame reference was given back";
    EXPECT_EQ(next.refs.refs(), 0);
}

TEST(sharing_channel, a_frame_is_written_only_when_it_fits_and_exactly_as_declared) {
    struct frame_case {
        const char* name;
        uint32_t width, height;
        size_t bytes;
        uint32_t format;
        bool buffer;
        bool written;
    };
    // The size limit counts the header too. 8192 * 4095 * 2 + 157 = 67092637 stays below 64 MiB,
    // which is 67108864, while 8192 * 4097 * 2 = 67125248 is above it even without a header. The
    // buffers of these two cases hold just 16 bytes, so the declared size decides and not the
    // buffer's length.
    const frame_case cases[] = {
        {"buffer as declared", 64, 32, 64 * 32 * 2, 1, true, true},
        {"shorter buffer: zeros after it", 64, 32, 64 * 32 * 3 / 2, 1, true, true},
        {"longer buffer: cut to the declared size", 64, 32, 64 * 32 * 4, 1, true, true},
        {"other pixel format", 64, 32, 64 * 32 * 2, 2, true, false},
        {"no memory buffer", 64, 32, 64 * 32 * 2, 1, false, false},
        {"empty memory buffer", 64, 32, 0, 1, true, false},
        {"picture larger than the view", 8192, 4097, 16, 1, true, false},
        {"largest picture that fits", 8192, 4095, 16, 1, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_frame frame, spoil;
        recording_channel_client client;
        mv_sharing_data_handler_rpc handler(&client);
        handler.set_video_on(true);
        make_picture(frame, c.width, c.height, c.bytes);
        frame.format = c.format;
        frame.has_buffer = c.buffer;
        // A first frame spoils the pixel area so that stale bytes would show.
        make_picture(spoil, 128, 128, 128 * 128 * 2);
        // 32768 bytes of 0xAB reach well past the 4096 bytes of a 64 by 32 picture, so a tail that
        // is not cleared would fail the count of zeros.
        std::fill(spoil.buffer.bytes.begin(), spoil.buffer.bytes.end(), 0xAB);
        handler.on_video_frame(&spoil);
        // Drops the notices of the first frame, so that what is recorded from here on belongs to
        // the frame under test.
        client.link.clear();

        handler.on_video_frame(&frame);
        const auto calls = client.link.calls();
        // A written frame ends with a data call of four bytes, its total size. A refused one sends
        // no such call, whatever else was recorded.
        const bool sent_total = !calls.empty() && calls.back().code == 0 && calls.back().data.size() == 4;
        EXPECT_EQ(sent_total, c.written);
        if (!c.written) continue;
        const size_t image = size_t{c.width} * c.height * 2;
        EXPECT_EQ(load_le32(calls.back().data.data()), 157 + image);
        const uint8_t* v = video_view();
        EXPECT_EQ(load_le32(v), 157 + image);
        EXPECT_EQ(load_le32(v + 52), image);
        // For 64 by 32 the image is 4096 bytes: a buffer of 3072 leaves 1024 zeros to be found,
        // and one of 8192 is cut to 4096 and leaves none.
        const size_t copied = std::min(c.bytes, image);
        EXPECT_EQ(std::memcmp(v + 156, frame.buffer.bytes.data(), copied), 0);
        EXPECT_EQ(std::count(v + 156 + copied, v + 156 + image, 0), static_cast<ptrdiff_t>(image - copied));
    }
}

// Only the bytes a picture leaves out are cleared, so pictures of one size in turn must
// still read as zeros past whatever the last one held.
TEST(sharing_channel, the_bytes_after_a_short_picture_read_as_zeros_whatever_came_before) {
    fake_frame frames[2];
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    handler.set_video_on(true);
    constexpr size_t kImage = 64 * 32 * 2;
    // In bytes: 4096, 3072, 3072, 2048, 4096, 3072. A short picture follows a full one, an equally
    // short one and a longer short one, so the part to clear is at times already zero and at times
    // holds the previous pixels.
    const size_t sequence[] = {kImage, kImage * 3 / 4, kImage * 3 / 4, kImage / 2, kImage, kImage * 3 / 4};
    int turn = 0;
    for (const size_t bytes : sequence) {
        SCOPED_TRACE(turn);
        fake_frame& frame = frames[turn++ % 2];  // a frame already held is not written again
        make_picture(frame, 64, 32, bytes);
        // turn has already moved on, so the first picture is filled with 0xA1, the second with
        // 0xA2 and so on. The value differs from the previous picture's and is not 0, which keeps
        // new pixels, old pixels and cleared bytes apart.
        std::fill(frame.buffer.bytes.begin(), frame.buffer.bytes.end(), uint8_t(0xA0 + turn));
        handler.on_video_frame(&frame);
        const uint8_t* v = video_view();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::count(v + 156, v + 156 + bytes, uint8_t(0xA0 + turn)), static_cast<ptrdiff_t>(bytes));
        EXPECT_EQ(std::count(v + 156 + bytes, v + 156 + kImage, 0), static_cast<ptrdiff_t>(kImage - bytes));
    }
}

// A mapping the client made may hold anything: whatever a picture leaves out of its image
// reads as zeros, also where no earlier picture reached, as pictures grow and shrink.
TEST(sharing_channel, a_short_picture_reads_as_zeros_past_its_bytes_in_a_mapping_that_held_anything) {
    const std::string name = pid_name("miravonspoiltshm");
    os::shared_mapping::failure why;
    // The test plays the client here: it makes the mapping first and gives the handler only the
    // name.
    auto client_mapping = os::shared_mapping::open(name, kVideoMappingBytes, true, &why);
    ASSERT_TRUE(client_mapping);
    // 69632 bytes, enough to cover the 156 header bytes and the 65536 of the largest picture
    // below, so each picture lands on spoilt memory when it reaches new ground.
    constexpr size_t kSpoilt = 256 * 128 * 2 + 4096;
    std::memset(client_mapping->data(), 0xEE, kSpoilt);
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    const std::vector<uint8_t> units = utf16_with_nul(name);
    // The length counts bytes, not characters, and includes the two zero bytes at the end.
    handler.set_video_mapping_name(units.data(), static_cast<int32_t>(units.size()));
    handler.set_video_on(true);
    struct step {
        uint32_t width, height;
        size_t bytes;
    };
    // The images are 4096, 4096, 16384, 16384, 4096 and 65536 bytes long. The third and the sixth
    // reach past everything written before, where 0xEE still stands, so clearing only what earlier
    // pictures had used would not be enough. The fifth shrinks the picture before the last one
    // grows it again.
    const step steps[] = {{64, 32, 64 * 32 * 3 / 2},    {64, 32, 64 * 32 * 3 / 2}, {128, 64, 128 * 64 * 3 / 2},
                          {128, 64, 128 * 64 * 3 / 2}, {64, 32, 64 * 32},         {256, 128, 256 * 128}};
    fake_frame frames[2];
    int turn = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(turn);
        fake_frame& frame = frames[turn++ % 2];  // a frame already held is not written again
        make_picture(frame, s.width, s.height, s.bytes);
        std::fill(frame.buffer.bytes.begin(), frame.buffer.bytes.end(), uint8_t(0x10 + turn));
        handler.on_video_frame(&frame);
        // Read through the client's mapping, which also shows that the handler wrote into that one
        // and not into a mapping of its own.
        const uint8_t* v = client_mapping->data();
        const size_t image = size_t{s.width} * s.height * 2;
        // Makes sure this picture was written before the counts below are trusted to describe it.
        ASSERT_EQ(load_le32(v + 52), image);
        EXPECT_EQ(std::count(v + 156, v + 156 + s.bytes, uint8_t(0x10 + turn)), static_cast<ptrdiff_t>(s.bytes));
        EXPECT_EQ(std::count(v + 156 + s.bytes, v + 156 + image, 0), static_cast<ptrdiff_t>(image - s.bytes));
    }
    handler.on_render_stop();
}

TEST(sharing_channel, the_pixels_come_from_the_buffers_window_of_valid_data) {
    fake_frame frame;
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    handler.set_video_on(true);
    constexpr size_t kImage = 64 * 32 * 2;
    make_picture(frame, 64, 32, 16 + kImage + 16);  // 16 bytes before and after the window
    // The window becomes bytes 16 to 4111 of the 4128. Byte 16 holds 16 * 7 + 3 = 115 and byte 0
    // holds 3, so a copy that began at the start of the buffer would differ at once.
    ASSERT_EQ(frame.buffer.SetData(frame.buffer.bytes.data() + 16), Corvane::CORVANE_OK);
    ASSERT_EQ(frame.buffer.SetLength(kImage), Corvane::CORVANE_OK);
    handler.on_video_frame(&frame);
    const uint8_t* v = video_view();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v + 156, frame.buffer.bytes.data() + 16, kImage), 0);
}

TEST(sharing_channel, switching_video_on_and_the_valid_region) {
    fake_frame frame, second;
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    make_picture(frame, 320, 240, 320 * 240 * 2);
    frame.set_valid_rect(10, 20, 300, 200);
    handler.on_video_frame(&frame);
    EXPECT_TRUE(client.link.calls().empty()) << "video off: nothing is made or sent";
    EXPECT_FALSE(gmv_named_mapping::instance().is_open());

    // Switching on clears the region, so the next frame sends 203 and 200 again.
    handler.set_video_on(true);
    make_picture(second, 320, 240, 320 * 240 * 2);
    second.set_valid_rect(10, 20, 300, 200);
    handler.on_video_frame(&second);
    ASSERT_EQ(client.link.summary(), (std::vector<std::string>{"1000/0", "data", "data", "data"}));
    const std::vector<uint8_t> picture = client.link.calls()[2].data;
    const uint32_t region[4] = {10, 20, 300, 200};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(load_le32(picture.data() + 44 + 4 * i), region[i]);
    const uint8_t* v = video_view();
    // The view carries the size of the valid region here, 300 by 200, not the picture's 320 by
    // 240.
    EXPECT_EQ(load_le32(v + 36), 300u);
    EXPECT_EQ(load_le32(v + 40), 200u);

    // The client refuses the mapping's notification: nothing is made, the next frame tries again.
    handler.on_render_stop();
    client.link.clear();
    // Sets what the client returns for 1000. The handler must then give the mapping up and send no
    // records, since the client would not know where to read.
    client.link.answer(1000, kCallbackCallFailed);
    handler.on_video_frame(&frame);
    EXPECT_EQ(client.link.summary(), std::vector<std::string>{"1000/0"});
    EXPECT_FALSE(gmv_named_mapping::instance().is_open());
    client.link.answer(1000, 0);
    // The retry uses the other frame object, so it does not depend on whether the handler kept
    // hold of the refused one.
    handler.on_video_frame(&second);
    EXPECT_TRUE(gmv_named_mapping::instance().is_open());
}

TEST(sharing_channel, a_mapping_the_client_named) {
    const std::string name = pid_name("miravontestshm");
    os::shared_mapping::failure why;
    auto client_mapping = os::shared_mapping::open(name, kVideoMappingBytes, true, &why);
    ASSERT_TRUE(client_mapping);
    fake_frame frame;
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    const std::vector<uint8_t> units = utf16_with_nul(name);
    handler.set_video_mapping_name(units.data(), static_cast<int32_t>(units.size()));
    EXPECT_EQ(handler.video_mapping_name(), name);
    handler.set_video_on(true);
    make_picture(frame, 16, 16, 16 * 16 * 2);
    handler.on_video_frame(&frame);
    // The client made this mapping and knows its name, so neither its opening nor its closing is
    // announced; the records and the total size still come.
    EXPECT_EQ(client.link.summary(), (std::vector<std::string>{"data", "data", "data"})) << "no 1000";
    EXPECT_EQ(load_le32(client_mapping->data() + 4), 201u);
    // 16 * 16 * 2 = 512 bytes of image plus the 157 that come on top for any picture.
    EXPECT_EQ(load_le32(client_mapping->data()), 157u + 512u);
    client.link.clear();
    handler.on_render_stop();
    EXPECT_TRUE(client.link.calls().empty()) << "no 1001 for the client's mapping";

    // One byte of name: back to the default, made here.
    const uint8_t one = 'x';
    // A single byte is less than one UTF-16 unit, so it cannot name anything and clears the
    // client's name.
    handler.set_video_mapping_name(&one, 1);
    EXPECT_EQ(handler.video_mapping_name(), pid_name("miravonasshm"));
}

TEST(sharing_channel, a_client_mapping_smaller_than_64_mib_is_not_written) {
    const std::string name = pid_name("miravonsmallshm");
    os::shared_mapping::failure why;
    // 1 MiB. The picture below needs only 669 bytes and would fit, so it is the size of the
    // mapping that is refused, not the frame.
    auto small = os::shared_mapping::open(name, 1 << 20, true, &why);
    ASSERT_TRUE(small);
    fake_frame frame;
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler(&client);
    const std::vector<uint8_t> units = utf16_with_nul(name);
    handler.set_video_mapping_name(units.data(), static_cast<int32_t>(units.size()));
    handler.set_video_on(true);
    make_picture(frame, 16, 16, 16 * 16 * 2);
    handler.on_video_frame(&frame);
    EXPECT_TRUE(client.link.calls().empty());
    // A written picture would have 201 at this offset.
    EXPECT_EQ(load_le32(small->data() + 4), 0u);
}

// ---- audio

struct audio_fixture {
    // client has to stay declared before handler: members are destroyed in reverse order, and the
    // handler still notifies the client while it is being destroyed.
    recording_channel_client client;
    mv_sharing_data_handler_rpc handler{&client};
    std::vector<uint8_t> samples = std::vector<uint8_t>(1920);
    audio_fixture() {
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<uint8_t>(i * 13);
    }
    // The defaults describe one full set of samples. A length above 1920 would read past the end
    // of samples, so larger items need a buffer of their own.
    void item(int32_t length = 1920, int32_t rate = 44100, int32_t channels = 2, int32_t bits = 16) {
        handler.audio(rate, channels, bits, samples.data(), length);
    }
    uint8_t* view() { return handler.audio_view(); }
    // Reads one of the 32-bit words at the start of the mapping: 0 is the write offset, 1 the
    // client's first slot, 2 the duration and 3 the wrap offset.
    uint32_t header(int i) { return load_le32(view() + 4 * i); }
    // The slot is given as a byte offset from the start of the view, not as an index: state(16)
    // reads the two bytes at 34.
    uint16_t state(uint32_t slot) { return load_le16(view() + slot + 18); }
};

TEST(sharing_channel, audio_items_fill_the_ring_of_2048_byte_slots) {
    audio_fixture a;
    a.item();
    ASSERT_NE(a.view(), nullptr);
    EXPECT_EQ(a.handler.audio_view_size(), kAudioMappingBytes);
    // The mapping is announced with 1002 before the first item, and one data notice follows that
    // item.
    EXPECT_EQ(a.client.link.summary(), (std::vector<std::string>{"1002/0", "data"}));
    EXPECT_EQ(a.client.link.calls()[0].data, utf16_with_nul(pid_name("miravonaudioshm")));
    EXPECT_EQ(a.client.link.calls()[1].data, (std::vector<uint8_t>{0, 0, 4}));
    // Header: write offset moved to the next slot; first slot, duration (1920 bytes of
    // 16-bit stereo at 44100 Hz: 10 ms), wrap offset.
    EXPECT_EQ(a.header(0), 2064u);
    EXPECT_EQ(a.header(1), 16u);
    // 1920 * 1000 / (4 * 44100) is 10.88, cut to whole milliseconds.
    EXPECT_EQ(a.header(2), 10u);
    EXPECT_EQ(a.header(3), 16u);
    const uint8_t* slot = a.view() + 16;
    // 1920 + 44. The first length in the table below counts differently, 1920 + 33 = 1953.
    EXPECT_EQ(load_le16(slot + 16), 1964);
    EXPECT_EQ(load_le16(slot + 18), kSlotReady);
    // The starting number is taken from the slot instead of being assumed; later checks only use
    // the distance from it.
    const uint32_t first_sequence = load_le32(slot + 20);
    const uint32_t expect[] = {1953, 204, 1, 44100, 2, 16, 0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(load_le32(slot + 24 + 4 * i), expect[i]) << "slot offset " << 24 + 4 * i;
    EXPECT_EQ(std::memcmp(slot + 56, a.samples.data(), 1920), 0);
    EXPECT_EQ(std::count(slot, slot + 16, 0), 16);

    // 126 more items fill every slot up to the last one at 258064; the ring then wraps to
    // the first slot, which the client has not taken: the last slot stays being written
    // and the next item overwrites it.
    for (int i = 0; i < 126; ++i)
        a.item();
    EXPECT_EQ(a.client.link.summary().size(), 2u) << "the first-item notice goes once";
    // 16 + 126 * 2048. With the first item 127 have been written, and the write offset stays on
    // the slot of the last one because the ring could not move on.
    EXPECT_EQ(a.header(0), 258064u);
    EXPECT_EQ(a.state(256016), kSlotReady);
    EXPECT_EQ(a.state(258064), kSlotWriting);
    EXPECT_EQ(load_le32(a.view() + 258064 + 20), first_sequence + 126);
    // A shorter item makes the overwrite visible: the length field becomes 100 + 33 = 133 and the
    // sequence number goes up by one in the same slot.
    a.item(100);
    EXPECT_EQ(a.header(0), 258064u);
    EXPECT_EQ(load_le32(a.view() + 258064 + 24), 133u);
    EXPECT_EQ(load_le32(a.view() + 258064 + 20), first_sequence + 127);

    // The client takes the first slot: the ring moves on to it.
    os::store_le16(a.view() + 16 + 18, kSlotFree);
    // The client does two things when it takes a slot: it marks the slot free and moves its own
    // offset to the next one, 2064.
    os::store_le32(a.view() + 4, 2064);
    a.item(200);
    // Now that the first slot is free, the last one can be handed over as ready and the write
    // offset returns to 16.
    EXPECT_EQ(a.state(258064), kSlotReady);
    EXPECT_EQ(a.header(0), 16u);
    // Writing at the client's first slot while it is still ready for the client: refused.
    os::store_le32(a.view() + 4, 16);
    os::store_le16(a.view() + 16 + 18, kSlotReady);
    a.item(300);
    EXPECT_EQ(load_le32(a.view() + 16 + 24), 33u + 1920u) << "the ready slot was left alone";
}

TEST(sharing_channel, ring_offsets_from_the_client_are_checked_before_use) {
    struct offset_case {
        const char* name;
        int header;  // 0 write, 1 first slot, 3 wrap
        uint32_t value;
    };
    // A valid offset is 16 plus a multiple of 2048, up to 258064. 260112 has the right step but is
    // one slot too far, and 2065 is one byte off the grid. One row spoils one word and leaves the
    // others as the first item left them.
    const offset_case cases[] = {
        {"write offset 0", 0, 0},
        {"write offset inside a slot", 0, 2065},
        {"write offset past the last slot", 0, 260112},
        {"write offset far outside", 0, 0xFFFFFFF0},
        {"first slot below the ring", 1, 8},
        {"first slot inside a slot", 1, 17},
        {"first slot past the end", 1, 262144},
        {"wrap offset outside", 3, 300000},
        {"wrap offset inside a slot", 3, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_fixture a;
        a.item();
        // The snapshot is taken after a good item, one word in it is spoilt, and the whole is
        // copied back. It is therefore exactly what the mapping must still hold after the refused
        // item, header included.
        std::vector<uint8_t> before(a.view(), a.view() + kAudioMappingBytes);
        os::store_le32(before.data() + 4 * c.header, c.value);
        std::memcpy(a.view(), before.data(), before.size());
        a.item(500);
        EXPECT_EQ(std::memcmp(a.view(), before.data(), before.size()), 0) << "nothing written";
    }
}

TEST(sharing_channel, audio_that_cannot_be_described_is_not_written) {
    struct item_case {
        const char* name;
        int32_t length, rate, channels, bits;
        bool null_data;
        bool written;
    };
    // 1992 is the 2048 of a slot less the 56 bytes in front of the samples. Four bits and one
    // channel come to 4 / 8 = 0 whole bytes per frame, which would leave the duration formula
    // dividing by zero.
    const item_case cases[] = {
        {"8-bit mono", 800, 8000, 1, 8, false, true},
        {"largest item", 1992, 48000, 2, 16, false, true},
        {"one byte too many", 1993, 48000, 2, 16, false, false},
        {"rate 0", 100, 0, 2, 16, false, false},
        {"no channels", 100, 44100, 0, 16, false, false},
        {"no bits", 100, 44100, 2, 0, false, false},
        {"less than a byte per frame", 100, 44100, 1, 4, false, false},
        {"negative rate", 100, -44100, 2, 16, false, false},
        {"no data", 100, 44100, 2, 16, true, false},
        {"empty", 0, 44100, 2, 16, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        audio_fixture a;
        std::vector<uint8_t> data(std::max(c.length, 0), 0x5A);
        a.handler.audio(c.rate, c.channels, c.bits, c.null_data ? nullptr : data.data(), c.length);
        // The mapping is made even for an item that is then refused, so there is a view to look at
        // and 1002 is the one notice sent.
        ASSERT_NE(a.view(), nullptr);
        EXPECT_EQ(a.state(16), c.written ? kSlotReady : kSlotFree);
        const auto summary = a.client.link.summary();
        EXPECT_EQ(summary.size(), c.written ? 2u : 1u) << "the first-item notice follows a written item";
        if (c.written) {
            // Bytes times 1000 over bytes per second, rounded down: 800 bytes of 8-bit mono at
            // 8000 Hz give 100, and 1992 bytes of 16-bit stereo at 48000 Hz give 10.
            EXPECT_EQ(a.header(2), static_cast<uint32_t>(int64_t{c.length} * 1000 /
                                                         (int64_t{c.bits} * c.channels / 8 * c.rate)));
        }
    }
}

TEST(sharing_channel, audio_off_makes_no_mapping_and_release_tells_the_client) {
    recording_channel_client client;
    fake_frame frame;
    {
        // The inner block ends the handler's life before that of client and frame, so the notices
        // from its destructor can still be recorded and checked.
        mv_sharing_data_handler_rpc handler(&client);
        handler.set_audio_on(false);
        std::vector<uint8_t> data(100, 1);
        handler.audio(44100, 2, 16, data.data(), 100);
        // With audio off the item is dropped before a mapping is made, unlike a refused item with
        // audio on.
        EXPECT_EQ(handler.audio_view(), nullptr);
        EXPECT_TRUE(client.link.calls().empty());
        handler.set_audio_on(true);
        handler.audio(44100, 2, 16, data.data(), 100);
        handler.set_video_on(true);
        make_picture(frame, 8, 8, 128);
        handler.on_video_frame(&frame);
        // Empties the record just before the handler goes, so that only the notices of its
        // destruction remain: 1001 for the video mapping, then 1003 for the audio one.
        client.link.clear();
    }
    EXPECT_EQ(client.link.summary(), (std::vector<std::string>{"1001/0", "1003/0"}));
}

TEST(sharing_channel, fit_rectangle_keeps_the_proportions_centred) {
    const os::ui::rect window{100, 50, 800, 600};
    // The width is the tighter side: 1600 by 900 is halved to 800 by 450, and the 150 rows left
    // over are split, so the top moves from 50 to 50 + 75 = 125.
    EXPECT_EQ(mv_sharing_data_handler::fit_rect(window, {0, 0, 1600, 900}),
              (os::ui::rect{100, 125, 800, 450}));
    // Here the height already matches, so the picture keeps its size and the 500 spare columns are
    // split: 100 + 250 = 350.
    EXPECT_EQ(mv_sharing_data_handler::fit_rect(window, {0, 0, 300, 600}), (os::ui::rect{350, 50, 300, 600}));
    // A picture without width has no proportions to keep, and the window comes back unchanged.
    EXPECT_EQ(mv_sharing_data_handler::fit_rect(window, {0, 0, 0, 600}), window);
}

}  // namespace
