// The background erasers turn a camera picture into an I420 picture with an alpha plane
// (I420A) whose alpha plane is the person's mask: CVideoBackgroundEraser through background
// extraction (optionally with a known backdrop colour), CVideoBackgroundEraser2 through
// background replacement (which this library does not have: it always forwards), and
// CVideoBackgroundEraser2_EZU through the effects module. The I420 planes keep the camera
// picture.
//
// The agent is the node programs make: it holds one eraser, chosen by its configuration, and
// runs every frame through it in a chain of its own, so that a new configuration waits for a
// running frame and swaps the eraser between two frames.
//
// An eraser refuses a frame that fails validation (no picture in memory, a rotation it does
// not know, an odd rectangle on a 4:2:0 picture) with CORVANE_E_INVALIDARG; any other frame it
// cannot process (RGBA32, a 24-bit frame short of its padded rows, a failing allocation or
// algorithm) goes on as it came. The erasers have no lock: the
// agent's chain serialises their frames.
#pragma once

#include <cstdint>
#include <type_traits>

#include "source/ezu_process.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"
#include "source/video_background_helpers.h"
#include "source/video_inner_chain.h"
#include "source/video_process.h"

namespace Corvane {

// The eraser an agent makes.
enum EraserAgentType : uint32_t {
    EraserAgent_BackgroundExtraction = 0,  // parameter: a const BackdropColour* or 0 (learn it)
    EraserAgent_EffectsModule = 1,         // parameter: the module's mode, 0, 1 or 2
};

struct EraserAgentConfig {
    uint32_t type = EraserAgent_BackgroundExtraction;
    uintptr_t parameter = 0;
};

class IVideoBackgroundEraser : public ITvnUnknown {
public:
    // A new eraser for the configuration in place of the current one, once a running frame
    // has left it: CORVANE_OK; CORVANE_E_FAIL, the current eraser kept, for a type or mode it
    // does not know; CORVANE_E_INVALIDARG for null.
    virtual int32_t Configure(const EraserAgentConfig* config) = 0;

protected:
    ~IVideoBackgroundEraser() = default;
};

// What the three erasers share; `Process` is the algorithm they drive.
template <class Process>
class CVideoBackgroundEraserNode : public CTvnUnknown,
                                   public IVideoInput,
                                   public IVideoInputGuard,
                                   public IVideoOutput,
                                   public CVideoInputGuard,
                                   public CVideoOutput,
                                   public Process {
public:
    TVN_DECLARE_UNKNOWN
    // CORVANE_E_INVALIDARG, nothing delivered, for a frame that fails validation; else
    // CORVANE_OK, the erased frame or the input delivered.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

protected:
    // The per-format members that erase into the I420 planes and the mask plane.
    using Mask = std::conditional_t<std::is_same_v<Process, CEzuProcess_BGR>, uint8_t*, const uint8_t*>;
    using Family =
        PictureFamily<Process, uint8_t*, uint8_t*, uint8_t*, Mask, int32_t, int32_t, const TvnSize&>;

    // `aligned`: the output's width is rounded up to 32 and its height to 16 (the library's
    // erasers), else it is the rectangle's even size (the module's).
    CVideoBackgroundEraserNode(const char* allocatorName, const Family& family, bool aligned)
        : m_allocatorName(allocatorName), m_family(family), m_bAligned(aligned) {}
    ~CVideoBackgroundEraserNode() override = default;

    // What must be done before a frame is erased; false skips the erasing for this frame.
    virtual bool BeforeErase(IContainer*) { return true; }

private:
    CTvnPtr<IContainer> EraseFrame(IContainer* frame);

    const char* m_allocatorName;
    const Family& m_family;
    bool m_bAligned;
    CTvnPtr<IMemoryBufferAllocator> m_allocator;  // made on first use
};

// Through background extraction. The backdrop goes to the library before the first frame is
// erased (again after a failure, with the next frame): the colour given, or one learned from
// the frame.
class CVideoBackgroundEraser : public CVideoBackgroundEraserNode<CVideoProcess> {
public:
    CVideoBackgroundEraser();
    // A new eraser handing out ITvnUnknown; `backdrop` (copied; null: learn it) as for Init.
    static int32_t Create(const BackdropColour* backdrop, ITvnUnknown** out);
    // Always true.
    bool Init(const BackdropColour* backdrop);

protected:
    ~CVideoBackgroundEraser() override { Uninit(); }

private:
    bool BeforeErase(IContainer* frame) override { return m_backdrop.Apply(*this, frame); }

    CPendingBackdrop m_backdrop;
};

// Through background replacement.
class CVideoBackgroundEraser2 : public CVideoBackgroundEraserNode<CVideoProcess> {
public:
    CVideoBackgroundEraser2();
    static int32_t Create(ITvnUnknown** out);

protected:
    ~CVideoBackgroundEraser2() override { Uninit(); }
};

// Through the effects module, whose object opens with the first frame.
class CVideoBackgroundEraser2_EZU : public CVideoBackgroundEraserNode<CEzuProcess_BGR> {
public:
    CVideoBackgroundEraser2_EZU();
    // CORVANE_E_FAIL for a mode Init refuses.
    static int32_t Create(uint32_t mode, ITvnUnknown** out);
    // Keeps the mode the object opens with; false for one other than 0, 1 or 2.
    bool Init(uint32_t mode) { return SetMode(mode); }

protected:
    ~CVideoBackgroundEraser2_EZU() override { Close(); }
};

class CVideoBackgroundEraserAgent : public CTvnUnknown,
                                    public IVideoBackgroundEraser,
                                    public IVideoInput,
                                    public IVideoInputGuard,
                                    public IVideoOutput,
                                    public CVideoInputGuard,
                                    public CVideoOutput {
public:
    CVideoBackgroundEraserAgent() = default;

    // A new agent with the configuration's eraser, handing out IVideoBackgroundEraser;
    // CORVANE_E_INVALIDARG for a null configuration, CORVANE_E_FAIL when Init fails.
    static int32_t Create(const EraserAgentConfig* config, IVideoBackgroundEraser** out);

    TVN_DECLARE_UNKNOWN
    // Makes the configuration's eraser and puts it in the chain in place of the previous one;
    // false, the chain as it was, when the type or the mode is refused.
    bool Init(const EraserAgentConfig& config);
    int32_t Configure(const EraserAgentConfig* config) override;

    // Through the chain's eraser, out of the agent's output; CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

protected:
    ~CVideoBackgroundEraserAgent() override { m_chain.Teardown(); }

private:
    CVideoInnerChain m_chain{this};
};

}  // namespace Corvane
