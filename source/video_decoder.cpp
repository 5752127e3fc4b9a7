/*
 * Feeds H.264 units and H.263 pictures to their codecs and turns a finished picture into an I420
 * frame. Decode follows the same path in both classes: clear the picture and side records, call
 * the codec, check its result, let BuildOutputPicture keep or rescale the planes, and wrap the
 * buffer with MakeFrame. The H.264 codec writes into buffers lent from the allocator, so a
 * square-pixel picture leaves without a copy; H.263 planes are copied out. Init must succeed
 * before Decode, and Uninit ends the codec before it lets go of what the codec was using.
 */
#include "source/video_decoder.h"

#include <cstring>

#include "codec/util/krv_codec_params.h"
#include "source/dynamic_loaders.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/krv_wrapper.h"

namespace Corvane {

namespace {

constexpr int32_t kPictureFormatI420 = 1280;
constexpr int kOptionDecode = 7;
constexpr int kOptionHardware = 8;
constexpr int kOptionWaitForKeyFrame = 9;
constexpr int kOptionMemoryInfo = 10;
constexpr int kOptionText = 15;
constexpr int kParamSequenceHeader = 0x70000023;
constexpr int kCodecNoMemory = -16;
constexpr uint16_t kDecodeOptionWord = 0x0300;

// The largest side a square-pixel correction may give, and its largest growth over the
// coded side: beyond either the stream's aspect is not believed.
constexpr uint32_t kMaxCorrectedSide = 8192;
// With this limit a 100x100 region and a sample aspect of 10:1, which asks for a width of 1000, is
// refused because 1000 exceeds 400; the picture is then shown uncorrected.
constexpr uint32_t kMaxCorrectedGrowth = 4;

struct SequenceHeaderRecord {
    const char* data;
    int32_t size;
};

// The size of the region with square pixels, or false when it is shown as it is: the
// storage and display aspects agree, or the stream's sample aspect is unusable (a zero
// component, or a correction far beyond the region). The products are taken in 64 bits, so
// no stream can overflow them.
bool SquarePixelSize(const ns_avc::krvPictureExt& side, uint32_t width, uint32_t height, uint32_t* outWidth,
                     uint32_t* outHeight) {
    const auto sarWidth = static_cast<uint32_t>(side.sarWidth);
    const auto sarHeight = static_cast<uint32_t>(side.sarHeight);
    if (sarWidth == 0 || sarHeight == 0) return false;
    const float storage = static_cast<float>(width) / static_cast<float>(height);
    const float display = static_cast<float>(uint64_t{sarWidth} * width) / static_cast<float>(uint64_t{sarHeight} * height);
    if (storage == display) return false;
    // One side is kept and the other grows. 720x480 with a sample aspect of 8:9 has storage 1.5
    // and display 1.333: the width stays 720 and the height becomes 540.5, cut to 540. 720x576 at
    // 16:15 takes the other branch: the height stays 576 and the width becomes 768.
    if (storage > display) {
        const uint32_t keptWidth = width & ~1u;
        const float corrected = static_cast<float>(keptWidth) / display + 0.5f;
        // Tested before the cast, since converting a float that does not fit in uint32_t is
        // undefined; the negated form also turns away a NaN. The margin of 2 lets 8193.5, which is
        // cut to the even 8192, through to the exact check at the end.
        if (!(corrected < static_cast<float>(kMaxCorrectedSide + 2))) return false;
        *outWidth = keptWidth;
        *outHeight = static_cast<uint32_t>(corrected) & ~1u;
    } else {
        const uint32_t keptHeight = height & ~1u;
        const float corrected = static_cast<float>(keptHeight) * display + 0.5f;
        if (!(corrected < static_cast<float>(kMaxCorrectedSide + 2))) return false;
        *outWidth = static_cast<uint32_t>(corrected) & ~1u;
        *outHeight = keptHeight;
    }
    return *outWidth <= kMaxCorrectedSide && *outHeight <= kMaxCorrectedSide &&
           *outWidth <= uint64_t{width} * kMaxCorrectedGrowth && *outHeight <= uint64_t{height} * kMaxCorrectedGrowth;
}

// 1 limited range, 2 full range; anything else is not a picture the codec finished.
bool FullRangeFlag(const ns_avc::krvPictureExt& side, uint32_t* flag) {
    if (side.videoRange != 1 && side.videoRange != 2) return false;
    *flag = side.videoRange == 2 ? 1 : 0;
    return true;
}

// The region lies inside a picture of width x height.
bool RegionInside(const ns_util::krvPicture& picture) {
    // The sums are taken in 64 bits because two large int32_t values could overflow. The positive
    // region sizes also keep SquarePixelSize from dividing by zero.
    return picture.width > 0 && picture.height > 0 && picture.region_x >= 0 && picture.region_y >= 0 &&
           picture.region_width > 0 && picture.region_height > 0 &&
           int64_t{picture.region_x} + picture.region_width <= picture.width &&
           int64_t{picture.region_y} + picture.region_height <= picture.height;
}

// *out owns the buffer even when a later step fails, so the caller's smart pointer frees it. Zero
// bytes are refused as well: a region one pixel wide can be rounded to an even width of 0 by
// SquarePixelSize, and such a picture ends here.
bool AllocPicture(IMemoryBufferAllocator* allocator, uint64_t bytes, CTvnPtr<IMemoryBuffer>* out, uint8_t** data) {
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    IMemoryBuffer* made = nullptr;
    if (allocator->Alloc(static_cast<uint32_t>(bytes), &made) != CORVANE_OK || made == nullptr) return false;
    *out = CTvnPtr<IMemoryBuffer>(made);
    return made->GetData(data) == CORVANE_OK && *data != nullptr &&
           made->SetLength(static_cast<uint32_t>(bytes)) == CORVANE_OK;
}

// The decoded picture as a new frame with one reference: I420, no timestamp.
bool MakeFrame(IMemoryBuffer* buffer, uint32_t fullRange, const TvnSize& size, const TvnRect& valid,
               IContainer** out) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> frame(made);
    SetVideoFrameBuffer(frame.get(), buffer);
    SetVideoFrameFormat(frame.get(), VideoPixelFormat_I420);
    SetVideoFrameFormatFlag(frame.get(), fullRange);
    SetVideoFrameSize(frame.get(), size.width, size.height);
    SetVideoFrameValidRect(frame.get(), valid);
    *out = frame.Detach();
    return true;
}

void ForwardError(IVideoDecoder2Listener* listener, int event, const void* data) {
    if (event != ns_util::kKrvEventError || listener == nullptr || data == nullptr) return;
    const auto* report = static_cast<const ns_util::krvErrorReport*>(data);
    listener->OnDecoderError(report->text, report->length);
}

// Records of one codec call: the picture comes back in `picture`, its side information in
// `side`.
void PreparePicture(ns_util::krvPicture* picture, ns_avc::krvPictureExt* side) {
    *picture = {};
    *side = {};
    picture->format = kPictureFormatI420;
    picture->side_info = side;
    picture->side_info_size = static_cast<int32_t>(sizeof(ns_avc::krvPictureExt));
}

// -16 is an ordinary failure, -512 and anything lower is severe. A positive result is not severe,
// though Decode still treats it as a failure.
bool IsSevere(int result) {
    return result <= kCodecSevereError;
}

void ReleaseAllocator(IMemoryBufferAllocator** allocator) {
    if (*allocator != nullptr) (*allocator)->Release();
    *allocator = nullptr;
}

}  // namespace

