/*
 * Puts frames through one filter and up to three effects, which callers may change while frames
 * are flowing. The setters check their arguments, copy the data and append a command to a queue
 * under m_cmdLock; the command's Execute later makes the change in the processing base and records
 * it in the node. Deliver empties the queue before it looks at what is switched on, then sends on
 * either a newly made I420 picture or the frame it was given. FilterOps hides the differing method
 * names of the two processing bases, so one node template serves both.
 */
#include "source/video_filter.h"

#include <cstring>
#include <new>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/recyclable_memory_buffer.h"
#include "source/video_algorithm_nodes.h"
#include "source/video_background_helpers.h"

namespace Corvane {

namespace {

// Filter types run from 0 to 4.
constexpr uint32_t kFilterTypes = 5;
// Effect types run from 0 to 2 and index m_effects directly. Deliver names the three slots one by
// one, so a larger number here needs a change there as well.
constexpr uint32_t kEffectTypes = 3;
constexpr uint32_t kPictureAlignment = 64;

// The three switches and the filtering of each processing base, under one set of names.
template <class Process>
struct FilterOps;

// This base reads the face as a typed FaceRecord and takes lengths as signed numbers, hence the
// casts.
template <>
struct FilterOps<CVideoProcess> {
    using Face = FaceRecord;
    static bool Filter(CVideoProcess& p, uint32_t type, int32_t id, const void* data, uint32_t length) {
        return p.SetFilterEffect(static_cast<int>(type), id, data, static_cast<int32_t>(length));
    }
    static bool Effect(CVideoProcess& p, uint32_t type, int32_t id, const void* data, uint32_t length) {
        return p.SetFilterEffect2(static_cast<int>(type), id, data, static_cast<int32_t>(length));
    }
    static bool Values(CVideoProcess& p, uint32_t type, int32_t id, uint8_t level, const uint8_t rgb[3]) {
        return p.SetFilterColor(static_cast<int>(type), id, level, rgb);
    }
    static void Close(CVideoProcess& p) { p.Uninit(); }
};

// This base takes the face as an untyped pointer and ids as unsigned numbers. FilterFrame picks up
// the pointer type through `Face`.
template <>
struct FilterOps<CEzuProcess_Filter> {
    using Face = void;
    static bool Filter(CEzuProcess_Filter& p, uint32_t type, int32_t id, const void* data, uint32_t length) {
        return p.SetEffect(static_cast<int>(type), static_cast<uint32_t>(id), data, length);
    }
    static bool Effect(CEzuProcess_Filter& p, uint32_t type, int32_t id, const void* data, uint32_t length) {
        return p.SetEffect2(static_cast<int>(type), static_cast<uint32_t>(id), data, length);
    }
    static bool Values(CEzuProcess_Filter& p, uint32_t type, int32_t id, uint8_t level,
                       const uint8_t rgb[3]) {
        return p.SetEffect2Values(static_cast<int>(type), static_cast<uint32_t>(id), level, rgb);
    }
    static void Close(CEzuProcess_Filter& p) { p.Close(); }
};

// A heap copy of a command's data, freed with the command.
std::unique_ptr<uint8_t[]> CopyOf(const uint8_t* data, uint32_t length) {
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[length]);
    if (copy) std::memcpy(copy.get(), data, length);
    return copy;
}

// The valid rectangle of the frame through the per-format member of `p` into the I420
// planes; false for a format without one.
template <class Process, class Face>
bool FilterByFormat(Process& p, const Face* face, int degrees, uint32_t format, const PictureSourceAt& s,
                    const TvnSize& size, const I420PlanesAt& o) {
    // The output planes' strides, shortened for the calls below. The same `size` goes in for
    // source and target, so filtering never scales the picture.
    const int32_t ls = o.lumaStride, cs = o.chromaStride;
    // Formats that differ only in plane order or row direction share a call, because `s` already
    // carries the right pointers and strides. A format added here needs its own member in both
    // processing bases, since this template is built for each.
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
            return p.Filter_I420(face, degrees, s.y, s.u, s.v, s.lumaStride, s.chromaStride, size, o.y, o.u,
                                 o.v, ls, cs, size);
        case VideoPixelFormat_YUY2:
            return p.Filter_Yuy2(face, degrees, s.packed, s.packedStride, size, o.y, o.u, o.v, ls, cs, size);
        case VideoPixelFormat_UYVY:
            return p.Filter_Uyvy(face, degrees, s.packed, s.packedStride, size, o.y, o.u, o.v, ls, cs, size);
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
            return p.Filter_Bgr24(face, degrees, s.packed, s.packedStride, size, o.y, o.u, o.v, ls, cs, size);
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            return p.Filter_Rgb24(face, degrees, s.packed, s.packedStride, size, o.y, o.u, o.v, ls, cs, size);
        case VideoPixelFormat_BGRA32:
            return p.Filter_Bgra32(face, degrees, s.packed, s.packedStride, size, o.y, o.u, o.v, ls, cs,
                                   size);
        case VideoPixelFormat_NV12:
            return p.Filter_Nv12(face, degrees, s.y, s.u, s.lumaStride, size, o.y, o.u, o.v, ls, cs, size);
        case VideoPixelFormat_NV21:
            return p.Filter_Nv21(face, degrees, s.y, s.u, s.lumaStride, size, o.y, o.u, o.v, ls, cs, size);
        default:
            return false;
    }
}

}  // namespace

