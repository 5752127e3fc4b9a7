/*
 * Sends each main frame on with the ports' pictures drawn over it. Under the port stack's lock,
 * Compose readies an I420 or YV12 canvas in a buffer apart from the main frame's, and DrawPort
 * adds the ports from the bottom up, blending 32-bit BGRA and converting the rest. The last
 * composition is kept, and a main frame marked repeated gets a copy of it while m_dirty is clear.
 * A failed step drops the main frame, though Deliver still returns CORVANE_OK.
 */
#include "source/video_on_video_mixer.h"

#include <cstring>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/image_kernels.h"
#include "source/memory_buffer.h"

namespace Corvane {

namespace {

// A half turn counts too. Any other value, such as 0 or 45, makes the callers treat the picture as
// upright.
bool IsQuarterTurn(uint32_t rotation) {
    return rotation == 90 || rotation == 180 || rotation == 270;
}

// NaN fails both comparisons and is refused like a value out of range. PixelOf relies on this,
// since converting such a float to an unsigned integer is undefined.
bool IsFraction(float v) {
    return v >= 0.0f && v <= 1.0f;
}

// The fraction of a side in pixels, to the nearest.
int32_t PixelOf(uint32_t side, float fraction) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<float>(side) * fraction + 0.5f));
}

CTvnPtr<IMemoryBuffer> FrameBuffer(IContainer* frame) {
    void* object = nullptr;
    if (frame->GetUnknown(VFKEY_BUFFER, IID_IMemoryBuffer, &object) != CORVANE_OK || object == nullptr) return {};
    return CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(object));
}

uint8_t* DataOf(IMemoryBuffer* buffer) {
    uint8_t* data = nullptr;
    return buffer != nullptr && buffer->GetData(&data) == CORVANE_OK ? data : nullptr;
}

// A frame's picture as I420 (or YV12, which stays as it is).
struct Converted {
    // May be the frame's own buffer when its picture needed no conversion, so compare before
    // writing to it.
    CTvnPtr<IMemoryBuffer> buffer;
    uint32_t format = 0;
    uint32_t flag = 0;
    TvnSize size;
    TvnRect valid;
};

bool ConvertToI420(CVideoProcess& process, IMemoryBufferAllocator* allocator, IContainer* frame, Converted* out) {
    const CTvnPtr<IMemoryBuffer> source = FrameBuffer(frame);
    if (!source) return false;
    IMemoryBuffer* converted = nullptr;
    if (!process.ConvertFrameToI420(allocator, source.get(), GetVideoFrameFormat(frame), GetVideoFrameFormatFlag(frame),
                                    GetVideoFrameSize(frame), GetVideoFrameValidRect(frame), &converted, &out->format,
                                    &out->flag, &out->size, &out->valid))
        return false;
    out->buffer = CTvnPtr<IMemoryBuffer>(converted);
    return DataOf(converted) != nullptr;
}

}  // namespace

bool VideoOnVideoMixerPortTraits::AcceptsFrame(IContainer* frame) {
    return IsValidVideoFrame(frame, VideoFrameCheck_Memory);
}

bool VideoOnVideoMixerPortTraits::IsValidLayout(const PipPortLayout& l) {
    return IsFraction(l.x0) && IsFraction(l.y0) && IsFraction(l.x1) && IsFraction(l.y1);
}

int32_t CVideoOnVideoMixer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoOnVideoMixer)) return CopyOut(static_cast<IVideoOnVideoMixer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoOnVideoMixer::Init(IMemoryBufferAllocator* allocator) {
    uint32_t alignment = 0;
    // The lower bound is there for an alignment of 0, which would pass the remainder test. The
    // allocator is kept only after these checks.
    return allocator != nullptr && allocator->GetAlignment(&alignment) == CORVANE_OK && alignment >= 16 &&
           alignment % 16 == 0 && CVideoHelper::Init(allocator);
}

void CVideoOnVideoMixer::OnPortChanged() {
    CAutoLock hold(&m_dirtyLock);
    m_dirty = true;
}

void CVideoOnVideoMixer::RemovePort(CVideoOnVideoMixerInputPort* port) {
    // The stack changes before the flag is set. The other way round, a repeated main frame in
    // between could clear the flag while composing the old stack, and later repeats would keep
    // showing it.
    m_ports.Remove(port);
    OnPortChanged();
}

void CVideoOnVideoMixer::MovePort(CVideoOnVideoMixerInputPort* port, bool top) {
    m_ports.Move(port, top);
    OnPortChanged();
}

int32_t CVideoOnVideoMixer::CreateInputPort(IVideoOnVideoMixerInputPort** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    // Owned by its count; the caller ends with it.
    auto* port = new (std::nothrow) CVideoOnVideoMixerInputPort(this);
    if (port == nullptr) return CORVANE_E_OUTOFMEMORY;
    // Counted before it enters the stack, where a composition on another thread can reach it at
    // once.
    port->AddRef();
    m_ports.AddOnTop(port);
    OnPortChanged();
    *out = port;
    return CORVANE_OK;
}

int32_t CVideoOnVideoMixer::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_OK;
    CTvnPtr<IContainer> out;
    {
        // Held through the composition, as it also guards m_work and m_lastOutput, but left before
        // the sink is called.
        CAutoLock hold(&m_ports.Lock());
        uint8_t repeated = 0;
        if (m_lastOutput && frame->GetBool(VFKEY_REPEATED, &repeated) == CORVANE_OK && repeated != 0) {
            bool dirty = false;
            {
                CAutoLock d(&m_dirtyLock);
                dirty = m_dirty;
                // Cleared before composing: a port that changes meanwhile sets it again, and the
                // next repeated frame is composed anew.
                m_dirty = false;
            }
            if (!dirty) {
                IContainer* made = nullptr;
                if (!CreateFrameContainer(&made)) return CORVANE_OK;
                const CTvnPtr<IContainer> again(made);
                // The copy brings the old composition's picture and other items; the timestamp
                // alone comes from the new main frame.
                if (m_lastOutput->CopyAllItems(made) != CORVANE_OK ||
                    !SetVideoFrameTimestamp(made, GetVideoFrameTimestamp(frame)) ||
                    made->SetBool(VFKEY_REPEATED, 1) != CORVANE_OK)
                    return CORVANE_OK;
                made->Lock();
                out = again;
            }
        }
        if (!out) {
            // Dropped first, so that after a failed composition the next repeated frame is
            // composed in full instead of showing an outdated picture.
            m_lastOutput.Reset();
            out = Compose(frame);
            if (out && out.get() != frame) m_lastOutput = out;
        }
    }
    if (out) CVideoOutput::Deliver(out.get());
    return CORVANE_OK;
}