// --- H.264 ------------------------------------------------------------------------------------

CVideoDecoder2::CVideoDecoder2(bool perUnit) : CCodecBufferLender(kNoBuffer), m_bPerUnit(perUnit) {}

CVideoDecoder2::~CVideoDecoder2() {
    CVideoDecoder2::Uninit();
}

// Takes the allocator, the wrapper and the codec decoder in that order, then initialises the codec
// and sets its decode option. A wrapper or decoder already held is kept, so a second Init without
// Uninit sets up the same decoder again with the new allocator and listener.
bool CVideoDecoder2::Init(int kind, IVideoDecoder2Listener* listener, IMemoryBufferAllocator* allocator) {
    CAutoLock lock(&m_lock);
    // The codec lays planes out at 16-byte multiples inside the buffers it asks for.
    uint32_t alignment = 0;
    if (allocator == nullptr || allocator->GetAlignment(&alignment) != CORVANE_OK || alignment < 16 ||
        alignment % 16 != 0)
        return false;
    // AddRef comes before the old allocator is released: if both are the same object with one
    // reference left, the other order would destroy it.
    allocator->AddRef();
    ReleaseAllocator(&m_pAllocator);
    m_pAllocator = allocator;

    if (m_pKrvWrapper == nullptr) m_pKrvWrapper = CGlobalContext::Instance().AcquireKrvWrapper();
    if (m_pKrvWrapper == nullptr) return false;
    if (m_pDecoder == nullptr && (CreateCodecDecoder(&m_pDecoder, kind == 1 ? 1 : 0) != 0 || m_pDecoder == nullptr))
        return false;
    // The decoder passes itself twice, first as the lender of picture buffers and then as the
    // receiver of events. The H.263 decoder leaves the first null.
    const krvDecoderInitParam param{0, this, this, 0};
    if (m_pDecoder->Init(&param, ns_avc::krv_decoder_mode::kSoftware) != 0) return false;
    m_pListener = listener;

    ns_util::krvDecodeOption option{};
    option.optionWord = kDecodeOptionWord;
    option.singleNal = m_bPerUnit ? 1 : 0;
    option.path = 0;
    option.ppLevel = kind == 1 ? 0 : 2;
    if (m_pDecoder->SetOption(kOptionDecode, &option) != 0) return false;
    // Swapping with an empty vector frees the memory, which clear would keep.
    std::vector<ns_util::krvNalEntry>().swap(m_units);
    return true;
}