// --- the commands ---------------------------------------------------------------------------

template <class Node, class Process>
class CVideoFilterNode<Node, Process>::CCmd_SetFilter final : public CNodeCmd {
public:
    CCmd_SetFilter(CVideoFilterNode* node, uint32_t type, int32_t id, std::unique_ptr<uint8_t[]> data,
                   uint32_t length)
        : CNodeCmd(node), m_type(type), m_id(id), m_data(std::move(data)), m_length(length) {}
    // The old filter is switched off before the new one goes on. If switching off fails, the old
    // one stays on record and nothing else is tried. If the new one fails, ClearFilter has already
    // dropped the mark, so the node is left with no filter rather than a record of the old one.
    bool Execute() override {
        CVideoFilterNode* n = this->m_pNode;
        if (!n->ClearFilter() || !n->SwitchFilter(m_type, m_id, m_data.get(), m_length)) return false;
        // Type and id are kept because ClearFilter needs the same pair to switch this filter off
        // again.
        n->m_bFilterActive = true;
        n->m_filterType = m_type;
        n->m_filterId = m_id;
        return true;
    }

private:
    uint32_t m_type;
    int32_t m_id;
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length;
};

template <class Node, class Process>
class CVideoFilterNode<Node, Process>::CCmd_DelFilter final : public CNodeCmd {
public:
    using CNodeCmd::CNodeCmd;
    // With no filter on, this succeeds without touching the processing base.
    bool Execute() override { return this->m_pNode->ClearFilter(); }
};

template <class Node, class Process>
class CVideoFilterNode<Node, Process>::CCmd_AddEffect final : public CNodeCmd {
public:
    CCmd_AddEffect(CVideoFilterNode* node, uint32_t type, int32_t id, std::unique_ptr<uint8_t[]> data,
                   uint32_t length, uint8_t level, const CorvaneColor& colour)
        : CNodeCmd(node),
          m_type(type),
          m_id(id),
          m_data(std::move(data)),
          m_length(length),
          m_level(level),
          m_colour(colour) {}
    // Replaces whatever effect holds this type's slot: old effect off, new one on, then its level
    // and colour. The steps stop at the first failure.
    bool Execute() override {
        CVideoFilterNode* n = this->m_pNode;
        // An effect left on in the filter when its values fail is not marked on here.
        if (!n->ClearEffect(m_type) || !n->SwitchEffect(m_type, m_id, m_data.get(), m_length) ||
            !n->SetEffectValues(m_type, m_id, m_level, m_colour))
            return false;
        // The slot is written only after all three steps have worked, so an active slot always
        // holds values the processing base accepted.
        n->m_effects[m_type] = {true, m_id, m_level, m_colour};
        return true;
    }

private:
    uint32_t m_type;
    int32_t m_id;
    std::unique_ptr<uint8_t[]> m_data;
    uint32_t m_length;
    uint8_t m_level;
    CorvaneColor m_colour;
};

