// Deliver adaptors move frames from the producer's thread to a thread of their own, so that a
// slow consumer never stalls a producer (a decoder, a share receiver). An adaptor holds at
// most one frame: Deliver only replaces the pending frame and returns, and the adaptor's
// thread hands the newest one downstream.
//
// The video adaptor still lets a consumer learn what it missed: when the frames dropped since
// the last delivery brought new content, the next frame arrives without the repeat mark, and
// when one of them marked a jump of the shown region, the next one carries that mark. Such a
// frame goes out as a copy that shares the pixel memory.
//
// The screen-share adaptor first gives each picture memory of its own (the caller may reuse
// borrowed pixels as soon as Deliver returns) and carries nothing over from a dropped one;
// cursor frames bypass its thread and go downstream at once on the caller's thread, under
// the output pin's lock, so they never overlap a picture delivery.
#pragma once

#include <cstdint>

#include "source/as_frame_helper.h"
#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/pins.h"

namespace Corvane {

class IContainer;

// A node that hands frames on from a thread of its own: a producer with nothing more to send
// can wait until what it delivered has gone downstream.
class IVideoDeliverIdle : public ITvnUnknown {
public:
    // CORVANE_OK once no frame is pending and none is being handed on; CORVANE_FALSE when
    // `timeoutMs` ran out first.
    virtual int32_t WaitIdle(uint32_t timeoutMs) = 0;

protected:
    ~IVideoDeliverIdle() = default;
};

// The delivery half both adaptors share: one pending frame under a lock, and a thread that
// takes it and hands it on.
class CPendingFrameThread {
public:
    CPendingFrameThread(const CPendingFrameThread&) = delete;
    CPendingFrameThread& operator=(const CPendingFrameThread&) = delete;

protected:
    CPendingFrameThread() = default;
    // The derived adaptor calls StopDelivery first, while its hooks can still run.
    virtual ~CPendingFrameThread() = default;

    bool StartDelivery();
    // Ends the thread; a frame still pending is let go undelivered.
    void StopDelivery();
    // Makes `frame` the pending one (with a reference of its own) and wakes the thread.
    // `onReplace` runs under the lock first, with the frame it replaces or null.
    template <class OnReplace>
    void Queue(IContainer* frame, OnReplace onReplace);
    // Waits, at most `timeoutMs`, until no frame is pending and none is being handed on:
    // true when so.
    bool WaitDelivered(uint32_t timeoutMs);
    // On the delivery thread, with the lock held, as the pending frame is taken.
    virtual void OnTaken() {}
    // On the delivery thread, outside the lock.
    virtual void DeliverTaken(IContainer* frame) = 0;

    CCriticalSection m_lock{0};

private:
    static void DeliveryLoop(void* self);
    void ReleasePending();

    CThread m_thread;
    CConditionVariable m_wake;
    CConditionVariable m_delivered;    // woken as a delivery returns with nothing pending
    uint8_t m_state = 0;               // 0 running, 1 stopping
    uint8_t m_delivering = 0;          // the thread is handing a frame on
    IContainer* m_pPending = nullptr;  // one reference
};

class CVideoDeliverAdaptor final : public CTvnUnknown,
                                   public IVideoInput,
                                   public IVideoInputGuard,
                                   public IVideoOutput,
                                   public IVideoDeliverIdle,
                                   public CVideoInputGuard,
                                   public CVideoOutput,
                                   private CPendingFrameThread {
public:
    CVideoDeliverAdaptor() = default;

    // Answers IVideoInput, IVideoOutput, IVideoInputGuard and IVideoDeliverIdle.
    TVN_DECLARE_UNKNOWN
    // Starts the delivery thread; false when it cannot be started.
    bool Init() { return StartDelivery(); }

    // CORVANE_E_INVALIDARG for null; otherwise the frame replaces the pending one and the
    // thread is woken. Never waits for the consumer.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // The guard of the adaptor's own input; it does not stop the thread.
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

    int32_t WaitIdle(uint32_t timeoutMs) override {
        return WaitDelivered(timeoutMs) ? CORVANE_OK : CORVANE_FALSE;
    }

private:
    ~CVideoDeliverAdaptor() override { StopDelivery(); }

    void OnTaken() override;
    // Hands one frame downstream, as a changed copy when a dropped frame asks for it.
    void DeliverTaken(IContainer* frame) override;

    uint8_t m_markRegionJump = 0;  // a dropped frame marked a region jump
    uint8_t m_clearRepeat = 0;     // a dropped frame was not a repeat
    // The two marks as the thread took them with the frame.
    bool m_takenMarkRegionJump = false;
    bool m_takenClearRepeat = false;
};

class CASDeliverAdaptor final : public CTvnUnknown,
                                public IASInput,
                                public IASInputGuard,
                                public IASOutput,
                                public CASInputGuard,
                                public CASOutput,
                                private CPendingFrameThread {
public:
    CASDeliverAdaptor();

    // Answers IASInput, IASInputGuard and IASOutput.
    TVN_DECLARE_UNKNOWN
    bool Init() { return StartDelivery(); }

    // Delivered at once on the caller's thread; CORVANE_OK.
    int32_t DeliverCursor(IContainer* cursorFrame) override;
    // CORVANE_E_INVALIDARG for null; CORVANE_E_FAIL when the picture cannot be given memory of
    // its own. Otherwise it replaces the pending one, which is never delivered.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IASInput* sink) override { return CASOutput::Connect(sink); }
    int32_t Disconnect() override { return CASOutput::Disconnect(); }
    int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }
    int32_t Start() override { return CASInputGuard::Start(); }
    int32_t Stop() override { return CASInputGuard::Stop(); }

private:
    ~CASDeliverAdaptor() override;
    void DeliverTaken(IContainer* frame) override;

    CAsFrameHelper m_asFrameHelper;
};

// A new adaptor with its thread running and one reference, handed out as its ITvnUnknown:
// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when the thread
// cannot be started.
int32_t CreateVideoDeliverAdaptor(ITvnUnknown** out);
int32_t CreateASDeliverAdaptor(ITvnUnknown** out);

// --- template definitions ------------------------------------------------------------------------

template <class OnReplace>
void CPendingFrameThread::Queue(IContainer* frame, OnReplace onReplace) {
    {
        CAutoLock hold(&m_lock);
        onReplace(m_pPending);
        ReleasePending();
        frame->AddRef();
        m_pPending = frame;
    }
    m_wake.Wake();
}

}  // namespace Corvane
