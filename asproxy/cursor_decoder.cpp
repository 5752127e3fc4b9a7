/*
 * Turns cursor messages from the sender into frame containers that carry a shape and a position. A
 * payload is first unpacked according to its leading compression byte, then parsed by the kind
 * byte of the message inside. Shape messages replace a remembered shape, and position messages
 * reuse it, so the order of messages matters: a position is combined with the latest shape
 * accepted, or with the default one built by `Init` if there is none. A payload that fails Huffman
 * decoding can also be written to disk for diagnosis.
 */
#include "asproxy/cursor_decoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "asproxy/huffman_codec.h"
#include "os/crash.h"
#include "os/runtime_dir.h"

namespace Corvane {

namespace {

constexpr uint8_t kCompressionNone = 0;
constexpr uint8_t kCompressionHuffman = 1;
constexpr uint8_t kKindShape = 0;
constexpr uint8_t kKindPosition = 1;
constexpr uint8_t kKindSizedShape = 2;
constexpr uint8_t kKindPosition2 = 3;
// Kind byte plus x and y take 9 bytes; the remaining 4 are required to be present but are not
// read.
constexpr uint32_t kPositionLength = 13;
// Counts both length fields: 1 kind, 8 position, 4 id, 8 hotspot, 12 width, height and stride, 2
// flag bytes, 4 + 4 lengths = 43. The sized kind adds two 4-byte display dimensions, giving 51.
constexpr uint32_t kShapeFixed = 43;       // kind 0 without its bitmaps
constexpr uint32_t kSizedShapeFixed = 51;  // kind 2 without its bitmaps

// Only the first character is tested, so unset, empty, "0" and also "01" leave dumps off, while
// "no" turns them on.
bool DebugDumpsFromEnvironment() {
    const char* value = std::getenv("MIRAVON_SHARE_DEBUG_DUMPS");
    return value != nullptr && *value != '\0' && *value != '0';
}

}  // namespace

CASCursorDecoder::CASCursorDecoder() : m_debugDumps(DebugDumpsFromEnvironment()) {}

CASCursorDecoder::~CASCursorDecoder() {
    Reset();
}

// May be called again: an existing allocator is kept and the default shape is rebuilt. The new
// default is stored only once it is filled and locked, so a failure leaves the former one in
// place.
bool CASCursorDecoder::Init() {
    if (!m_pAllocator) {
        IMemoryBufferAllocator* made = nullptr;
        if (!CreateRecyclableFrameAllocator("CASCursorDecoder::m_pCursorFrameAllocator", &made)) return false;
        m_pAllocator = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> shape(made);
    if (!FillDefaultCursorFrame(shape.get(), m_pAllocator.get()) || shape->Lock() != CORVANE_OK) return false;
    m_pDefaultShape = std::move(shape);
    return true;
}

// Afterwards position messages fail until a shape arrives or `Init` runs again. Shapes still
// decode, because `AllocBitmap` recreates the allocator on demand. The once-only dump mark is not
// cleared.
void CASCursorDecoder::Reset() {
    m_pLastShape = CTvnPtr<IContainer>();
    m_pDefaultShape = CTvnPtr<IContainer>();
    m_pAllocator = CTvnPtr<IMemoryBufferAllocator>();
}

bool CASCursorDecoder::Decode(const uint8_t* payload, uint32_t length, IContainer** out) {
    return DecodePayload(payload, length, false, out);
}

bool CASCursorDecoder::DecodeBasic(const uint8_t* payload, uint32_t length, IContainer** out) {
    return DecodePayload(payload, length, true, out);
}

// A payload holding just the compression byte gets through here with a message length of 0 and is
// refused by `ParseMessage`, as is a Huffman message that unpacks to nothing.
bool CASCursorDecoder::DecodePayload(const uint8_t* payload, uint32_t length, bool basic, IContainer** out) {
    if (payload == nullptr || length == 0 || out == nullptr) return false;
    const uint8_t* message = payload + 1;
    const uint32_t messageLength = length - 1;
    if (payload[0] == kCompressionNone) return ParseMessage(message, messageLength, basic, out);
    if (payload[0] != kCompressionHuffman) return false;
    std::vector<uint8_t> plain;
    if (HuffDecodeBuffer(message, messageLength, &plain) != 0) {
        OnUndecodable(message, messageLength);
        return false;
    }
    return ParseMessage(plain.data(), static_cast<uint32_t>(plain.size()), basic, out);
}

void CASCursorDecoder::OnUndecodable(const uint8_t* bytes, uint32_t length) {
    // The peer's bytes on disk and in a report only when asked for, and once: a peer must
    // not be able to make the receiver write at will.
    if (!m_debugDumps || m_dumped) return;
    // Set before the attempt, so a dump that fails is not tried again by this decoder.
    m_dumped = true;
    DumpHuffmanDecodeError(bytes, length);
}

// With `basic` set, only kinds 0 and 1 are accepted; kinds 2 and 3 then fail like an unknown kind.
bool CASCursorDecoder::ParseMessage(const uint8_t* message, uint32_t length, bool basic, IContainer** out) {
    if (message == nullptr || length == 0) return false;
    const uint8_t kind = message[0];
    if (kind == kKindPosition || (!basic && kind == kKindPosition2)) {
        if (length < kPositionLength) return false;
        ByteStream stream(message);
        stream.SetPosition(1);
        const auto x = static_cast<int32_t>(stream.ReadUInt32());
        const auto y = static_cast<int32_t>(stream.ReadUInt32());
        IContainer* shape = m_pLastShape ? m_pLastShape.get() : m_pDefaultShape.get();
        return shape != nullptr && PositionedCopy(shape, x, y, out);
    }
    if (kind == kKindShape || (!basic && kind == kKindSizedShape)) return ParseShape(message, length, out);
    return false;
}

// Fields are read strictly in wire order, since each read advances the stream and the colour
// length sits behind the variable-length mask.
bool CASCursorDecoder::ParseShape(const uint8_t* message, uint32_t length, IContainer** out) {
    const bool sized = message[0] == kKindSizedShape;
    const uint32_t fixed = sized ? kSizedShapeFixed : kShapeFixed;
    if (length < fixed) return false;
    ByteStream stream(message);
    stream.SetPosition(1);
    const auto x = static_cast<int32_t>(stream.ReadUInt32());
    const auto y = static_cast<int32_t>(stream.ReadUInt32());
    const uint32_t id = stream.ReadUInt32();
    uint32_t displayWidth = 0, displayHeight = 0;
    if (sized) {
        displayWidth = stream.ReadUInt32();
        displayHeight = stream.ReadUInt32();
    }
    const auto hotspotX = static_cast<int32_t>(stream.ReadUInt32());
    const auto hotspotY = static_cast<int32_t>(stream.ReadUInt32());
    const auto width = static_cast<int32_t>(stream.ReadUInt32());
    const auto height = static_cast<int32_t>(stream.ReadUInt32());
    const auto stride = static_cast<int32_t>(stream.ReadUInt32());
    const uint8_t visible = stream.ReadUInt8();
    const uint8_t bpp = stream.ReadUInt8();
    const uint32_t maskLength = stream.ReadUInt32();
    // Must precede the jump over the mask, as it also guarantees that the 4-byte colour length
    // lies inside the message. The sum is 64-bit because a mask length of 0xFFFFFFFF plus 43 would
    // wrap to 42 in 32 bits and pass. Bytes left over after the colour bitmap are tolerated.
    if (uint64_t{fixed} + maskLength > length) return false;
    const uint8_t* mask = message + stream.Position();
    stream.SetPosition(stream.Position() + maskLength);
    const uint32_t colorLength = stream.ReadUInt32();
    if (uint64_t{fixed} + maskLength + colorLength > length) return false;
    const uint8_t* color = message + stream.Position();
    // Checked before anything is allocated, and while the dimensions are still signed; the casts
    // to unsigned come after it.
    if (!IsCursorImageSizeValid({width, height}, stride, bpp, maskLength, colorLength)) return false;
    // The plain shape kind carries no display size, so the bitmap's own dimensions stand in.
    if (!sized) {
        displayWidth = static_cast<uint32_t>(width);
        displayHeight = static_cast<uint32_t>(height);
    }

    CTvnPtr<IMemoryBuffer> maskBuffer, colorBuffer;
    if (!AllocBitmap(mask, maskLength, &maskBuffer) || !AllocBitmap(color, colorLength, &colorBuffer)) return false;
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> shape(made);
    if (!SetCursorFrameId(shape.get(), id) || !SetCursorFrameHotspot(shape.get(), hotspotX, hotspotY) ||
        !SetCursorFrameSize(shape.get(), width, height) ||
        !SetCursorFrameStride(shape.get(), static_cast<uint32_t>(stride)) ||
        !SetCursorFrameVisible(shape.get(), visible) || !SetCursorFrameBitsPerPixel(shape.get(), bpp) ||
        !SetCursorFrameMask(shape.get(), maskBuffer.get()) || !SetCursorFrameColor(shape.get(), colorBuffer.get()) ||
        !SetCursorFrameDisplaySize(shape.get(), displayWidth, displayHeight) || shape->Lock() != CORVANE_OK)
        return false;
    // Reached only when every property was set and the container locked, so a rejected shape
    // message leaves the previous shape in use for later positions.
    m_pLastShape = std::move(shape);
    return PositionedCopy(m_pLastShape.get(), x, y, out);
}

// The position goes on a fresh container, which lets one locked shape serve any number of position
// messages. `out` is written only on success, and the caller then takes over the reference.
bool CASCursorDecoder::PositionedCopy(IContainer* shape, int32_t x, int32_t y, IContainer** out) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return false;
    CTvnPtr<IContainer> frame(made);
    if (shape->CopyAllItems(frame.get()) != CORVANE_OK || !SetCursorFramePosition(frame.get(), x, y)) return false;
    *out = frame.Detach();
    return true;
}

// Copies the bytes, so the buffer does not depend on the payload's lifetime. A length of 0 is a
// failure, which means a shape lacking either bitmap is rejected.
bool CASCursorDecoder::AllocBitmap(const uint8_t* bytes, uint32_t length, CTvnPtr<IMemoryBuffer>* out) {
    if (!m_pAllocator) {
        IMemoryBufferAllocator* made = nullptr;
        if (!CreateRecyclableFrameAllocator("CASCursorDecoder::m_pCursorFrameAllocator", &made)) return false;
        m_pAllocator = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    IMemoryBuffer* made = nullptr;
    if (length == 0 || m_pAllocator->Alloc(length, &made) != CORVANE_OK || made == nullptr) return false;
    CTvnPtr<IMemoryBuffer> buffer(made);
    uint8_t* data = nullptr;
    if (buffer->GetData(&data) != CORVANE_OK || data == nullptr || buffer->SetLength(length) != CORVANE_OK)
        return false;
    std::memcpy(data, bytes, length);
    *out = std::move(buffer);
    return true;
}

// Returns 0 once the whole file is written and closed, otherwise -1; `path` is set only on
// success. The crash report is an extra whose absence does not change the result.
int DumpHuffmanDecodeError(const uint8_t* bytes, uint32_t length, std::string* path) {
    std::string folder;
    if (bytes == nullptr || !os::private_runtime_dir(&folder)) return -1;
    const std::string file = folder + "/" + kHuffmanDumpName;
    // Replaced, never followed: the folder is this user's alone, and a link put in place of
    // the file is refused rather than written through.
    ::unlink(file.c_str());
    // The `unlink` result can be ignored: if something still has that name, O_EXCL makes the open
    // fail.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    uint32_t written = 0;
    // `write` may accept fewer bytes than asked, so the loop continues from the count so far; an
    // error or a zero return ends it and the length comparison below turns that into a failure.
    while (written < length) {
        const ssize_t n = ::write(fd, bytes + written, length - written);
        if (n <= 0) break;
        written += static_cast<uint32_t>(n);
    }
    // `close` comes first in the condition so the descriptor is released even after a short write,
    // and because it can report a write error itself.
    const bool ok = ::close(fd) == 0 && written == length;
    if (!ok) return -1;
    if (path != nullptr) *path = file;
    if (os::crash_installed()) {
        os::crash_add_file(file, kHuffmanDumpName, "huffman decode error file", 3);
        os::crash_manual_request request;
        request.code = 14;
        request.value = 1;
        os::crash_manual_report(request);
    }
    return 0;
}

}  // namespace Corvane