CTvnPtr<IContainer> CVideoOnVideoMixer::Compose(IContainer* main) {
    // Comes before the frame check, so without ports even a frame that is not in memory passes
    // through. The added reference is the one the returned pointer gives back.
    if (m_ports.BottomFirst().empty()) {
        main->AddRef();
        return CTvnPtr<IContainer>(main);
    }
    if (!IsValidVideoFrame(main, VideoFrameCheck_Memory)) return {};

    // The main picture in a buffer of our own, as I420 or YV12.
    Converted picture;
    if (!ConvertToI420(*this, GetAllocator(), main, &picture)) return {};
    const uint32_t rotation = GetVideoFrameRotation(main);
    uint8_t* pixels = nullptr;
    CTvnPtr<IMemoryBuffer> composed;
    // Rotate writes straight into the output buffer and updates view and the valid rectangle to
    // the turned picture: 640x360 at 90 degrees becomes 360x640. Hence the size is read back from
    // view, and the format is I420 even if the source was YV12.
    if (IsQuarterTurn(rotation)) {
        I420View view = PackedI420View(DataOf(picture.buffer.get()), picture.format, picture.size.width,
                                       picture.size.height);
        composed = AllocateBufferOfLength(
            GetAllocator(), CMixerWorkBlocks::TurnedBytes(picture.size.width, picture.size.height), &pixels);
        if (!composed || !m_work.Rotate(*this, static_cast<int>(rotation), &view, &picture.valid, pixels)) return {};
        picture.size = {view.width, view.height};
        // The conversion handed back the main frame's own buffer. Drawing there would change
        // pixels that others may be reading, so they are copied first.
        picture.format = VideoPixelFormat_I420;
    } else if (picture.buffer.get() == FrameBuffer(main).get()) {
        const uint64_t length = uint64_t{picture.size.width} * picture.size.height * 3 / 2;
        composed = AllocateBufferOfLength(GetAllocator(), length, &pixels);
        if (!composed) return {};
        std::memcpy(pixels, DataOf(picture.buffer.get()), length);
    } else {
        composed = picture.buffer;
        pixels = DataOf(composed.get());
    }
    const I420Canvas canvas = PackedI420Canvas(pixels, picture.format, picture.size.width, picture.size.height);

    // Later ports cover earlier ones. One failed drawing gives up the whole composition, whereas a
    // hidden port or one without a frame is just skipped.
    for (CVideoOnVideoMixerInputPort* port : m_ports.BottomFirst()) {
        CTvnPtr<IContainer> frame;
        PipPortLayout layout;
        port->GetFrameAndLayout(&frame, &layout);
        if (layout.visible != 1 || !frame) continue;
        if (!DrawPort(canvas, picture.valid, picture.flag, frame.get(), layout)) return {};
    }

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> out(made);
    // The main frame's items are copied first and the picture's own then replace them; in the
    // reverse order the copy would overwrite the new ones.
    if (main->CopyAllItems(made) != CORVANE_OK) return {};
    made->DeleteItem(VFKEY_REPEATED);
    // A turned picture is upright now.
    if ((IsQuarterTurn(rotation) && !SetVideoFrameRotation(made, 0)) || !SetVideoFrameBuffer(made, composed.get()) ||
        !SetVideoFrameFormat(made, picture.format) || !SetVideoFrameFormatFlag(made, picture.flag) ||
        !SetVideoFrameSize(made, picture.size.width, picture.size.height) ||
        !SetVideoFrameValidRect(made, picture.valid))
        return {};
    made->Lock();
    return out;
}

