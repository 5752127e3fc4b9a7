// The two nodes that turn every frame into a new upright I420 frame. The reshaper fits the
// picture into a frame whose size lies between a maximum and a minimum and has their aspect,
// scaling it and putting black bars where the aspects differ; the effector draws overlay
// pictures with alpha over it, each stretched into a rectangle given as fractions of the
// frame's valid rectangle, in ascending order of their ids.
//
// Both take I420, YV12 and BGR24 in either row order (other formats, and frames whose memory
// does not hold their picture, are refused with CORVANE_E_INVALIDARG); 24-bit pictures are
// converted to limited-range I420 and turned pictures are turned upright first. Each keeps
// the last frame it delivered: a frame marked re-sent re-delivers a copy of it with the new
// timestamp. A frame that needs no work (no limits, a matching aspect, no effects) goes out
// as it came. When a step fails the frame is withheld (CORVANE_E_FAIL).
//
// One lock per node guards its settings and the kept frame; a frame is processed and
// delivered under it, so a setting never changes in the middle of a frame.
#pragma once

#include <cstdint>
#include <map>

#include "source/frame_attributes.h"
#include "source/locks.h"
#include "source/memory_block.h"
#include "source/memory_buffer.h"
#include "source/mixer_drawing.h"
#include "source/pins.h"
#include "source/video_process.h"

namespace Corvane {

class IVideoReshaper : public ITvnUnknown {
public:
    // Maximum width rounded down to a multiple of 16, maximum height down to even, minimum
    // width up to a multiple of 16, minimum height up to even; 0 for none. A change drops
    // the kept frame. CORVANE_OK.
    virtual int32_t SetSizeLimits(uint32_t maxWidth, uint32_t maxHeight, uint32_t minWidth,
                                  uint32_t minHeight) = 0;

protected:
    ~IVideoReshaper() = default;
};

// An overlay picture and where it goes. `picture` (the caller's, kept alive and unchanged
// while the effect is set) is width x height x 5 / 2 bytes in the layout the blend reads: a
// full-size plane the blend takes as alpha, a full-size luma plane, then the U and V planes,
// the full-size rows width bytes apart and the chroma rows width / 2. The edges are fractions
// of the valid rectangle's width and height.
struct VideoEffect {
    const uint8_t* picture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

class IVideoEffector : public ITvnUnknown {
public:
    // Sets or replaces the effect of `id` and drops the kept frame; CORVANE_E_INVALIDARG for
    // a null record or picture or a width or height that is 0 or odd.
    virtual int32_t SetVideoEffect(uint32_t id, const VideoEffect* effect) = 0;
    // Drops the effect if it is there, then the kept frame; CORVANE_OK either way.
    virtual int32_t RemoveVideoEffect(uint32_t id) = 0;
    // CORVANE_OK with the effect copied out; 1 for an id that is not set (out untouched);
    // CORVANE_E_INVALIDARG for a null out.
    virtual int32_t GetVideoEffect(uint32_t id, VideoEffect* out) = 0;

protected:
    ~IVideoEffector() = default;
};

// What the two nodes share: the frame allocator, the kept frame and the lock, the checks and
// re-sending of the front end, and the upright I420 picture it makes of a frame.
class CVideoFrameShaper : public CTvnUnknown,
                          public IVideoInput,
                          public IVideoInputGuard,
                          public IVideoOutput,
                          public CVideoInputGuard,
                          public CVideoOutput,
                          public CVideoProcess {
public:
    // Takes the allocator when its alignment is a non-zero multiple of 16 (the scalers'
    // rows need it); false otherwise, or for null.
    bool Init(IMemoryBufferAllocator* allocator);

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // The front end, then Shape under the lock.
    int32_t Deliver(IContainer* frame) override;

    // A frame's picture as the nodes work on it: I420 planes (U before V) of the picture's
    // size, its valid rectangle and its format flag.
    struct Picture : I420View {
        TvnRect rect;
        uint32_t flag = 0;
    };

protected:
    ~CVideoFrameShaper() override;

    // The node's work on a validated frame that is not re-sent, under the lock with the kept
    // frame already dropped: CORVANE_OK after delivering, CORVANE_E_FAIL when nothing went.
    virtual int32_t Shape(IContainer* frame) = 0;

    // Guard hooks: both drop the kept frame; a stop also frees the scratch blocks.
    int32_t OnStart() override;
    int32_t OnStop() override;

    // The frame's picture as I420: I420 and YV12 in place, 24-bit pictures converted into
    // scratch A (at a size padded to multiples of 16), flag 0.
    bool ConvertPicture(IContainer* frame, Picture* out);
    // A turned picture turned upright into `dst` (planes of the turned size, padded to 16,
    // strides its width and half of it); the picture and its rectangle become the turned
    // ones. The picture goes through scratch A first when it needs padding.
    bool TurnPicture(uint32_t rotation, Picture* picture, uint8_t* dst);
    // The size TurnPicture gives: the padded size, swapped for a quarter turn.
    static TvnSize TurnedSize(uint32_t rotation, const Picture& picture);
    // Delivers the frame and keeps it.
    void DeliverAndKeep(IContainer* frame);
    // The same for a new locked I420 frame of the buffer, with the input's timestamp and the
    // valid rectangle when one is given; CORVANE_OK, or CORVANE_E_FAIL when it cannot be made.
    int32_t DeliverNewFrame(IContainer* input, IMemoryBuffer* buffer, uint32_t flag, TvnSize size,
                            const TvnRect* rect);
    // A new buffer of `bytes` from the allocator, with its data; null when refused.
    CTvnPtr<IMemoryBuffer> AllocOutput(uint64_t bytes, uint8_t** data);

    CTvnPtr<IMemoryBufferAllocator> m_allocator;
    CHeapMem m_scratchA{16};
    CHeapMem m_scratchB{16};
    CCriticalSection m_lock{0};
    CTvnPtr<IContainer> m_cached;
};

class CVideoReshaper : public CVideoFrameShaper, public IVideoReshaper {
public:
    CVideoReshaper() = default;

    // A node on the global context's frame allocator, handing out IVideoReshaper;
    // CORVANE_E_FAIL when the allocator is missing or its alignment is not a multiple of 16.
    static int32_t Create(IVideoReshaper** out);

    TVN_DECLARE_UNKNOWN
    int32_t SetSizeLimits(uint32_t maxWidth, uint32_t maxHeight, uint32_t minWidth,
                          uint32_t minHeight) override;

    // The output size the limits ask of a picture whose (upright) valid rectangle is
    // `rect`; the rectangle's own size when it needs no reshaping (*reshape false).
    TvnSize TargetSize(TvnSize rect, bool* reshape) const;

protected:
    ~CVideoReshaper() override = default;

private:
    int32_t Shape(IContainer* frame) override;

    uint32_t m_maxWidth = 0;
    uint32_t m_maxHeight = 0;
    uint32_t m_minWidth = 0;
    uint32_t m_minHeight = 0;
};

class CVideoEffector : public CVideoFrameShaper, public IVideoEffector {
public:
    CVideoEffector() = default;

    static int32_t Create(IVideoEffector** out);

    TVN_DECLARE_UNKNOWN
    int32_t SetVideoEffect(uint32_t id, const VideoEffect* effect) override;
    int32_t RemoveVideoEffect(uint32_t id) override;
    int32_t GetVideoEffect(uint32_t id, VideoEffect* out) override;

protected:
    ~CVideoEffector() override;

private:
    int32_t Shape(IContainer* frame) override;

    std::map<uint32_t, VideoEffect> m_effects;
};

}  // namespace Corvane