template <class Node, class Process>
class CVideoFilterNode<Node, Process>::CCmd_SetEffect final : public CNodeCmd {
public:
    CCmd_SetEffect(CVideoFilterNode* node, uint32_t type, uint8_t level, const CorvaneColor& colour)
        : CNodeCmd(node), m_type(type), m_level(level), m_colour(colour) {}
    // Changes the level and colour of an effect that is already on; the id comes from the slot
    // because the caller gives only the type. An AddEffect for that type must have run before, or
    // this returns false and changes nothing.
    bool Execute() override {
        EffectSlot& slot = this->m_pNode->m_effects[m_type];
        if (!slot.active || !this->m_pNode->SetEffectValues(m_type, slot.id, m_level, m_colour)) return false;
        // Stored after the base accepted them, so a refused change leaves the previous level and
        // colour on record.
        slot.level = m_level;
        slot.colour = m_colour;
        return true;
    }

private:
    uint32_t m_type;
    uint8_t m_level;
    CorvaneColor m_colour;
};

template <class Node, class Process>
class CVideoFilterNode<Node, Process>::CCmd_DelEffect final : public CNodeCmd {
public:
    CCmd_DelEffect(CVideoFilterNode* node, uint32_t type) : CNodeCmd(node), m_type(type) {}
    // The type was checked in DelEffect before the command was queued, so it is a valid index by
    // the time this runs.
    bool Execute() override { return this->m_pNode->ClearEffect(m_type); }

private:
    uint32_t m_type;
};

// --- the node -------------------------------------------------------------------------------

template <class Node, class Process>
CVideoFilterNode<Node, Process>::~CVideoFilterNode() {
    // Commands still queued refer to this node, so they are deleted while it is still whole. The
    // filter and effects are not switched off one at a time; their records are cleared and Close
    // ends the processing as a whole.
    m_cmds.DeleteAll();
    m_bFilterActive = false;
    for (EffectSlot& slot : m_effects)
        slot = {};
    FilterOps<Process>::Close(*this);
}

