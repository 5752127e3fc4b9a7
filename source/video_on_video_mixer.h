// Draws further video streams into a main stream (picture in picture). The main stream comes
// in on the mixer's own input and drives the output: every main frame goes on with the
// latest frame of each visible port drawn into a box given as fractions of the main
// picture's valid rectangle. 4:2:0 and other YUV or RGB ports are letterboxed into their box
// in black; 32-bit BGRA ports are blended into it by their alpha, stretched. No thread:
// frames go out on the thread that delivers the main frame.
//
// The main frame's own pixels are never written: the composition goes to a new buffer. Ports
// may receive frames on any thread meanwhile; a port whose box is empty or inverted is not
// drawn. Lock order: the composition (with the port stack), then a port.
#pragma once

#include <cstdint>

#include "source/mixer_drawing.h"
#include "source/mixer_ports.h"

namespace Corvane {

// Where a port is drawn, in fractions (0..1) of the main picture; drawn only when `visible`
// is 1.
struct PipPortLayout {
    int32_t visible = 0;
    float x0 = 0;
    float y0 = 0;
    float x1 = 0;
    float y1 = 0;
};

class IVideoOnVideoMixerInputPort : public IVideoInput {
public:
    // Each value within 0..1, else CORVANE_E_INVALIDARG; x1 < x0 is taken (and not drawn).
    virtual int32_t SetLayout(const PipPortLayout* layout) = 0;
    virtual int32_t GetLayout(PipPortLayout* out) = 0;
    virtual int32_t ClearFrame() = 0;
    // 0 to the top of the stack, 1 to the bottom, else CORVANE_E_INVALIDARG.
    virtual int32_t SetZOrder(uint32_t order) = 0;

protected:
    ~IVideoOnVideoMixerInputPort() = default;
};

class IVideoOnVideoMixer : public ITvnUnknown {
public:
    // A new port on top of the stack, with one reference.
    virtual int32_t CreateInputPort(IVideoOnVideoMixerInputPort** out) = 0;

protected:
    ~IVideoOnVideoMixer() = default;
};

class CVideoOnVideoMixer;
struct VideoOnVideoMixerPortTraits {
    using Interface = IVideoOnVideoMixerInputPort;
    using Layout = PipPortLayout;
    using Mixer = CVideoOnVideoMixer;
    static constexpr const TVNGUID& kInterfaceId = IID_IVideoOnVideoMixerInputPort;
    static bool AcceptsFrame(IContainer* frame);  // any memory frame
    static bool IsValidLayout(const PipPortLayout& layout);
};
using CVideoOnVideoMixerInputPort = CMixerInputPort<VideoOnVideoMixerPortTraits>;

class CVideoOnVideoMixer final : public CTvnUnknown,
                                 public IVideoOnVideoMixer,
                                 public IVideoInput,
                                 public IVideoInputGuard,
                                 public IVideoOutput,
                                 public CVideoInputGuard,
                                 public CVideoOutput,
                                 public CVideoProcess,
                                 public CVideoHelper {
public:
    CVideoOnVideoMixer() : CVideoHelper(this) {}

    // Answers IVideoOnVideoMixer, IVideoInput, IVideoInputGuard and IVideoOutput.
    TVN_DECLARE_UNKNOWN
    // False for a null allocator or one whose alignment is not a multiple of 16.
    bool Init(IMemoryBufferAllocator* allocator);

    int32_t CreateInputPort(IVideoOnVideoMixerInputPort** out) override;
    // A main frame: delivered composed, unchanged (no ports), or not at all (a failed
    // composition). Always CORVANE_OK.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

    // From the ports, after they left their own lock.
    void OnPortChanged();
    void OnPortFrame(CVideoOnVideoMixerInputPort*) { OnPortChanged(); }
    void RemovePort(CVideoOnVideoMixerInputPort* port);
    void MovePort(CVideoOnVideoMixerInputPort* port, bool top);

private:
    ~CVideoOnVideoMixer() override = default;

    // The main frame with the ports drawn into it, as a new locked frame; the main frame
    // itself without ports; null when a step fails.
    CTvnPtr<IContainer> Compose(IContainer* main);
    bool DrawPort(const I420Canvas& canvas, const TvnRect& mainValid, uint32_t mainFlag, IContainer* frame,
                  const PipPortLayout& layout);
    bool BlendBgraPort(const I420Canvas& canvas, uint32_t mainFlag, IContainer* frame, const TvnRect& box);

    CPortStack<CVideoOnVideoMixerInputPort> m_ports;  // its lock is the composition's
    CCriticalSection m_dirtyLock{0};
    bool m_dirty = true;
    CMixerWorkBlocks m_work;          // under the composition lock
    CTvnPtr<IContainer> m_lastOutput;  // under the composition lock
};

// An initialised mixer with one reference: CORVANE_E_INVALIDARG for a null out,
// CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init fails.
int32_t CreateVideoOnVideoMixer(IMemoryBufferAllocator* allocator, IVideoOnVideoMixer** out);

}  // namespace Corvane