int CVideoDecoder2::CreateCodecDecoder(ns_avc::krvIDecoder** out, int kind) {
    return krvCreateDecoder(out, kind);
}

void CVideoDecoder2::Uninit() {
    CAutoLock lock(&m_lock);
    CVideoProcess::Reset();
    // The codec has to end first: until then its worker threads may still use lent buffers or give
    // them back through the callbacks. Only afterwards can the table drop the remaining ones, and
    // the allocator they came from goes last.
    EndCodecDecoder(&m_pDecoder, &m_pKrvWrapper);
    m_pListener = nullptr;
    m_buffers.ReleaseAll();  // whatever the codec did not give back
    std::vector<ns_util::krvNalEntry>().swap(m_units);
    ReleaseAllocator(&m_pAllocator);
}

// False with *severe still false covers bad arguments, ordinary codec failures and units that
// completed no picture alike, so the caller cannot tell a picture still in progress from an error.
// *frame is written only on success.
bool CVideoDecoder2::Decode(std::span<const VideoDecodeUnit> units, IContainer** frame, bool* severe) {
    if (severe != nullptr) *severe = false;
    if (units.empty() || frame == nullptr) return false;
    CAutoLock lock(&m_lock);
    if (m_pDecoder == nullptr) return false;

    int result = 0;
    if (!RunCodec(units, &result)) return false;
    if (result != 0) {
        // Told before the missing picture: a severe error must reach the caller whichever
        // mode found it.
        if (severe != nullptr) *severe = IsSevere(result);
        return false;
    }
    if (m_picture.plane[0] == nullptr) return false;

    // The codec's use of the picture passes to this frame.
    const CTvnPtr<IMemoryBuffer> decoded = m_buffers.TakeUse(m_picture.plane[0]);
    if (!decoded) return false;

    uint32_t fullRange = 0;
    if (!FullRangeFlag(m_side, &fullRange)) return false;
    IMemoryBuffer* built = nullptr;
    TvnSize size;
    TvnRect valid;
    if (!BuildOutputPicture(decoded.get(), &built, &size, &valid)) return false;
    // Takes over the reference that BuildOutputPicture gave. In the square-pixel case this is the
    // same buffer as decoded, held by two references until the return.
    const CTvnPtr<IMemoryBuffer> output(built);
    return MakeFrame(output.get(), fullRange, size, valid, frame);
}

