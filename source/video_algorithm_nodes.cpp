/*
 * Runs delivered video frames through picture kernels and sends the result onward. The converter
 * doubles a small I420 picture when its frame asks for that; three filters share one Deliver,
 * which applies pending settings, converts the picture, lets the filter's Process fill a new
 * buffer and wraps it in a new frame. The input's items are copied into a fresh container, which
 * is then changed in the input's place. Once a frame is accepted, a step that refuses or fails
 * makes the flow fall back to the converted or original frame. The filters' setters store values
 * under the lock for the next delivery.
 */
#include "source/video_algorithm_nodes.h"

#include <bit>
#include <cstring>

#include "source/frame_attributes.h"
#include "source/image_kernels.h"
#include "source/memory_block.h"

namespace Corvane {

namespace {

// The converter doubles pictures of at most 960 x 540 pixels.
constexpr uint64_t kMaxDoubledPixels = 960 * 540;

CTvnPtr<IMemoryBuffer> FrameBuffer(IContainer* frame, const TVNGUID& key) {
    void* object = nullptr;
    if (frame->GetUnknown(key, IID_IMemoryBuffer, &object) != CORVANE_OK || object == nullptr) return {};
    // Adopts the reference that came with the object, so no AddRef is made here and the pointer's
    // destructor gives it back.
    return CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(object));
}

// The address is borrowed: the caller must hold the buffer for as long as it uses the bytes. A
// null buffer and a failing GetData both give null.
uint8_t* DataOf(IMemoryBuffer* buffer) {
    uint8_t* data = nullptr;
    return buffer != nullptr && buffer->GetData(&data) == CORVANE_OK ? data : nullptr;
}

// A new locked frame with every item of the input, then the picture and its description.
CTvnPtr<IContainer> OutputFrame(IContainer* input, IMemoryBuffer* buffer, uint32_t format, uint32_t flag,
                                TvnSize size, const TvnRect& rect, const TVNGUID* marker) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> frame(made);
    // The copy comes first because the setters below must replace the input's buffer, format, size
    // and rectangle; the other way round, the old picture's description would overwrite the new
    // one.
    if (input->CopyAllItems(made) != CORVANE_OK) return {};
    SetVideoFrameBuffer(made, buffer);
    SetVideoFrameFormat(made, format);
    SetVideoFrameFormatFlag(made, flag);
    SetVideoFrameSize(made, size.width, size.height);
    SetVideoFrameValidRect(made, rect);
    if (marker != nullptr) made->SetBool(*marker, 1);
    made->Lock();
    return frame;
}

// Takes the global context's frame allocator for the node's Init.
template <class Node, class I>
int32_t CreateOnSharedAllocator(const TVNGUID& iid, I** out) {
    // Init runs while CreateTvnObject holds the only reference; if it returns false the node is
    // released and the caller gets CORVANE_E_FAIL.
    return CreateTvnInterface<Node>(iid, out, [](Node& node) { return node.Init(); });
}

}  // namespace

bool ReadFaceRecord(IContainer* frame, FaceRecord* out) {
    const CTvnPtr<IMemoryBuffer> buffer = FrameBuffer(frame, VFKEY_FACE_RECORD);
    uint32_t length = 0;
    const uint8_t* data = DataOf(buffer.get());
    // A non-null data implies a non-null buffer, so the order of these tests guards the GetLength
    // call. The length must match the record exactly, and on false *out is left untouched.
    if (data == nullptr || buffer->GetLength(&length) != CORVANE_OK || length != sizeof(FaceRecord))
        return false;
    std::memcpy(out, data, sizeof(FaceRecord));
    return true;
}

int32_t CVideoAlgorithmNode::QueryPins(const TVNGUID& iid, void** out) {
    // The cast matters: each interface base can sit at its own address in the node, and CopyOut
    // stores the pointer untyped, so the caller must get the address of the very interface it
    // asked for.
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// --- the directional cubic converter --------------------------------------------------------

int32_t CVideoDirectionalCubicConverter::Create(ITvnUnknown** out) {
    return CreateOnSharedAllocator<CVideoDirectionalCubicConverter>(IID_ITvnUnknown, out);
}

int32_t CVideoDirectionalCubicConverter::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return QueryPins(iid, out);
}

