// Composes several video streams into one I420 picture: a background picture from the
// caller, input ports that each show their stream's latest frame in a box of the output,
// stacked in an order the caller controls, and keyed overlay pictures with alpha blended on
// top. A thread of its own delivers the composition, at a fixed frame rate or, event-driven,
// whenever the largest visible port brings a new frame (and at least every 80 ms); when
// nothing changed since the last composition it re-sends that one marked as repeated.
//
// The background and overlay pictures stay the caller's: they are read at every composition
// and must stay valid and unchanged while set. A port box reaching outside the background is
// drawn clipped. Every operation may be called from any thread; the thread's waits are
// one-shot timers of the shared time schedule.
#pragma once

#include <cstdint>
#include <map>

#include "source/clock.h"
#include "source/mixer_drawing.h"
#include "source/mixer_ports.h"
#include "source/os_helpers.h"
#include "source/time_schedule.h"

namespace Corvane {

// Where a port is drawn, in output pixels; drawn only when `visible` is 1.
struct MixerPortLayout {
    int32_t visible = 0;
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};

// An overlay: `picture` (the caller's) holds an alpha plane of width x height, the luma plane
// of the same size, then U and V of (width / 2) x (height / 2), as ConvertBgra32ToI420Alpha
// writes them; it is stretched over x0, y0 .. x1, y1 of the output.
struct MixerOverlayDesc {
    const uint8_t* picture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t x0 = 0;
    int32_t y0 = 0;
    int32_t x1 = 0;
    int32_t y1 = 0;
};

class IVideoMixerInputPort : public IVideoInput {
public:
    // x0, y0, x1, y1 at least 0 and the box not empty, else CORVANE_E_INVALIDARG; the box is
    // not compared with the background.
    virtual int32_t SetLayout(const MixerPortLayout* layout) = 0;
    virtual int32_t GetLayout(MixerPortLayout* out) = 0;
    virtual int32_t ClearFrame() = 0;
    // 0 to the top of the stack, 1 to the bottom, else CORVANE_E_INVALIDARG.
    virtual int32_t SetZOrder(uint32_t order) = 0;

protected:
    ~IVideoMixerInputPort() = default;
};

class IVideoMixer : public ITvnUnknown {
public:
    // Runs the mixing thread: CORVANE_OK (also when it runs), CORVANE_E_FAIL when it cannot.
    virtual int32_t Start() = 0;
    // Ends the thread and waits for it; CORVANE_OK.
    virtual int32_t Stop() = 0;
    // Sets or replaces the overlay of `key`. CORVANE_E_FAIL without a background;
    // CORVANE_E_INVALIDARG for a null or empty picture, odd sizes, or a rectangle that is
    // not inside the background, on even coordinates, with x0 <= x1 and y0 <= y1.
    virtual int32_t SetOverlay(int32_t key, const MixerOverlayDesc* desc) = 0;
    virtual int32_t RemoveOverlay(int32_t key) = 0;  // CORVANE_OK whether or not it was there
    // CORVANE_OK and a copy, CORVANE_FALSE when there is none, CORVANE_E_INVALIDARG for null.
    virtual int32_t GetOverlay(int32_t key, MixerOverlayDesc* out) = 0;
    // The first background, or one at least as wide and as high as the current one; a
    // smaller one: CORVANE_E_INVALIDARG.
    virtual int32_t SetBackground(const uint8_t* picture, uint32_t width, uint32_t height) = 0;
    virtual int32_t SetFrameRate(uint32_t framesPerSecond) = 0;
    // Output frames carry VFKEY_CONTENT_FLAG while set.
    virtual int32_t SetContentFlag(uint8_t value) = 0;
    virtual int32_t SetEventDriven(uint8_t value) = 0;
    // A new port on top of the stack, with one reference.
    virtual int32_t CreateInputPort(IVideoMixerInputPort** out) = 0;

protected:
    ~IVideoMixer() = default;
};

// Whether a new frame on the port at `index` (of layouts bottom first) should wake an
// event-driven mixer: the port is visible and no other visible port has a larger box
// ((x1 - x0) + (y1 - y0)) or an equal one lower in the stack.
bool LeadsEventDrivenMixing(const MixerPortLayout* bottomFirst, size_t count, size_t index);

class CVideoMixer;
struct VideoMixerPortTraits {
    using Interface = IVideoMixerInputPort;
    using Layout = MixerPortLayout;
    using Mixer = CVideoMixer;
    static constexpr const TVNGUID& kInterfaceId = IID_IVideoMixerInputPort;
    // Memory I420 or YV12 frames (YV12 ones make every composition fail while held).
    static bool AcceptsFrame(IContainer* frame);
    static bool IsValidLayout(const MixerPortLayout& layout);
};
using CVideoMixerInputPort = CMixerInputPort<VideoMixerPortTraits>;

class CVideoMixer final : public CTvnUnknown,
                          public IVideoMixer,
                          public IVideoOutput,
                          public CVideoOutput,
                          public CVideoProcess,
                          public CVideoHelper {
public:
    static constexpr uint32_t kEventDrivenPeriod = 80;  // ms

    CVideoMixer() : CVideoHelper(this) {}

    // Answers IVideoMixer and IVideoOutput.
    TVN_DECLARE_UNKNOWN
    // Keeps the services; false when one is missing or the allocator's alignment is not a
    // multiple of 16.
    bool Init(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule);

    int32_t Start() override;
    int32_t Stop() override;
    int32_t SetOverlay(int32_t key, const MixerOverlayDesc* desc) override;
    int32_t RemoveOverlay(int32_t key) override;
    int32_t GetOverlay(int32_t key, MixerOverlayDesc* out) override;
    int32_t SetBackground(const uint8_t* picture, uint32_t width, uint32_t height) override;
    int32_t SetFrameRate(uint32_t framesPerSecond) override;
    int32_t SetContentFlag(uint8_t value) override;
    int32_t SetEventDriven(uint8_t value) override;
    int32_t CreateInputPort(IVideoMixerInputPort** out) override;

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // One composition, as the thread makes it, into a new buffer of the background's size
    // (*size); null when it fails. Only while the thread is stopped.
    CTvnPtr<IMemoryBuffer> Compose(TvnSize* size);

    // From the ports, after they left their own lock.
    void OnPortChanged();
    void OnPortFrame(CVideoMixerInputPort* port);
    void RemovePort(CVideoMixerInputPort* port);
    void MovePort(CVideoMixerInputPort* port, bool top);

private:
    ~CVideoMixer() override;

    static void Run(void* self);
    void Loop();
    WaitForResult WaitForExitAndTimeout(uint32_t ms) { return Wait(ms, false); }
    WaitForResult WaitForExitAndTimeoutAndTrigger(uint32_t ms) { return Wait(ms, true); }
    WaitForResult Wait(uint32_t ms, bool orTrigger);
    bool DrawPort(const I420Canvas& canvas, IContainer* frame, const MixerPortLayout& layout);
    void DeliverComposition(IMemoryBuffer* buffer, const TvnSize& size, float rate, bool content);
    void DeliverRepeat(float rate, bool content);

    IClock* m_pClock = nullptr;            // one reference
    ITimeSchedule* m_pSchedule = nullptr;  // one reference

    CCriticalSection m_settingsLock{0};
    float m_rate = 30.0f;
    uint8_t m_contentFlag = 0;
    uint8_t m_eventDriven = 0;

    CCriticalSection m_backgroundLock{0};
    const uint8_t* m_background = nullptr;
    uint32_t m_backgroundWidth = 0;
    uint32_t m_backgroundHeight = 0;

    CCriticalSection m_overlayLock{0};
    std::map<int32_t, MixerOverlayDesc> m_overlays;

    CPortStack<CVideoMixerInputPort> m_ports;

    CCriticalSection m_controlLock{0};  // one Start or Stop at a time
    CCriticalSection m_threadLock{0};
    bool m_stop = false;
    bool m_trigger = false;
    CConditionVariable m_wake;
    CTimeScheduleSink m_timer{&m_threadLock, &m_wake};
    CThread m_thread;

    CCriticalSection m_dirtyLock{0};
    bool m_dirty = true;

    // The mixing thread's own.
    CMixerWorkBlocks m_work;
    CTvnPtr<IContainer> m_lastOutput;
};

// An initialised mixer with one reference: CORVANE_E_INVALIDARG for a null out,
// CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init fails.
int32_t CreateVideoMixer(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule,
                         IVideoMixer** out);

}  // namespace Corvane