bool CVideoOnVideoMixer::DrawPort(const I420Canvas& canvas, const TvnRect& mainValid, uint32_t mainFlag,
                                  IContainer* frame, const PipPortLayout& layout) {
    const auto w = static_cast<uint32_t>(mainValid.width), h = static_cast<uint32_t>(mainValid.height);
    const int32_t x0 = PixelOf(w, layout.x0), y0 = PixelOf(h, layout.y0);
    const int32_t x1 = PixelOf(w, layout.x1), y1 = PixelOf(h, layout.y1);
    if (x1 <= x0 || y1 <= y0) return true;  // an empty or inverted box has nothing to show
    // Offset by the valid rectangle's corner: with a valid area of 1280x720 at 8, 0, fractions 0.5
    // to 1 across give x 648 and width 640.
    const TvnRect box{mainValid.x + x0, mainValid.y + y0, x1 - x0, y1 - y0};

    // Taken before the conversion to I420, which has no alpha plane to carry.
    if (GetVideoFrameFormat(frame) == VideoPixelFormat_BGRA32) return BlendBgraPort(canvas, mainFlag, frame, box);

    Converted port;
    if (!ConvertToI420(*this, GetAllocator(), frame, &port)) return false;
    I420View view = PackedI420View(DataOf(port.buffer.get()), port.format, port.size.width, port.size.height);
    const uint32_t rotation = GetVideoFrameRotation(frame);
    if (IsQuarterTurn(rotation) && !m_work.Rotate(*this, static_cast<int>(rotation), &view, &port.valid))
        return false;
    uint8_t content = 0;
    frame->GetBool(VFKEY_CONTENT_FLAG, &content);
    return DrawPictureInBox(*this, m_work, canvas, view, port.valid, box, content != 0);
}

bool CVideoOnVideoMixer::BlendBgraPort(const I420Canvas& canvas, uint32_t mainFlag, IContainer* frame,
                                       const TvnRect& box) {
    const TvnSize size = GetVideoFrameSize(frame);
    TvnRect valid = GetVideoFrameValidRect(frame);
    const uint8_t* pixels = GetVideoFrameData(frame);
    uint32_t width = size.width, height = size.height;
    const uint32_t rotation = GetVideoFrameRotation(frame);
    if (IsQuarterTurn(rotation)) {
        // Turned pixels and planes sit in separate work blocks because the conversion reads the
        // one while it fills the other.
        uint8_t* turned = m_work.Scratch(size_t{width} * height * 4);
        if (turned == nullptr) return false;
        const bool quarter = rotation != 180;
        const uint32_t tw = quarter ? height : width, th = quarter ? width : height;
        RotateCopy32(static_cast<int32_t>(rotation), pixels, static_cast<int32_t>(width * 4), width, height, turned,
                     static_cast<int32_t>(tw * 4), tw, th);
        // Only after the copy, which needs the unturned sizes. From here on width is the turned
        // row length, and valid lies in the turned picture.
        RotateRect(static_cast<int32_t>(rotation), &width, &height, &valid);
        pixels = turned;
    }
    // Chroma is halved both ways, so an odd last column or row is left out: 321x181 becomes
    // 320x180.
    const uint32_t n = static_cast<uint32_t>(valid.width) & ~1u, m = static_cast<uint32_t>(valid.height) & ~1u;
    uint8_t* planes = m_work.Overlay(size_t{n} * m * 5 / 2);
    if (planes == nullptr) return false;
    // Alpha and luma fill the first two n x m areas. For 320x240 that puts u at 153600 and v at
    // 172800, and the block ends at 192000.
    uint8_t* u = planes + size_t{n} * m * 2;
    uint8_t* v = u + size_t{n / 2} * (m / 2);
    const uint8_t* origin = pixels + (size_t{static_cast<uint32_t>(valid.y)} * width + static_cast<uint32_t>(valid.x)) * 4;
    // The selector follows the main picture's format flag, not the port's, since the planes are
    // blended into the main picture: flag 0 passes 1, other values 0.
    if (!ConvertBgra32ToI420Alpha(origin, static_cast<int32_t>(width * 4), mainFlag == 0 ? 1 : 0, planes, u, v,
                                  static_cast<int32_t>(n), static_cast<int32_t>(n / 2), n, m))
        return false;
    // The blend covers whole chroma samples: the library refuses a rectangle with an odd
    // corner, and one refused blend would fail the whole composition.
    return ScaleBlendI420(planes, u, v, static_cast<int32_t>(n), static_cast<int32_t>(n / 2), n, m, box.x & ~1,
                          box.y & ~1, (box.x + box.width) & ~1, (box.y + box.height) & ~1, canvas.y, canvas.u,
                          canvas.v, canvas.lumaStride, canvas.chromaStride, canvas.width, canvas.height);
}

int32_t CreateVideoOnVideoMixer(IMemoryBufferAllocator* allocator, IVideoOnVideoMixer** out) {
    return CreateTvnInterface<CVideoOnVideoMixer>(IID_IVideoOnVideoMixer, out,
                                                  [&](CVideoOnVideoMixer& mixer) { return mixer.Init(allocator); });
}

}  // namespace Corvane
