/*
 * Passes pictures and sound to the client through shared memory and uses the sink to tell it what
 * was written. on_video_frame opens the mapping on demand, then write_frame announces a changed
 * region, fills the single frame record and sends its total size. audio_item writes into a ring of
 * slots, each with a state word. Video and audio have separate locks, which nested calls take
 * again, so both must be recursive. The base class lays out the data; the derived class manages
 * the mappings and their names.
 */
#include "app/mv_sharing_data_handler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/platform/util/wide_mb.h"
#include "os/byte_order.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"

namespace {

using os::store_le16;
using os::store_le32;

// Every audio item of the process gets the next number.
std::atomic<uint32_t> g_audio_sequence{0};

void store_rect(uint8_t* p, const mv_ltrb& r) {
    store_le32(p, static_cast<uint32_t>(r.left));
    store_le32(p + 4, static_cast<uint32_t>(r.top));
    store_le32(p + 8, static_cast<uint32_t>(r.right));
    store_le32(p + 12, static_cast<uint32_t>(r.bottom));
}

// a + b as the 32-bit record field holds it, without signed overflow.
int32_t add_wrapping(int32_t a, int32_t b) {
    // Rectangles come from the frame's own data, so a sum can leave the range: 2147483647 + 1
    // becomes -2147483648 here.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The frame record at byte 0 of the video view, little-endian, as the client reads it: a
// 108-byte header, a 48-byte block, then the pixels.
namespace frame_record {
constexpr size_t kTotalSize = 0;       // u32: kTotalBase + image size
constexpr size_t kType = 4;            // u32: kRecordFrame
constexpr size_t kPictureRect = 8;     // 4 × i32
constexpr size_t kPictureLeft16 = 24;  // u32: the picture's left, zero-extended from 16 bits
constexpr size_t kPictureTop16 = 28;   // u32: the picture's top, likewise
// A 40-byte bitmap-info header that describes the pixels.
constexpr size_t kBitmapHeaderSize = 32;    // u32: 40
constexpr size_t kBitmapWidth = 36;         // i32: the region's width
constexpr size_t kBitmapHeight = 40;        // i32: the region's height
constexpr size_t kBitmapPlanes = 44;        // u16: 1
constexpr size_t kBitmapBitCount = 46;      // u16: 16
constexpr size_t kBitmapCompression = 48;   // u32: 100
constexpr size_t kBitmapImageSize = 52;     // u32: picture width × height × 2
constexpr size_t kBitmapRest = 56;          // 20 bytes: 0 (the bitmap header's last 16, 4 more)
constexpr size_t kBlockSize = 76;           // u32: kBlockBytes
constexpr size_t kSectionSizes = 80;        // 3 × u32: three empty sections, 0
constexpr size_t kSequence = 92;            // u32: 0 after the mapping was made, then +1 a record
constexpr size_t kReserved = 96;            // 12 bytes: 0
constexpr size_t kBlock = 108;              // the 48-byte block:
constexpr size_t kBlockWords = 108;         //   4 × u32: 32, 1, 1, 0
constexpr size_t kBlockPictureRects = 124;  //   2 × (4 × i32): the picture rectangle, twice
constexpr size_t kPixels = 156;             // the frame's pixels, image size bytes

constexpr size_t kBitmapHeaderBytes = 40;
constexpr size_t kBlockBytes = 48;
constexpr uint32_t kBlockWordValues[4] = {32, 1, 1, 0};
// Only this much is cleared before a record is written (the rest of the header is written
// field by field), and the total counts from it: one more than the bytes before the pixels.
constexpr size_t kClearedBytes = 109;
// Comes to 109 + 48 = 157. A picture with 614400 bytes of pixels reports a total of 614557,
// although its last pixel byte lies at offset 614555.
constexpr uint32_t kTotalBase = kClearedBytes + kBlockBytes;

// Every field with its width, in order: the compiler checks below that each starts where the
// one before it ends and that the last ends where the pixels start.
struct field_t {
    size_t offset;
    size_t bytes;
};
constexpr field_t kFields[] = {
    {kTotalSize, 4},          {kType, 4},
    {kPictureRect, 16},       {kPictureLeft16, 4},
    {kPictureTop16, 4},       {kBitmapHeaderSize, 4},
    {kBitmapWidth, 4},        {kBitmapHeight, 4},
    {kBitmapPlanes, 2},       {kBitmapBitCount, 2},
    {kBitmapCompression, 4},  {kBitmapImageSize, 4},
    {kBitmapRest, 20},        {kBlockSize, 4},
    {kSectionSizes, 12},      {kSequence, 4},
    {kReserved, 12},          {kBlockWords, 16},
    {kBlockPictureRects, 32},
};
// `at` is the sum of the widths so far, so a gap, an overlap or a reordered entry stops the build.
// A field that moves has to be changed in kFields too.
constexpr bool fields_follow_each_other() {
    size_t at = 0;
    for (const field_t& f : kFields) {
        if (f.offset != at) return false;
        at += f.bytes;
    }
    return at == kPixels;
}
static_assert(fields_follow_each_other(), "the frame record's fields must tile its header");
static_assert(kPixels == kFrameHeaderBytes);
static_assert(kBitmapHeaderSize + kBitmapHeaderBytes <= kBlockSize);
static_assert(kBlock + kBlockBytes == kPixels);
static_assert(kTotalBase == kPixels + 1);

// Writes the header of a frame record for `image_size` bytes of pixels; the total size.
uint32_t store_header(uint8_t* v, const mv_ltrb& picture, const mv_ltrb& region, uint32_t image_size,
                      int32_t sequence) {
    // The bitmap rest, the section sizes and the reserved bytes get their zeros only from this
    // call; no store below writes them, and a mapping opened by name may hold old bytes there.
    std::memset(v, 0, kClearedBytes);
    const uint32_t total = kTotalBase + image_size;
    store_le32(v + kTotalSize, total);
    store_le32(v + kType, kRecordFrame);
    store_rect(v + kPictureRect, picture);
    store_le32(v + kPictureLeft16, static_cast<uint16_t>(picture.left));
    store_le32(v + kPictureTop16, static_cast<uint16_t>(picture.top));
    store_le32(v + kBitmapHeaderSize, kBitmapHeaderBytes);
    store_le32(v + kBitmapWidth, static_cast<uint32_t>(add_wrapping(region.right, -region.left)));
    store_le32(v + kBitmapHeight, static_cast<uint32_t>(add_wrapping(region.bottom, -region.top)));
    store_le16(v + kBitmapPlanes, 1);
    store_le16(v + kBitmapBitCount, 16);
    store_le32(v + kBitmapCompression, 100);
    store_le32(v + kBitmapImageSize, image_size);
    store_le32(v + kBlockSize, kBlockBytes);
    store_le32(v + kSequence, static_cast<uint32_t>(sequence));
    for (size_t i = 0; i < 4; ++i)
        store_le32(v + kBlockWords + 4 * i, kBlockWordValues[i]);
    store_rect(v + kBlockPictureRects, picture);
    store_rect(v + kBlockPictureRects + 16, picture);
    return total;
}

}  // namespace frame_record

// A ring offset the client may have written: inside the ring and on a slot boundary.
bool valid_slot_offset(uint32_t offset, size_t view_size) {
    // `view_size` must be at least one slot or the subtraction would wrap round; write_audio_item
    // checks that first. The upper bound leaves room for a whole slot behind an accepted offset.
    return offset >= kAudioRingStart && offset <= view_size - kAudioSlotBytes &&
           (offset - kAudioRingStart) % kAudioSlotBytes == 0;
}

std::string default_name(const char* prefix) {
    return prefix + std::to_string(getpid());
}

}  // namespace

// The sink is kept as a plain pointer and is still called when the derived destructor releases the
// mappings, so it must outlive this object.
mv_sharing_data_handler::mv_sharing_data_handler(mv_sharing_data_sink* client) : client_(client) {}

mv_sharing_data_handler::~mv_sharing_data_handler() {
    forget_frame();
}

void mv_sharing_data_handler::forget_frame() {
    if (held_) {
        held_->Release();
        held_ = nullptr;
    }
}

void mv_sharing_data_handler::on_video_frame(Corvane::IContainer* frame) {
    std::lock_guard lock(video_lock_);
    // A repeat is recognised by its address, not its content. The reference kept on the held frame
    // stops that address from being reused by a different frame.
    if (!frame || frame == held_) return;
    forget_frame();
    frame->AddRef();
    held_ = frame;
    if (video_on_.load()) {
        // Creating the mapping forgets the held frame, so only the caller's reference then keeps
        // `frame` alive during write_frame. If creation fails, video_ready_ stays false,
        // write_frame returns 0 and the next new frame tries again.
        if (!video_ready_) create_video_mapping();
        write_frame(frame);
    } else {
        update_rects(frame, false);
    }
}

void mv_sharing_data_handler::set_video_on(bool on) {
    std::lock_guard lock(video_lock_);
    if (video_on_.load() == on) return;
    video_on_.store(on);
    // The region is followed silently while video is off. Emptying it makes the next write_frame
    // see a change and send the picture records, which it would otherwise take as already
    // announced.
    region_ = {};
    // Turning video on shows the last picture without waiting for a new frame. When turning it
    // off, or before a mapping exists, write_frame returns 0 at its first check.
    if (held_) write_frame(held_);
}

void mv_sharing_data_handler::set_audio_on(bool on) {
    audio_on_.store(on);
}

int32_t mv_sharing_data_handler::sequence() const {
    std::lock_guard lock(video_lock_);
    return sequence_;
}

void mv_sharing_data_handler::update_rects(Corvane::IContainer* frame, bool send) {
    uint32_t size[2] = {0, 0};
    frame->GetPair(Corvane::VFKEY_SIZE, size);
    const auto width = static_cast<int32_t>(size[0]);
    const auto height = static_cast<int32_t>(size[1]);

    // The whole picture is the default region. The valid rectangle replaces it only if all 16
    // bytes are there and neither side is zero. It arrives as x, y, width, height and is kept as
    // edges: 10, 20, 100, 50 becomes 10, 20, 110, 70.
    mv_ltrb region{0, 0, width, height};
    uint8_t blob[16] = {};
    uint32_t blob_length = 0;
    if (frame->GetBlob(Corvane::VFKEY_VALID_RECT, blob, sizeof blob, &blob_length) == Corvane::CORVANE_OK &&
        blob_length >= sizeof blob) {
        const auto x = static_cast<int32_t>(os::load_le32(blob));
        const auto y = static_cast<int32_t>(os::load_le32(blob + 4));
        const auto w = static_cast<int32_t>(os::load_le32(blob + 8));
        const auto h = static_cast<int32_t>(os::load_le32(blob + 12));
        if (w != 0 && h != 0) region = {x, y, add_wrapping(x, w), add_wrapping(y, h)};
    }
    if (region == region_) return;
    region_ = region;
    picture_ = {0, 0, width, height};
    if (send) send_picture_records();
}

// Sends a reset record and then the new geometry, each starting with its own length and kind.
// write_frame gets here before it fills the frame record, so the client has the geometry before
// that picture's size notice.
void mv_sharing_data_handler::send_picture_records() {
    uint8_t reset[20];
    store_le32(reset, 20);
    store_le32(reset + 4, kRecordReset);
    store_le32(reset + 8, static_cast<uint32_t>(-32000));
    store_le32(reset + 12, static_cast<uint32_t>(-32000));
    store_le32(reset + 16, 12345678);
    client_->on_data(reset, sizeof reset);

    uint8_t picture[60];
    store_le32(picture, 60);
    store_le32(picture + 4, kRecordPicture);
    const float one = 1.0f;
    uint32_t one_bits;
    std::memcpy(&one_bits, &one, sizeof one_bits);
    store_le32(picture + 8, one_bits);
    store_rect(picture + 12, picture_);
    store_rect(picture + 28, picture_);
    // Unlike the two rectangles before it, the region goes out as left, top, width and height:
    // edges 10, 20, 110, 70 are sent as 10, 20, 100, 50.
    store_le32(picture + 44, static_cast<uint32_t>(region_.left));
    store_le32(picture + 48, static_cast<uint32_t>(region_.top));
    store_le32(picture + 52, static_cast<uint32_t>(add_wrapping(region_.right, -region_.left)));
    store_le32(picture + 56, static_cast<uint32_t>(add_wrapping(region_.bottom, -region_.top)));
    client_->on_data(picture, sizeof picture);
}

int32_t mv_sharing_data_handler::write_frame(Corvane::IContainer* frame) {
    uint32_t format = 0;
    if (!video_ready_ || !video_on_.load() || !video_view_ ||
        frame->GetUInt32(Corvane::VFKEY_FORMAT, &format) != Corvane::CORVANE_OK ||
        format != Corvane::VideoPixelFormat_I420) {
        return 0;
    }
    update_rects(frame, true);

    Corvane::IMemoryBuffer* buffer = nullptr;
    if (frame->GetUnknown(Corvane::VFKEY_BUFFER, Corvane::IID_IMemoryBuffer,
                          reinterpret_cast<void**>(&buffer)) != Corvane::CORVANE_OK ||
        !buffer) {
        return 0;
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    const bool have_pixels = buffer->GetData(&data) == Corvane::CORVANE_OK &&
                             buffer->GetLength(&length) == Corvane::CORVANE_OK && data && length > 0;

    // The client reads image-size bytes of pixels: they must fit the view, and exactly
    // that many are written (the buffer cut to it, or followed by zeros).
    const int64_t width = picture_.right - int64_t{picture_.left};
    const int64_t height = picture_.bottom - int64_t{picture_.top};
    // In 64 bits the product holds even for the largest 32-bit sides, so the check below compares
    // the true size. A 640×480 picture needs 614400 bytes; a tightly packed I420 buffer supplies
    // 460800, and the other 153600 are written as zeros.
    const int64_t image = width * height * 2;
    if (!have_pixels || width < 0 || height < 0 || image > int64_t(video_view_size_ - kFrameHeaderBytes)) {
        buffer->Release();
        return 0;
    }

    uint8_t* v = video_view_;
    const auto image_size = static_cast<uint32_t>(image);
    const uint32_t total = frame_record::store_header(v, picture_, region_, image_size, sequence_);
    const size_t copied = std::min<size_t>(length, image_size);
    uint8_t* pixels = v + frame_record::kPixels;
    std::memcpy(pixels, data, copied);
    // The rest reads as zeros: clear what earlier pictures left non-zero in it, and what was
    // never written or cleared since the mapping opened. Pictures of one size in turn clear
    // nothing after the first.
    const size_t stale = std::min<size_t>(pixels_written_, image_size);
    // If a 1000-byte image came with 600 bytes of data, the written mark is 600 and the known mark
    // 1000. A second such image with 400 bytes clears only bytes 400 to 599 here, and the next
    // step clears nothing.
    if (stale > copied) std::memset(pixels + copied, 0, stale - copied);
    const size_t unknown = std::max(pixels_known_, copied);
    if (image_size > unknown) std::memset(pixels + unknown, 0, image_size - unknown);
    // Data beyond a smaller image was left in place, so the old mark has to stand: with 600 marked
    // and a 300-byte image it stays 600, and a later, larger image still clears those bytes.
    if (pixels_written_ <= image_size) pixels_written_ = copied;
    pixels_known_ = std::max<size_t>(pixels_known_, image_size);
    buffer->Release();

    // The record just written carries the number from before this step, so the first one in a new
    // mapping carries 0. Records count even if the client does not take the notice.
    ++sequence_;
    uint8_t size_bytes[4];
    store_le32(size_bytes, total);
    return sent(client_->on_data(size_bytes, sizeof size_bytes)) ? static_cast<int32_t>(total) : 0;
}

int32_t mv_sharing_data_handler::audio(int32_t rate, int32_t channels, int32_t bits, const uint8_t* data,
                                       int32_t length) {
    liveplay_audio_item item;
    item.rate = rate;
    item.channels = channels;
    item.bits = bits;
    item.length = length;
    item.data = data;
    return audio_item(item);
}

int32_t mv_sharing_data_handler::audio_item(const liveplay_audio_item& item) {
    // This check without the lock keeps switched-off audio from waiting. set_audio_on does not
    // take the lock either, so write_audio_item checks the flag again.
    if (!audio_on_.load()) return 0;
    std::lock_guard lock(audio_lock_);
    if (!audio_ready_) create_audio_mapping();
    const int32_t written = write_audio_item(item);
    if (first_audio_item_ && written > 0) {
        static const uint8_t kFirstItemNotice[3] = {0x00, 0x00, 0x04};
        // The flag falls only once the client takes the notice. Until then each further item
        // repeats the first-item set-up, which clears the view and restarts the ring at its first
        // slot.
        if (sent(client_->on_data(kFirstItemNotice, sizeof kFirstItemNotice))) first_audio_item_ = false;
    }
    return 0;
}

int32_t mv_sharing_data_handler::write_audio_item(const liveplay_audio_item& item) {
    if (!audio_ready_ || !audio_on_.load() || !item.data || item.length <= 0) return 0;
    uint8_t* view = audio_view();
    const size_t size = audio_view_size();
    if (!view || size < kAudioRingStart + kAudioSlotBytes) return 0;
    // An item must fit one slot and describe its own duration.
    if (item.length > static_cast<int32_t>(kAudioSlotMaxData) || item.rate <= 0 || item.channels <= 0 ||
        item.bits <= 0) {
        return 0;
    }
    // 16-bit stereo at 48000 Hz gives 16 × 2 / 8 × 48000 = 192000. Fewer than 8 bits over all
    // channels round down to 0, which is refused because the duration below divides by this value.
    const int64_t bytes_per_second = int64_t{item.bits} * item.channels / 8 * item.rate;
    if (bytes_per_second <= 0) return 0;

    if (first_audio_item_) {
        std::memset(view, 0, size);
        store_le32(view, kAudioRingStart);
        store_le32(view + 4, kAudioRingStart);
        // The first item's duration in milliseconds: 3840 bytes at 192000 bytes a second give 20.
        store_le32(view + 8, static_cast<uint32_t>(int64_t{item.length} * 1000 / bytes_per_second));
        store_le32(view + 12, kAudioRingStart);
    }

    // The client moves the first-slot offset and may write anything here: every offset is
    // checked before it is used.
    const uint32_t write = os::load_le32(view);
    // Each offset is read once into a local, so the value that was checked is the value used, even
    // if the client changes the view meanwhile.
    const uint32_t first = os::load_le32(view + 4);
    const uint32_t wrap = os::load_le32(view + 12);
    if (!valid_slot_offset(write, size) || !valid_slot_offset(first, size) || !valid_slot_offset(wrap, size))
        return 0;

    uint8_t* slot = view + write;
    const uint16_t state = os::load_le16(slot + 18);
    // Equal offsets alone do not tell an empty ring from a full one, so the slot's state decides.
    // In any state but free or writing the slot has not been given back, and the item is dropped.
    if (write == first && state != kSlotFree && state != kSlotWriting) return 0;

    const auto length = static_cast<uint32_t>(item.length);
    store_le16(slot + 18, kSlotWriting);
    store_le32(slot + 20, g_audio_sequence.fetch_add(1));
    store_le32(slot + 28, kRecordAudio);
    store_le32(slot + 32, 1);
    store_le32(slot + 36, static_cast<uint32_t>(item.rate));
    store_le32(slot + 40, static_cast<uint32_t>(item.channels));
    store_le32(slot + 44, static_cast<uint32_t>(item.bits));
    store_le32(slot + 48, 0);
    store_le32(slot + 52, 0);
    std::memcpy(slot + kAudioSlotDataOffset, item.data, length);
    store_le16(slot + 16, static_cast<uint16_t>(length + 44));
    store_le32(slot + 24, 33 + length);

    uint32_t next = write + kAudioSlotBytes;
    if (next > size - kAudioSlotBytes) next = wrap;
    // The slot is published only if the one after it can take the next item. Otherwise the write
    // offset and the writing state stay as they are, and the next item overwrites this one, so a
    // lagging client gets the newer sound. The result is positive in both cases.
    const uint16_t next_state = os::load_le16(view + next + 18);
    if (next_state == kSlotFree || next_state == kSlotWriting) {
        // The slot's bytes are complete before the client can see it as ready.
        std::atomic_thread_fence(std::memory_order_release);
        store_le32(view, next);
        store_le16(slot + 18, kSlotReady);
    }
    return static_cast<int32_t>(33 + length);
}

os::ui::rect mv_sharing_data_handler::fit_rect(const os::ui::rect& window, const os::ui::rect& r) {
    if (r.width == 0 || r.height == 0) return window;
    const float scale = std::min(static_cast<float>(window.height) / static_cast<float>(r.height),
                                 static_cast<float>(window.width) / static_cast<float>(r.width));
    const auto width = static_cast<int32_t>(static_cast<float>(r.width) * scale);
    const auto height = static_cast<int32_t>(static_cast<float>(r.height) * scale);
    return {window.x + (window.width - width) / 2, window.y + (window.height - height) / 2, width, height};
}

// ---- the named mappings

mv_sharing_data_handler_rpc::mv_sharing_data_handler_rpc(mv_sharing_data_sink* client)
    : mv_sharing_data_handler(client),
      video_name_(default_name("miravonasshm")),
      audio_name_(default_name("miravonaudioshm")) {}

mv_sharing_data_handler_rpc::~mv_sharing_data_handler_rpc() {
    release_video_mapping();
    release_audio_mapping();
}

void mv_sharing_data_handler_rpc::set_video_mapping_name(const uint8_t* data, int32_t length) {
    std::lock_guard lock(video_lock_);
    // Without a name the default returns and this side creates the mapping itself. A new name
    // counts from the next create_video_mapping; a mapping already open is left alone.
    if (!data || length < 2) {
        video_name_ = default_name("miravonasshm");
        client_named_ = false;
        return;
    }
    std::u16string units;
    for (int32_t i = 0; i + 1 < length; i += 2) {
        const auto unit = static_cast<char16_t>(os::load_le16(data + i));
        if (unit == 0) break;
        units.push_back(unit);
    }
    tvn::utf16_to_utf8(units, video_name_);
    client_named_ = true;
}

std::string mv_sharing_data_handler_rpc::video_mapping_name() const {
    std::lock_guard lock(video_lock_);
    return video_name_;
}

bool mv_sharing_data_handler_rpc::notify_name(int32_t code, const std::string& name) {
    std::u16string units;
    tvn::utf8_to_utf16(name, units);
    // The zero terminator counts in the length: miravonasshm123 has 15 units and goes out as 32
    // bytes of little-endian UTF-16.
    std::string bytes(units.size() * 2 + 2, '\0');
    for (size_t i = 0; i < units.size(); ++i)
        store_le16(reinterpret_cast<uint8_t*>(bytes.data()) + 2 * i, units[i]);
    return sent(client_->on_notify(code, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                   static_cast<uint32_t>(bytes.size())));
}

bool mv_sharing_data_handler_rpc::create_video_mapping() {
    std::lock_guard lock(video_lock_);
    if (video_ready_) return true;
    gmv_named_mapping& mapping = gmv_named_mapping::instance();
    if (mapping.is_open()) return false;  // another core's channel has it
    const bool opened =
        client_named_ ? mapping.open(video_name_) : mapping.create(video_name_, kVideoMappingBytes);
    if (!opened) return false;
    // A mapping the client named is just opened and mapped. One made here is announced by name
    // before it is mapped, and if the client does not take that notice the mapping is closed
    // again.
    const bool mapped = client_named_ ? mapping.map(kVideoMappingBytes)
                                      : notify_name(kNotifyVideoMappingCreated, video_name_) &&
                                            mapping.map(kVideoMappingBytes);
    if (!mapped) {
        mapping.close();
        return false;
    }
    video_view_ = mapping.view();
    video_view_size_ = mapping.mapped_size();
    pixels_written_ = 0;  // an opened mapping may hold anything: nothing is known of it
    pixels_known_ = 0;
    picture_ = {};
    region_ = {};
    sequence_ = 0;
    forget_frame();
    video_ready_ = true;
    return true;
}

void mv_sharing_data_handler_rpc::release_video_mapping() {
    std::lock_guard lock(video_lock_);
    if (!video_ready_) return;
    video_ready_ = false;
    video_view_ = nullptr;
    video_view_size_ = 0;
    sequence_ = 0;
    forget_frame();
    // Only a mapping made here was announced, so only that one gets a release notice, sent while
    // the mapping is still open.
    if (!client_named_) client_->on_notify(kNotifyVideoMappingReleased, 0, nullptr, 0);
    gmv_named_mapping::instance().close();
}

bool mv_sharing_data_handler_rpc::create_audio_mapping() {
    std::lock_guard lock(audio_lock_);
    if (audio_ready_) return true;
    // The chain stops at the first step that fails, and the close below undoes what was reached.
    // audio_item tries again with the next item.
    if (audio_mapping_.create(audio_name_, kAudioMappingBytes) &&
        notify_name(kNotifyAudioMappingCreated, audio_name_) && audio_mapping_.map(kAudioMappingBytes)) {
        audio_ready_ = true;
        first_audio_item_ = true;
        return true;
    }
    audio_mapping_.close();
    return false;
}

void mv_sharing_data_handler_rpc::release_audio_mapping() {
    std::lock_guard lock(audio_lock_);
    if (!audio_ready_) return;
    audio_ready_ = false;
    client_->on_notify(kNotifyAudioMappingReleased, 0, nullptr, 0);
    audio_mapping_.close();
}

uint8_t* mv_sharing_data_handler_rpc::audio_view() {
    return audio_mapping_.view();
}

size_t mv_sharing_data_handler_rpc::audio_view_size() {
    return audio_mapping_.mapped_size();
}