template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // IVideoFilter is the control side, where filters and effects are set; the three that follow
    // are the pins frames pass through.
    if (IsEqualTvnGuid(iid, IID_IVideoFilter)) return CopyOut(static_cast<IVideoFilter*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The single way into the queue. Setters pass the result of a non-throwing new straight in, so
// running out of memory shows up here as null and is answered once for all of them.
template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::Queue(ICmd* cmd) {
    if (cmd == nullptr) return CORVANE_E_OUTOFMEMORY;
    CAutoLock hold(&m_cmdLock);
    m_cmds.Append(cmd);
    return CORVANE_OK;
}

// Counts the commands that no Deliver has taken yet; it drops to 0 once a valid frame arrives,
// unless a setter adds more.
template <class Node, class Process>
size_t CVideoFilterNode<Node, Process>::QueuedCommands() {
    CAutoLock hold(&m_cmdLock);
    return m_cmds.Size();
}

// CORVANE_OK means the command was queued, not that the filter is on. The change waits for the
// next valid frame, and a failure in Execute is not reported back through this call.
template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::SetFilter(uint32_t type, int32_t id, const uint8_t* data,
                                                   uint32_t length) {
    if (type >= kFilterTypes || data == nullptr || length == 0) return CORVANE_E_INVALIDARG;
    std::unique_ptr<uint8_t[]> copy = CopyOf(data, length);
    if (!copy) return CORVANE_E_OUTOFMEMORY;
    // If the command cannot be allocated, the data copy is still freed on return and Queue answers
    // CORVANE_E_OUTOFMEMORY.
    return Queue(new (std::nothrow) CCmd_SetFilter(this, type, id, std::move(copy), length));
}

template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::DelFilter() {
    // Queued even when no filter is on, because a SetFilter may be waiting ahead of it.
    return Queue(new (std::nothrow) CCmd_DelFilter(this));
}

template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::AddEffect(uint32_t type, int32_t id, const uint8_t* data,
                                                   uint32_t length, uint8_t level,
                                                   const CorvaneColor& colour) {
    // This range check is what keeps m_effects[type] within bounds later, as neither the command
    // nor ClearEffect checks again. Empty data is refused because null with length 0 is the node's
    // own way of switching an effect off.
    if (type >= kEffectTypes || data == nullptr || length == 0) return CORVANE_E_INVALIDARG;
    std::unique_ptr<uint8_t[]> copy = CopyOf(data, length);
    if (!copy) return CORVANE_E_OUTOFMEMORY;
    return Queue(new (std::nothrow) CCmd_AddEffect(this, type, id, std::move(copy), length, level, colour));
}

template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::SetEffect(uint32_t type, uint8_t level, const CorvaneColor& colour) {
    // Only the range can be judged here. Whether the effect is on depends on commands still
    // waiting, so that test is left to Execute.
    if (type >= kEffectTypes) return CORVANE_E_INVALIDARG;
    return Queue(new (std::nothrow) CCmd_SetEffect(this, type, level, colour));
}

template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::DelEffect(uint32_t type) {
    if (type >= kEffectTypes) return CORVANE_E_INVALIDARG;
    return Queue(new (std::nothrow) CCmd_DelEffect(this, type));
}

// Data switches the filter on; null with length 0 switches off the one with this type and id,
// which is how ClearFilter uses it.
template <class Node, class Process>
bool CVideoFilterNode<Node, Process>::SwitchFilter(uint32_t type, int32_t id, const void* data,
                                                   uint32_t length) {
    return FilterOps<Process>::Filter(*this, type, id, data, length);
}

// The same convention as SwitchFilter: data for on, null with length 0 for off.
template <class Node, class Process>
bool CVideoFilterNode<Node, Process>::SwitchEffect(uint32_t type, int32_t id, const void* data,
                                                   uint32_t length) {
    return FilterOps<Process>::Effect(*this, type, id, data, length);
}

template <class Node, class Process>
bool CVideoFilterNode<Node, Process>::SetEffectValues(uint32_t type, int32_t id, uint8_t level,
                                                      const CorvaneColor& colour) {
    // The bytes are laid out red, green, blue, whatever the order of the fields in CorvaneColor.
    const uint8_t rgb[3] = {colour.red, colour.green, colour.blue};
    return FilterOps<Process>::Values(*this, type, id, level, rgb);
}

template <class Node, class Process>
bool CVideoFilterNode<Node, Process>::ClearFilter() {
    // Without an active filter the base is not called at all. When switching off fails, the mark
    // stays, so a later command tries again with the same type and id.
    if (m_bFilterActive && !SwitchFilter(m_filterType, m_filterId, nullptr, 0)) return false;
    m_bFilterActive = false;
    return true;
}

template <class Node, class Process>
bool CVideoFilterNode<Node, Process>::ClearEffect(uint32_t type) {
    // `type` must be below kEffectTypes; the public methods see to that. Only the active mark is
    // dropped, and the old id and values mean nothing until the next AddEffect overwrites them.
    EffectSlot& slot = m_effects[type];
    if (slot.active && !SwitchEffect(type, slot.id, nullptr, 0)) return false;
    slot.active = false;
    return true;
}

template <class Node, class Process>
int32_t CVideoFilterNode<Node, Process>::Deliver(IContainer* frame) {
    // Checked before the queue is touched, so a rejected frame leaves the waiting commands for the
    // next valid one.
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    CCmdList<ICmd> due;
    {
        CAutoLock hold(&m_cmdLock);
        // The whole queue moves to a local list under the lock and is worked off after the lock is
        // gone. A setter on another thread therefore waits for the hand-over at most, not for the
        // filter library.
        due.TakeAll(m_cmds);
    }
    due.ReleaseAll();
    // Read after the queue has been worked off, so a filter switched on by a waiting command
    // already applies to this frame. With nothing on, the frame skips filtering and the copy that
    // comes with it.
    const bool active = m_bFilterActive || m_effects[0].active || m_effects[1].active || m_effects[2].active;
    const CTvnPtr<IContainer> processed = active ? FilterFrame(frame) : CTvnPtr<IContainer>();
    // When filtering was skipped or failed, the unfiltered frame goes on, so the stream does not
    // lose a picture. The result of the delivery downstream is not passed back.
    CVideoOutput::Deliver(processed ? processed.get() : frame);
    return CORVANE_OK;
}

// Filters the valid rectangle into a new I420 buffer and wraps it in a copy of the frame's items.
// The input frame is not changed; null on any failure makes Deliver fall back to it.
template <class Node, class Process>
CTvnPtr<IContainer> CVideoFilterNode<Node, Process>::FilterFrame(IContainer* frame) {
    const uint32_t format = GetVideoFrameFormat(frame);
    const uint32_t rotation = GetVideoFrameRotation(frame);
    if (!IsValidRotation(rotation) || format == VideoPixelFormat_RGBA32 || format == VideoPixelFormat_I420A ||
        !IsReadableVideoFrame(frame))
        return {};
    // Only a whole record is read; anything else counts as none.
    FaceRecord record;
    const bool hasFace = ReadFaceRecord(frame, &record);
    using Face = typename FilterOps<Process>::Face;
    // A missing record is no error: filtering goes ahead with a null face. Otherwise the pointer
    // refers to the local `record`, which lasts until this method returns.
    const Face* face = hasFace ? static_cast<const Face*>(&record) : nullptr;

    // Made when the first frame is filtered, so a node with nothing switched on never sets one up.
    // If that fails, the pointer stays empty and the next filtered frame tries again.
    if (!m_allocator) {
        IMemoryBufferAllocator* made = nullptr;
        if (CreateRecyclableMemoryBufferAllocator(kPictureAlignment, m_allocatorName, &made) != CORVANE_OK ||
            made == nullptr)
            return {};
        m_allocator = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    const TvnRect r = GetVideoFrameValidRect(frame);
    const TvnSize size{static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height)};
    uint8_t* out = nullptr;
    // I420 needs a full luma plane and two quarter-size chroma planes: 640 by 360 gives 230400 * 3
    // / 2 = 345600 bytes. Widening the first factor makes the whole product 64-bit, so large sizes
    // do not wrap.
    const CTvnPtr<IMemoryBuffer> buffer =
        AllocateBufferOfLength(m_allocator.get(), uint64_t{size.width} * size.height * 3 / 2, &out);
    if (out == nullptr) return {};
    const PictureSourceAt source =
        LocatePictureSource(GetVideoFrameData(frame), format, GetVideoFrameSize(frame), r);
    // The cast to the processing base lets the template work on that class rather than on the
    // node. The planes are packed with the rectangle's own width and height, without the borders
    // of the source picture.
    if (!FilterByFormat(static_cast<Process&>(*this), face, static_cast<int>(rotation), format, source, size,
                        I420PlanesAt(out, size.width, size.height)))
        return {};

    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return {};
    CTvnPtr<IContainer> output(made);
    // The copied items bring along what the filter does not touch. They also describe the source
    // picture, so buffer, format and size must be set after the copy, or they would be overwritten
    // by the old ones.
    if (frame->CopyAllItems(made) != CORVANE_OK) return {};
    SetVideoFrameBuffer(made, buffer.get());
    SetVideoFrameFormat(made, VideoPixelFormat_I420);
    SetVideoFrameSize(made, size.width, size.height);
    // The new picture is the valid rectangle and nothing more, so the copied one no longer fits.
    // With a rectangle of 640 by 360 at y = 60 in a 640 by 480 frame, keeping it would point to
    // rows 60 to 419 of a picture that has 360.
    made->DeleteItem(VFKEY_VALID_RECT);
    made->Lock();
    return output;
}

// The member definitions are in this .cpp, so other sources can link only to the pairs
// instantiated here. A third processing base needs its own FilterOps and a line of its own.
template class CVideoFilterNode<CVideoFilter, CVideoProcess>;
template class CVideoFilterNode<CVideoFilter_EZU, CEzuProcess_Filter>;

int32_t CVideoFilter::Create(IVideoFilter** out) {
    // No set-up step is needed, as a node starts with nothing switched on and makes its allocator
    // when it first filters.
    return CreateTvnInterface<CVideoFilter>(IID_IVideoFilter, out, TvnNoInit{});
}

int32_t CVideoFilter_EZU::Create(IVideoFilter** out) {
    return CreateTvnInterface<CVideoFilter_EZU>(IID_IVideoFilter, out, TvnNoInit{});
}

}  // namespace Corvane