int32_t CVideoDirectionalCubicConverter::QueryAccelSupport(uint32_t* mode, uint32_t device[2]) {
    // The base's result is dropped; the caller sees CORVANE_OK whatever it was.
    CVideoOutput::QueryAccelSupport(mode, device);
    return CORVANE_OK;
}

int32_t CVideoDirectionalCubicConverter::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    uint8_t requested = 0;
    // Holds the doubled frame until the delivery below has returned. It is empty when no doubling
    // was requested or Double declined, and then the input frame goes on as it came.
    const CTvnPtr<IContainer> doubled =
        frame->GetBool(VFKEY_DOUBLING_REQUEST, &requested) == CORVANE_OK && requested != 0
            ? Double(frame)
            : CTvnPtr<IContainer>();
    CVideoOutput::Deliver(doubled ? doubled.get() : frame);
    return CORVANE_OK;
}

CTvnPtr<IContainer> CVideoDirectionalCubicConverter::Double(IContainer* frame) {
    // The planes are read at the frame's size: a frame whose memory does not hold its
    // picture is not read.
    if (HasVideoFrameAccelFrame(frame) || GetVideoFrameFormat(frame) != VideoPixelFormat_I420 ||
        !IsValidVideoFrame(frame, VideoFrameCheck_Memory))
        return {};
    uint8_t* data = GetVideoFrameData(frame);
    const TvnRect r = GetVideoFrameValidRect(frame);
    const auto w = static_cast<uint32_t>(r.width), h = static_cast<uint32_t>(r.height);
    // The limit is on area, not on sides: 1280 x 400 is 512000 pixels and passes under 518400,
    // while 1280 x 720 does not. The product is taken in 64 bits so that large sides cannot wrap
    // below the limit.
    if (data == nullptr || uint64_t{w} * h > kMaxDoubledPixels || w % 8 != 0 || h % 2 != 0) return {};
    int usable = 0;
    if (!GetDirectionalCubicState(&usable) || usable == 0) return {};

    const TvnSize size = GetVideoFrameSize(frame);
    const TvnSize doubled{2 * w, 2 * h};
    uint8_t* out = nullptr;
    // An I420 picture takes one byte of luma per pixel and half as much again for chroma: 640 x
    // 360 doubles to 1280 x 720 and needs 1382400 bytes.
    const CTvnPtr<IMemoryBuffer> buffer =
        AllocateBufferOfLength(Allocator(), uint64_t{doubled.width} * doubled.height * 3 / 2, &out);
    if (out == nullptr) return {};
    // Strides come from the full frame size and the start from the valid rectangle's corner, so
    // only the valid part is scaled. The destination has no offset.
    const I420PlanesAt src(data, size.width, size.height, static_cast<uint32_t>(r.x),
                           static_cast<uint32_t>(r.y));
    const I420PlanesAt dst(out, doubled.width, doubled.height);
    if (!DirectionalCubicScale(src.y, src.u, src.v, src.lumaStride, src.chromaStride, w, h, dst.y, dst.u,
                               dst.v, dst.lumaStride, dst.chromaStride, doubled.width, doubled.height))
        return {};

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> output(made);
    if (frame->CopyAllItems(made) != CORVANE_OK) return {};
    SetVideoFrameBuffer(made, buffer.get());
    SetVideoFrameSize(made, doubled.width, doubled.height);
    // The copied rectangle is in the input's coordinates and would select the wrong part of the
    // doubled picture. The request goes too, or another converter further on could double the
    // picture again.
    made->DeleteItem(VFKEY_VALID_RECT);
    made->DeleteItem(VFKEY_DOUBLING_REQUEST);
    made->Lock();
    return output;
}

// --- the shared flow ------------------------------------------------------------------------

bool CVideoFaceAwareFilter::AllocTarget(TvnSize size, Target* out, uint8_t** data) {
    out->size = size;
    out->buffer = AllocateBufferOfLength(Allocator(), uint64_t{size.width} * size.height * 3 / 2, data);
    return *data != nullptr;
}