// Answers false only when a unit is too long for the codec's int32_t length, before the codec has
// seen anything. The codec's own verdict goes into *result.
bool CVideoDecoder2::RunCodec(std::span<const VideoDecodeUnit> units, int* result) {
    for (const VideoDecodeUnit& unit : units)
        if (unit.length > INT32_MAX) return false;
    const int32_t unitSide[5] = {0, 0, 0, 1, 0};
    std::memcpy(m_unitSide, unitSide, sizeof unitSide);
    const auto fill = [this](ns_util::krvNalEntry* entry, const VideoDecodeUnit& unit) {
        const auto length = static_cast<int32_t>(unit.length);
        *entry = {const_cast<uint8_t*>(unit.data), length, length, m_unitSide, static_cast<int32_t>(sizeof m_unitSide)};
    };
    ns_util::krvDecodeInput input{&m_accessUnit, 1, 1, 0};
    PreparePicture(&m_picture, &m_side);

    // The list is cut into access units of a single entry. The picture record is cleared before
    // each call, so Decode finds the outcome of the last call made. With three units of which the
    // second fails, the third is not sent and the second's result is reported.
    if (m_bPerUnit) {
        ns_util::krvNalEntry entry{};
        for (const VideoDecodeUnit& unit : units) {
            fill(&entry, unit);
            m_accessUnit = {};
            m_accessUnit.kind = 2;
            m_accessUnit.entries = &entry;
            m_accessUnit.capacity = m_accessUnit.count = 1;
            PreparePicture(&m_picture, &m_side);
            *result = m_pDecoder->DecodeFrame(&input, &m_picture);
            if (*result != 0) break;
        }
        return true;
    }
    // Entries are reused between calls: with 5 left from an earlier call and 3 units now, the
    // first 3 are filled again and the count of 3 hides the rest.
    if (m_units.size() < units.size()) m_units.assign(units.size(), {});
    for (size_t i = 0; i < units.size(); ++i)
        fill(&m_units[i], units[i]);
    m_accessUnit = {};
    m_accessUnit.kind = 2;
    m_accessUnit.entries = m_units.data();
    m_accessUnit.capacity = m_accessUnit.count = static_cast<int32_t>(units.size());
    *result = m_pDecoder->DecodeFrame(&input, &m_picture);
    return true;
}

