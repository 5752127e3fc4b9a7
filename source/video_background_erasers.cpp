/*
 * Turns camera frames into I420A frames whose alpha plane is the person's mask, and lets an agent
 * swap the algorithm that does it. Deliver validates a frame, lets BeforeErase prepare the
 * algorithm and passes the frame to EraseFrame, which takes a buffer from the node's own pool,
 * runs the member its table names for the format and wraps the result in a new frame. An empty
 * pointer from EraseFrame means that the input itself goes downstream. The concrete erasers differ
 * in the table, the padding and the preparation they give the shared template. The agent finishes
 * a replacement eraser before it takes its chain down.
 */
#include "source/video_background_erasers.h"

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/memory_block.h"
#include "source/recyclable_memory_buffer.h"

namespace Corvane {

namespace {

constexpr uint32_t kPictureAlignment = 64;

using ExtractionFamily = PictureFamily<CVideoProcess, uint8_t*, uint8_t*, uint8_t*, const uint8_t*, int32_t,
                                       int32_t, const TvnSize&>;
using ModuleFamily =
    PictureFamily<CEzuProcess_BGR, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t, const TvnSize&>;

// Nodes keep a reference to their table, so the tables live at namespace scope and outlast every
// node. YV12 and the bottom-up formats have no entry: LocatePictureSource already describes them
// as swapped planes and as a negative stride.
constexpr ExtractionFamily kErase{.i420 = &CVideoProcess::EraseBackground_I420,
                                  .yuy2 = &CVideoProcess::EraseBackground_Yuy2,
                                  .uyvy = &CVideoProcess::EraseBackground_Uyvy,
                                  .bgr24 = &CVideoProcess::EraseBackground_Bgr24,
                                  .rgb24 = &CVideoProcess::EraseBackground_Rgb24,
                                  .bgra32 = &CVideoProcess::EraseBackground_Bgra32,
                                  .nv12 = &CVideoProcess::EraseBackground_Nv12,
                                  .nv21 = &CVideoProcess::EraseBackground_Nv21};
constexpr ExtractionFamily kErase2{.i420 = &CVideoProcess::EraseBackground2_I420,
                                   .yuy2 = &CVideoProcess::EraseBackground2_Yuy2,
                                   .uyvy = &CVideoProcess::EraseBackground2_Uyvy,
                                   .bgr24 = &CVideoProcess::EraseBackground2_Bgr24,
                                   .rgb24 = &CVideoProcess::EraseBackground2_Rgb24,
                                   .bgra32 = &CVideoProcess::EraseBackground2_Bgra32,
                                   .nv12 = &CVideoProcess::EraseBackground2_Nv12,
                                   .nv21 = &CVideoProcess::EraseBackground2_Nv21};
// The module's members take a writable source pointer where the extraction ones take a const one,
// hence a family type of its own; it must match the node's Family for the reference to bind.
constexpr ModuleFamily kModuleErase{.i420 = &CEzuProcess_BGR::ReplaceWithMaskPlane_I420,
                                    .yuy2 = &CEzuProcess_BGR::ReplaceWithMaskPlane_Yuy2,
                                    .uyvy = &CEzuProcess_BGR::ReplaceWithMaskPlane_Uyvy,
                                    .bgr24 = &CEzuProcess_BGR::ReplaceWithMaskPlane_Bgr24,
                                    .rgb24 = &CEzuProcess_BGR::ReplaceWithMaskPlane_Rgb24,
                                    .bgra32 = &CEzuProcess_BGR::ReplaceWithMaskPlane_Bgra32,
                                    .nv12 = &CEzuProcess_BGR::ReplaceWithMaskPlane_Nv12,
                                    .nv21 = &CEzuProcess_BGR::ReplaceWithMaskPlane_Nv21};

}  // namespace

// --- the erasers ----------------------------------------------------------------------------

template <class Process>
int32_t CVideoBackgroundEraserNode<Process>::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // The cast selects the base whose virtual table the caller will use; with several interface
    // bases the pointer differs from one to the next.
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The local pointer keeps the processed frame alive until the delivery returns. When BeforeErase
// answers false, EraseFrame is not run at all, so the algorithm never sees a frame it was not
// prepared for.
template <class Process>
int32_t CVideoBackgroundEraserNode<Process>::Deliver(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return CORVANE_E_INVALIDARG;
    const CTvnPtr<IContainer> erased = BeforeErase(frame) ? EraseFrame(frame) : CTvnPtr<IContainer>();
    CVideoOutput::Deliver(erased ? erased.get() : frame);
    return CORVANE_OK;
}

// Returns an empty pointer at the first step that fails; the input is not changed, so Deliver can
// still forward it.
template <class Process>
CTvnPtr<IContainer> CVideoBackgroundEraserNode<Process>::EraseFrame(IContainer* frame) {
    const uint32_t format = GetVideoFrameFormat(frame);
    const uint32_t rotation = GetVideoFrameRotation(frame);
    // The check in Deliver does not compare a 24-bit picture's length with its padded rows;
    // IsReadableVideoFrame does, before the algorithm reads them.
    if (!IsValidRotation(rotation) || !IsReadableVideoFrame(frame)) return {};
    const TvnRect r = GetVideoFrameValidRect(frame);
    // The algorithms take even sizes: an odd last column and row are left out.
    const TvnSize input{static_cast<uint32_t>(r.width) & ~1u, static_cast<uint32_t>(r.height) & ~1u};
    // A 101x51 rectangle gives an input of 100x50 and, aligned, an output of 128x64; unaligned,
    // the output stays 100x50.
    const TvnSize output = m_bAligned ? TvnSize{static_cast<uint32_t>(AlignUp(input.width, 32)),
                                                static_cast<uint32_t>(AlignUp(input.height, 16))}
                                      : input;
    // A rectangle one pixel wide or high is rounded down to nothing.
    if (input.width == 0 || input.height == 0) return {};

    // The pool is made with the first frame that gets this far. If that fails, m_allocator stays
    // empty and the next frame tries again.
    if (!m_allocator) {
        IMemoryBufferAllocator* made = nullptr;
        if (CreateRecyclableMemoryBufferAllocator(kPictureAlignment, m_allocatorName, &made) != CORVANE_OK ||
            made == nullptr)
            return {};
        m_allocator = CTvnPtr<IMemoryBufferAllocator>(made);
    }
    // I420 takes one and a half times the luma size and the alpha plane one more, together five
    // halves. For 640x368 the luma is 235520 bytes, the alpha plane starts at 353280 and the
    // buffer holds 588800. The 64-bit product keeps large sizes from wrapping.
    const uint64_t lumaBytes = uint64_t{output.width} * output.height;
    uint8_t* out = nullptr;
    const CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(m_allocator.get(), lumaBytes * 5 / 2, &out);
    if (out == nullptr) return {};
    const I420PlanesAt planes(out, output.width, output.height);
    uint8_t* const alpha = out + lumaBytes * 3 / 2;
    const PictureSourceAt source =
        LocatePictureSource(GetVideoFrameData(frame), format, GetVideoFrameSize(frame), r);
    if (!RunForFormat(static_cast<Process&>(*this), m_family, format, static_cast<int>(rotation), source,
                      input, planes.y, planes.u, planes.v, alpha, planes.lumaStride, planes.chromaStride,
                      output))
        return {};
    // The frame's size is the padded output but its valid rectangle is the input size, so that
    // later nodes leave the padding out.
    return MakeProcessedFrame(frame, buffer.get(), VideoPixelFormat_I420A,
                              ProcessedFormatFlag(format, GetVideoFrameFormatFlag(frame)), output, input);
}

// The member bodies are in this source file, so each Process a node is built on needs its
// instantiation here; without it the linker finds no definitions.
template class CVideoBackgroundEraserNode<CVideoProcess>;
template class CVideoBackgroundEraserNode<CEzuProcess_BGR>;

CVideoBackgroundEraser::CVideoBackgroundEraser()
    : CVideoBackgroundEraserNode("CVideoBackgroundEraser::m_pAllocator", kErase, true) {}

int32_t CVideoBackgroundEraser::Create(const BackdropColour* backdrop, ITvnUnknown** out) {
    return CreateTvnInterface<CVideoBackgroundEraser>(
        IID_ITvnUnknown, out, [backdrop](CVideoBackgroundEraser& node) { return node.Init(backdrop); });
}

// The colour is copied, so the caller's structure need not outlive the call. Null is accepted and
// means that the colour is learned from a frame.
bool CVideoBackgroundEraser::Init(const BackdropColour* backdrop) {
    m_backdrop.Set(backdrop);
    return true;
}

CVideoBackgroundEraser2::CVideoBackgroundEraser2()
    : CVideoBackgroundEraserNode("CVideoBackgroundEraser2::m_pAllocator", kErase2, true) {}

int32_t CVideoBackgroundEraser2::Create(ITvnUnknown** out) {
    return CreateTvnInterface<CVideoBackgroundEraser2>(IID_ITvnUnknown, out, TvnNoInit{});
}

// Unlike the library's erasers this one passes false for alignment: its output has exactly the
// rectangle's even size.
CVideoBackgroundEraser2_EZU::CVideoBackgroundEraser2_EZU()
    : CVideoBackgroundEraserNode("CVideoBackgroundEraser2_EZU::m_pAllocator", kModuleErase, false) {}

int32_t CVideoBackgroundEraser2_EZU::Create(uint32_t mode, ITvnUnknown** out) {
    return CreateTvnInterface<CVideoBackgroundEraser2_EZU>(
        IID_ITvnUnknown, out, [mode](CVideoBackgroundEraser2_EZU& node) { return node.Init(mode); });
}

// --- the agent ------------------------------------------------------------------------------

int32_t CVideoBackgroundEraserAgent::Create(const EraserAgentConfig* config, IVideoBackgroundEraser** out) {
    // Checked here because the lambda below dereferences the pointer.
    if (config == nullptr) return CORVANE_E_INVALIDARG;
    return CreateTvnInterface<CVideoBackgroundEraserAgent>(
        IID_IVideoBackgroundEraser, out,
        [config](CVideoBackgroundEraserAgent& agent) { return agent.Init(*config); });
}

int32_t CVideoBackgroundEraserAgent::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IVideoBackgroundEraser))
        return CopyOut(static_cast<IVideoBackgroundEraser*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoInputGuard)) return CopyOut(static_cast<IVideoInputGuard*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// The new eraser is complete before the chain is touched, so a refused type or mode leaves the
// current one running. An unknown type keeps the initial CORVANE_E_FAIL and ends the same way.
bool CVideoBackgroundEraserAgent::Init(const EraserAgentConfig& config) {
    ITvnUnknown* made = nullptr;
    int32_t result = CORVANE_E_FAIL;
    switch (config.type) {
        case EraserAgent_BackgroundExtraction:
            // For this type the integer carries a pointer; 0 becomes null, which asks the eraser
            // to learn the backdrop.
            result = CVideoBackgroundEraser::Create(reinterpret_cast<const BackdropColour*>(config.parameter),
                                                    &made);
            break;
        case EraserAgent_EffectsModule:
            // A mode beyond 32 bits is no mode: it must not wrap to a valid one.
            if (config.parameter <= UINT32_MAX)
                result = CVideoBackgroundEraser2_EZU::Create(static_cast<uint32_t>(config.parameter), &made);
            break;
        default:
            break;
    }
    // Takes over the reference Create handed out, so that each return below gives it back.
    const CTvnPtr<ITvnUnknown> eraser(made);
    if (result != CORVANE_OK || !eraser) return false;
    m_chain.Teardown();
    // The same object is passed twice, as a chain of one node both begins and ends with it.
    return m_chain.Setup(eraser.get(), eraser.get());
}

int32_t CVideoBackgroundEraserAgent::Configure(const EraserAgentConfig* config) {
    if (config == nullptr) return CORVANE_E_INVALIDARG;
    return Init(*config) ? CORVANE_OK : CORVANE_E_FAIL;
}

// The caller gets CORVANE_OK whatever the eraser answered, since the chain's outcome is not passed
// back.
int32_t CVideoBackgroundEraserAgent::Deliver(IContainer* frame) {
    m_chain.DeliverToChain(frame);
    return CORVANE_OK;
}

}  // namespace Corvane