int32_t CVideoFaceAwareFilter::Deliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    const CTvnPtr<IMemoryBuffer> source = FrameBuffer(frame, VFKEY_BUFFER);
    FaceRecord face;
    // The record is copied into a local, and it is read only when hasFace is true; otherwise it
    // stays uninitialised and s.face is null.
    const bool hasFace = m_readsFaces && ReadFaceRecord(frame, &face);

    CTvnPtr<IContainer> output;
    {
        // Covers both the settings and the processing, so a setter on another thread cannot change
        // a value midway. The scope ends before the delivery, so the following nodes are not
        // called with the lock held.
        CAutoLock hold(&m_lock);
        IMemoryBuffer* converted = nullptr;
        uint32_t format = 0, flag = 0;
        TvnSize size;
        TvnRect rect;
        // ApplySettings runs first, even when the frame has no buffer. If it fails, nothing is
        // converted and the input frame is delivered unchanged.
        if (ApplySettings() && source &&
            ConvertFrameToI420(Allocator(), source.get(), GetVideoFrameFormat(frame),
                               GetVideoFrameFormatFlag(frame), GetVideoFrameSize(frame),
                               GetVideoFrameValidRect(frame), &converted, &format, &flag, &size, &rect)) {
            const CTvnPtr<IMemoryBuffer> picture(converted);
            const I420PlanesAt planes(DataOf(converted), size.width, size.height,
                                      static_cast<uint32_t>(rect.x), static_cast<uint32_t>(rect.y));
            const bool yv12 = format == VideoPixelFormat_YV12;
            Source s;
            s.y = planes.y;
            // YV12 stores V ahead of U, so the second plane in memory is V there. Swapping here
            // lets Process treat s.u and s.v alike for both formats.
            s.u = yv12 ? planes.v : planes.u;
            s.v = yv12 ? planes.u : planes.v;
            s.lumaStride = planes.lumaStride;
            s.chromaStride = planes.chromaStride;
            s.width = static_cast<uint32_t>(rect.width);
            s.height = static_cast<uint32_t>(rect.height);
            s.face = hasFace ? &face : nullptr;
            // The source planes already start at the valid corner, so the processed picture begins
            // at 0,0. Its rectangle keeps the valid size even when Process chose a larger target.
            const TvnRect processedRect{0, 0, rect.width, rect.height};
            Target processed;
            // When Process returns false the converted picture is sent instead, with its own
            // format and rectangle and without the marker.
            if (DataOf(converted) != nullptr && Process(s, &processed))
                output = OutputFrame(frame, processed.buffer.get(), VideoPixelFormat_I420, flag,
                                     processed.size, processedRect, &m_marker);
            else
                output = OutputFrame(frame, converted, format, flag, size, rect, nullptr);
        }
    }
    CVideoOutput::Deliver(output ? output.get() : frame);
    return CORVANE_OK;
}

// --- the face beautifier --------------------------------------------------------------------

int32_t CVideoFaceBeautifier::Create(IVideoFaceBeautifier** out) {
    return CreateOnSharedAllocator<CVideoFaceBeautifier>(IID_IVideoFaceBeautifier, out);
}

int32_t CVideoFaceBeautifier::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoFaceBeautifier))
        return CopyOut(static_cast<IVideoFaceBeautifier*>(this), out);
    return QueryPins(iid, out);
}

int32_t CVideoFaceBeautifier::SetLevel(double level) {
    CAutoLock hold(&m_lock);
    // Only records the level; the next Deliver applies it. Of several calls between two frames,
    // the last one counts.
    m_bLevelPending = true;
    m_level = level;
    return CORVANE_OK;
}

bool CVideoFaceBeautifier::ApplySettings() {
    if (!m_bLevelPending) return true;
    // Passes the double's 64 bits unchanged, not a rounded number: 0.5 travels as
    // 0x3FE0000000000000. On failure the pending flag stays set, so the next frame tries again.
    if (!SetFaceBeautifyParams(std::bit_cast<uint64_t>(m_level))) return false;
    m_bLevelPending = false;
    return true;
}

bool CVideoFaceBeautifier::Process(const Source& s, Target* out) {
    uint8_t* data = nullptr;
    if (!AllocTarget({s.width, s.height}, out, &data)) return false;
    const I420PlanesAt dst(data, s.width, s.height);
    return FaceBeautify(s.y, s.u, s.v, s.lumaStride, s.chromaStride, s.width, s.height, s.face, dst.y, dst.u,
                        dst.v, dst.lumaStride, dst.chromaStride);
}

// --- the temporal denoise -------------------------------------------------------------------