bool CVideoDecoder2::BuildOutputPicture(IMemoryBuffer* buffer, IMemoryBuffer** out, TvnSize* size, TvnRect* valid) {
    // The codec's buffer holds a contiguous I420 picture, luma stride = width: what the
    // record claims must fit the buffer the codec asked for.
    const ns_util::krvPicture& p = m_picture;
    uint32_t length = 0;
    // The product is formed in 64 bits: 1280x720 needs 1280 * 720 * 3 / 2 = 1382400 bytes, and a
    // buffer reporting less is refused before any plane is read.
    if (!RegionInside(p) || buffer->GetLength(&length) != CORVANE_OK ||
        uint64_t{static_cast<uint32_t>(p.width)} * static_cast<uint32_t>(p.height) * 3 / 2 > length)
        return false;
    const auto width = static_cast<uint32_t>(p.width);
    const auto height = static_cast<uint32_t>(p.height);
    const auto regionWidth = static_cast<uint32_t>(p.region_width);
    const auto regionHeight = static_cast<uint32_t>(p.region_height);

    uint32_t squareWidth = 0, squareHeight = 0;
    if (!SquarePixelSize(m_side, regionWidth, regionHeight, &squareWidth, &squareHeight)) {
        // The caller drops its own hold on the buffer, so the output needs a reference of its own.
        // The size stays the full coded one, say 1920x1088, and only the valid rectangle tells the
        // visible 1920x1080.
        buffer->AddRef();
        *out = buffer;
        *size = {width, height};
        *valid = {p.region_x, p.region_y, p.region_width, p.region_height};
        return true;
    }

    CTvnPtr<IMemoryBuffer> scaled;
    uint8_t* dst = nullptr;
    if (!AllocPicture(m_pAllocator, uint64_t{squareWidth} * squareHeight * 3 / 2, &scaled, &dst)) return false;
    const uint8_t* base = p.plane[0];
    const size_t lumaSize = size_t{width} * height;
    // Chroma has half the luma resolution, so the region's origin is halved on both axes. At width
    // 720 a region starting at (8, 2) lies 2 * 720 + 8 = 1448 bytes into luma and 1 * 360 + 4 =
    // 364 bytes into each chroma plane.
    const size_t chromaOffset = size_t{static_cast<uint32_t>(p.region_y) / 2} * (width / 2) + p.region_x / 2;
    const uint8_t* srcY = base + size_t{static_cast<uint32_t>(p.region_y)} * width + p.region_x;
    const uint8_t* srcU = base + lumaSize + chromaOffset;
    const uint8_t* srcV = base + lumaSize * 5 / 4 + chromaOffset;
    uint8_t* dstU = dst + size_t{squareWidth} * squareHeight;
    uint8_t* dstV = dstU + size_t{squareWidth / 2} * (squareHeight / 2);
    // Only the region is read and it fills the whole new picture, so the valid rectangle below
    // starts at 0, 0. On failure the smart pointer frees the new buffer.
    if (!ScaleI420(srcY, srcU, srcV, static_cast<int32_t>(width), static_cast<int32_t>(width / 2), regionWidth,
                   regionHeight, dst, dstU, dstV, static_cast<int32_t>(squareWidth),
                   static_cast<int32_t>(squareWidth / 2), squareWidth, squareHeight))
        return false;
    *out = scaled.Detach();
    *size = {squareWidth, squareHeight};
    *valid = {0, 0, static_cast<int32_t>(squareWidth), static_cast<int32_t>(squareHeight)};
    return true;
}

// Without a decoder the request is dropped, not remembered for a later Init.
void CVideoDecoder2::SetHardwareDecode(bool enable) {
    CAutoLock lock(&m_lock);
    const int32_t value = enable ? 1 : 0;
    if (m_pDecoder != nullptr) m_pDecoder->SetOption(kOptionHardware, &value);
}

// The array has room for two values, of which only the first is passed on. With a null info the
// call still tells whether the codec answers.
bool CVideoDecoder2::GetDecoderInfo(int* info) {
    CAutoLock lock(&m_lock);
    int32_t values[2] = {};
    if (m_pDecoder == nullptr || m_pDecoder->GetOption(kOptionMemoryInfo, values) != 0) return false;
    if (info != nullptr) *info = values[0];
    return true;
}

void CVideoDecoder2::ResetToKeyFrame() {
    CAutoLock lock(&m_lock);
    const int32_t value = 1;
    if (m_pDecoder != nullptr) m_pDecoder->SetOption(kOptionWaitForKeyFrame, &value);
}

int CVideoDecoder2::SetTextOption(const char* text) {
    return m_pDecoder != nullptr ? m_pDecoder->SetOption(kOptionText, text) : kCodecNoMemory;
}

// A zero result without a parsed record counts as a failure too, so after a true answer *info is
// not null. On failure *info is left untouched.
bool CVideoDecoder2::ParseSequenceHeader(const char* data, int size, const SequenceHeaderInfo** info) {
    if (m_pDecoder == nullptr || info == nullptr) return false;
    SequenceHeaderRecord record{data, size};
    void* parsed = nullptr;
    if (m_pDecoder->SetParam(kParamSequenceHeader, &record, &parsed) != 0 || parsed == nullptr) return false;
    *info = static_cast<const SequenceHeaderInfo*>(parsed);
    return true;
}

