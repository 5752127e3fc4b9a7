// Repeaters turn an irregular stream of frames into a paced one for consumers that want a
// steady frame rate (an encoder, a recorder). A repeater keeps the newest frame and, from a
// thread of its own, sends a copy of it downstream every 1000 / rate ms with a fresh
// timestamp, repeating the last one while nothing new comes; a burst of input collapses to
// its newest frame. At rate 0 a repeater is a plain hand-over to its own thread: every frame
// that is still the newest when the thread takes it goes out once, and nothing is repeated.
//
// A video repeater tells its consumer what it dropped: a frame that replaced a fresh one
// goes out without the repeat mark, and one that replaced a frame marking a region jump
// carries that mark. A screen-share repeater copies each frame's borrowed pixels before it
// keeps it, compensates its interval for the time a delivery took, and strips the changed
// rectangles from repeats (a frame without them reads as unchanged). Cursor frames pass
// straight through on the caller's thread.
#pragma once

#include <cstdint>

#include "source/as_frame_helper.h"
#include "source/clock.h"
#include "source/container.h"
#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/pins.h"

namespace Corvane {

class IVideoRepeater : public ITvnUnknown {
public:
    virtual int32_t SetFrameRate(uint32_t framesPerSecond) = 0;  // CORVANE_OK

protected:
    ~IVideoRepeater() = default;
};

class IASRepeater : public ITvnUnknown {
public:
    virtual int32_t SetFrameRate(uint32_t framesPerSecond) = 0;  // CORVANE_OK

protected:
    ~IASRepeater() = default;
};

// What both repeaters share: the clock, the rate, the pacing thread, the lock with its
// condition variable, the stop flag and the pending frame.
class CRepeaterCore {
protected:
    CRepeaterCore() = default;
    ~CRepeaterCore() = default;

    // Takes the framework clock, clears the pending frame and the stop flag and starts
    // routine(self); false without a clock or a thread.
    bool StartCore(CThread::Routine routine, void* self, const char* name);
    // Stop flag set and the thread woken under the lock, joined outside it; the clock and
    // the pending frame go.
    void StopCore();
    // Stores a new rate and wakes the thread; CORVANE_OK.
    int32_t SetRate(uint32_t framesPerSecond);
    // The next tick, with the lock held: the rate seen before waiting, and whether to go on
    // (false: stopping). `changed` is set when the rate changed during the wait. At rate 0
    // the wait lasts until a frame comes (a wake without one, or a wake lost while the
    // thread was delivering, must neither repeat the held frame nor strand a pending one);
    // otherwise `milliseconds` once.
    bool WaitTick(uint32_t rateSeen, uint32_t milliseconds, bool* changed);
    // Wakes the thread for a new frame when no pace is set; with the lock held.
    void WakeForFrame() {
        if (m_rate == 0) m_wake.Wake();
    }

    CTvnPtr<IClock> m_clock;
    uint32_t m_rate = 0;
    CThread m_thread;
    CCriticalSection m_stateLock{0};
    CConditionVariable m_wake;
    uint8_t m_stop = 0;
    CTvnPtr<IContainer> m_pending;
};

class CVideoRepeater final : public CTvnUnknown,
                             public IVideoRepeater,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             public CVideoInputGuard,
                             public CVideoOutput,
                             private CRepeaterCore {
public:
    CVideoRepeater() = default;

    TVN_DECLARE_UNKNOWN
    // Takes the framework clock and starts the thread; false without a clock or a thread.
    bool StartRepeater();
    void StopRepeater();

    int32_t SetFrameRate(uint32_t framesPerSecond) override;
    // CORVANE_E_INVALIDARG for null; otherwise the frame becomes the pending one.
    int32_t Deliver(IContainer* frame) override;

    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }
    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

private:
    ~CVideoRepeater() override;
    static void RepeatLoop(void* self);
    void SendCopy(IContainer* held, uint32_t rate, bool fresh, bool contentLost, bool jump);

    uint8_t m_jumpPending = 0;
    uint8_t m_contentLost = 0;
};

class CASRepeater final : public CTvnUnknown,
                          public IASRepeater,
                          public IASInput,
                          public IASInputGuard,
                          public IASOutput,
                          public CASInputGuard,
                          public CASOutput,
                          private CRepeaterCore {
public:
    CASRepeater();

    TVN_DECLARE_UNKNOWN
    bool StartRepeater();
    void StopRepeater();

    int32_t SetFrameRate(uint32_t framesPerSecond) override;
    // A copy with the cursor's timestamp renewed, delivered at once on the caller's thread.
    int32_t DeliverCursor(IContainer* cursorFrame) override;
    // CORVANE_E_FAIL when the frame cannot be copied; the previous one keeps repeating.
    int32_t Deliver(IContainer* frame) override;

    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }
    int32_t Connect(IASInput* sink) override { return CASOutput::Connect(sink); }
    int32_t Disconnect() override { return CASOutput::Disconnect(); }
    int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

private:
    ~CASRepeater() override;
    static void RepeatLoop(void* self);
    void SendCopy(IContainer* held, bool fresh);

    CAsFrameHelper m_asFrameHelper;
};

// A running repeater with one reference: CORVANE_E_INVALIDARG for a null out,
// CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL without a framework clock or a thread.
int32_t CreateVideoRepeater(IVideoRepeater** out);
int32_t CreateASRepeater(IASRepeater** out);

}  // namespace Corvane