int32_t CVideoTemporalDenoise::Create(IVideoTemporalDenoise** out) {
    return CreateOnSharedAllocator<CVideoTemporalDenoise>(IID_IVideoTemporalDenoise, out);
}

int32_t CVideoTemporalDenoise::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoTemporalDenoise))
        return CopyOut(static_cast<IVideoTemporalDenoise*>(this), out);
    return QueryPins(iid, out);
}

int32_t CVideoTemporalDenoise::SetParams(const TemporalDenoiseParams* params) {
    if (params == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_lock);
    m_bParamsPending = true;
    // Copies the whole structure, so the caller's may go away before the next frame applies it.
    m_params = *params;
    return CORVANE_OK;
}

bool CVideoTemporalDenoise::ApplySettings() {
    if (m_bParamsPending) {
        // A refused setting is not tried again.
        SetTemporalDenoiseParams(m_params.reserved, m_params.level, m_params.restart & 0xFF);
        m_bParamsPending = false;
    }
    return true;
}

bool CVideoTemporalDenoise::Process(const Source& s, Target* out) {
    bool denoise = false;
    // The step runs before any allocation, so a picture that is not to be denoised costs no target
    // buffer and leaves the node unmarked.
    if (!TemporalDenoiseStep(s.y, s.u, s.v, s.lumaStride, s.chromaStride, s.width, s.height, &denoise) ||
        !denoise)
        return false;
    uint8_t* data = nullptr;
    if (!AllocTarget({s.width, s.height}, out, &data)) return false;
    const I420PlanesAt dst(data, s.width, s.height);
    return TemporalDenoise(s.y, s.u, s.v, s.lumaStride, s.chromaStride, dst.y, dst.u, dst.v, dst.lumaStride,
                           dst.chromaStride, s.width, s.height);
}

// --- light adaption -------------------------------------------------------------------------

int32_t CVideoLightAdaption::Create(IVideoLightAdaption** out) {
    return CreateOnSharedAllocator<CVideoLightAdaption>(IID_IVideoLightAdaption, out);
}

int32_t CVideoLightAdaption::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoLightAdaption))
        return CopyOut(static_cast<IVideoLightAdaption*>(this), out);
    return QueryPins(iid, out);
}

int32_t CVideoLightAdaption::SetAutomatic(int32_t value) {
    CAutoLock hold(&m_lock);
    m_bAutomaticPending = true;
    // Keeps the low 8 bits only: 256 becomes 0 and -1 becomes 255.
    m_automatic = static_cast<uint8_t>(value);
    return CORVANE_OK;
}

int32_t CVideoLightAdaption::SetStrength(double strength) {
    CAutoLock hold(&m_lock);
    m_bStrengthPending = true;
    m_strength = strength;
    return CORVANE_OK;
}

bool CVideoLightAdaption::ApplySettings() {
    if (m_bAutomaticPending) {
        if (!SetLightAdaptLevel(m_automatic)) return false;
        m_bAutomaticPending = false;
    }
    // The two settings have separate flags: if this one fails after the first succeeded, the next
    // frame retries only this one.
    if (m_bStrengthPending) {
        if (!SetLightAdaptParams(std::bit_cast<uint64_t>(m_strength))) return false;
        m_bStrengthPending = false;
    }
    return true;
}

bool CVideoLightAdaption::Process(const Source& s, Target* out) {
    // Pads to multiples of 32 and 16: a 1000 x 540 picture gets a 1024 x 544 target of 835584
    // bytes, while the frame's valid rectangle stays 1000 x 540.
    const TvnSize padded{static_cast<uint32_t>(AlignUp(s.width, 32)),
                         static_cast<uint32_t>(AlignUp(s.height, 16))};
    uint8_t* data = nullptr;
    if (!AllocTarget(padded, out, &data)) return false;
    const I420PlanesAt dst(data, padded.width, padded.height);
    if (!LightAdapt(s.y, s.u, s.v, s.lumaStride, s.chromaStride, s.width, s.height, s.face, dst.y, dst.u,
                    dst.v, dst.lumaStride, dst.chromaStride))
        return false;
    // Nothing unwritten leaves the node: the padding repeats the picture's edges.
    ExtendI420Edges(dst.y, dst.lumaStride, dst.u, dst.chromaStride, dst.v, dst.chromaStride, s.width,
                    s.height, padded.width, padded.height);
    return true;
}

}  // namespace Corvane