size_t CVideoDecoder2::HeldBufferCount() {
    return m_buffers.Count();
}

int CVideoDecoder2::OnEvent(int event, const void* data) {
    ForwardError(m_pListener, event, data);
    return 0;
}

// --- H.263 ------------------------------------------------------------------------------------

CVideoDecoder2_H263::CVideoDecoder2_H263() = default;

CVideoDecoder2_H263::~CVideoDecoder2_H263() {
    CVideoDecoder2_H263::Uninit();
}

// Unlike the H.264 Init this asks no alignment of the allocator, since the plug-in keeps planes of
// its own and BuildOutputPicture copies or scales from them with explicit strides. The wrapper
// comes first because it makes the decoder.
bool CVideoDecoder2_H263::Init(int, IVideoDecoder2Listener* listener, IMemoryBufferAllocator* allocator) {
    CAutoLock lock(&m_lock);
    if (allocator == nullptr) return false;
    allocator->AddRef();
    ReleaseAllocator(&m_pAllocator);
    m_pAllocator = allocator;
    if (m_pWyqWrapper == nullptr) m_pWyqWrapper = CGlobalContext::Instance().AcquireWyqWrapper();
    if (m_pWyqWrapper == nullptr) return false;
    if (m_pDecoder == nullptr && (m_pWyqWrapper->CreateDecoderInterface(&m_pDecoder) != 0 || m_pDecoder == nullptr))
        return false;
    const krvDecoderInitParam param{0, nullptr, this, 0};
    if (m_pDecoder->Init(&param, 0) != 0) return false;
    m_pListener = listener;
    return true;
}

void CVideoDecoder2_H263::Uninit() {
    CAutoLock lock(&m_lock);
    CVideoProcess::Reset();
    // The decoder is destroyed through the wrapper that made it, so the wrapper is given back only
    // afterwards. After a failed Init either may be missing, hence the separate tests.
    if (m_pDecoder != nullptr) {
        m_pDecoder->Uninit();
        m_pWyqWrapper->DestroyDecoderInterface(m_pDecoder);
        m_pDecoder = nullptr;
    }
    if (m_pWyqWrapper != nullptr) CGlobalContext::Instance().ReleaseWyqWrapper(m_pWyqWrapper);
    m_pWyqWrapper = nullptr;
    m_pListener = nullptr;
    ReleaseAllocator(&m_pAllocator);
}

// There is no lent buffer to claim here: the planes belong to the plug-in, so they are copied or
// scaled out under the lock, before another Decode can run.
bool CVideoDecoder2_H263::Decode(std::span<const VideoDecodeUnit> units, IContainer** frame, bool* severe) {
    if (severe != nullptr) *severe = false;
    if (units.size() != 1 || frame == nullptr || units[0].length > INT32_MAX) return false;
    CAutoLock lock(&m_lock);
    if (m_pDecoder == nullptr) return false;

    m_accessUnit = {};
    m_accessUnit.kind = 1;
    m_accessUnit.data = const_cast<uint8_t*>(units[0].data);
    m_accessUnit.length = m_accessUnit.length2 = static_cast<int32_t>(units[0].length);
    ns_util::krvDecodeInput input{&m_accessUnit, 1, 1, 0};
    PreparePicture(&m_picture, &m_side);
    const int result = m_pDecoder->DecodeFrame(&input, &m_picture);
    if (result != 0) {
        if (severe != nullptr) *severe = IsSevere(result);
        return false;
    }
    IMemoryBuffer* built = nullptr;
    TvnSize size;
    TvnRect valid;
    uint32_t fullRange = 0;
    if (!BuildOutputPicture(&built, &size, &valid, &fullRange)) return false;
    const CTvnPtr<IMemoryBuffer> output(built);
    return MakeFrame(output.get(), fullRange, size, valid, frame);
}

bool CVideoDecoder2_H263::BuildOutputPicture(IMemoryBuffer** out, TvnSize* size, TvnRect* valid,
                                             uint32_t* fullRange) {
    // A call that finished no picture leaves the planes null: nothing to copy.
    const ns_util::krvPicture& p = m_picture;
    if (p.plane[0] == nullptr || p.plane[1] == nullptr || p.plane[2] == nullptr || !RegionInside(p)) return false;
    const auto width = static_cast<uint32_t>(p.width);
    const auto height = static_cast<uint32_t>(p.height);
    const auto regionWidth = static_cast<uint32_t>(p.region_width);
    const auto regionHeight = static_cast<uint32_t>(p.region_height);

    uint32_t squareWidth = 0, squareHeight = 0;
    CTvnPtr<IMemoryBuffer> copy;
    uint8_t* dst = nullptr;
    if (!SquarePixelSize(m_side, regionWidth, regionHeight, &squareWidth, &squareHeight)) {
        // Chroma is sized from the halved sides, as the copy below writes it. 175x143 has 25025
        // luma bytes and 87 * 71 = 6177 in each chroma plane, 37379 in all, where luma * 3 / 2
        // would give 37537; the two agree for even sides.
        const uint64_t lumaSize = uint64_t{width} * height;
        const uint64_t chromaSize = uint64_t{width / 2} * (height / 2);
        if (!AllocPicture(m_pAllocator, lumaSize + 2 * chromaSize, &copy, &dst)) return false;
        if (!FullRangeFlag(m_side, fullRange)) return false;
        // Each plane is read with its own stride, which may be wider than the picture, and written
        // packed: luma rows width bytes apart, chroma rows width / 2.
        CopyI420(p.plane[0], p.stride[0], p.plane[1], p.stride[1], p.plane[2], p.stride[2], dst,
                 static_cast<int32_t>(width), dst + lumaSize, static_cast<int32_t>(width / 2),
                 dst + lumaSize + chromaSize, static_cast<int32_t>(width / 2), width, height);
        *size = {width, height};
        *valid = {p.region_x, p.region_y, p.region_width, p.region_height};
    } else {
        if (!AllocPicture(m_pAllocator, uint64_t{squareWidth} * squareHeight * 3 / 2, &copy, &dst)) return false;
        // The offset steps by the plane's stride, not by width / 2 as in the H.264 version. With a
        // stride of 208 a region at (16, 16) starts 8 * 208 + 8 = 1672 bytes into the plane.
        const size_t chromaOffset = size_t{static_cast<uint32_t>(p.region_y) / 2} * p.stride[1] + p.region_x / 2;
        uint8_t* dstU = dst + size_t{squareWidth} * squareHeight;
        uint8_t* dstV = dstU + size_t{squareWidth / 2} * (squareHeight / 2);
        if (!ScaleI420(p.plane[0] + size_t{static_cast<uint32_t>(p.region_y)} * p.stride[0] + p.region_x,
                       p.plane[1] + chromaOffset, p.plane[2] + chromaOffset, p.stride[0], p.stride[1], regionWidth,
                       regionHeight, dst, dstU, dstV, static_cast<int32_t>(squareWidth),
                       static_cast<int32_t>(squareWidth / 2), squareWidth, squareHeight))
            return false;
        if (!FullRangeFlag(m_side, fullRange)) return false;
        *size = {squareWidth, squareHeight};
        *valid = {0, 0, static_cast<int32_t>(squareWidth), static_cast<int32_t>(squareHeight)};
    }
    *out = copy.Detach();
    return true;
}

int CVideoDecoder2_H263::SetTextOption(const char* text) {
    return m_pDecoder != nullptr ? m_pDecoder->SetOption(kOptionText, text) : kCodecNoMemory;
}

int CVideoDecoder2_H263::OnEvent(int event, const void* data) {
    ForwardError(m_pListener, event, data);
    return 0;
}

}  // namespace Corvane
