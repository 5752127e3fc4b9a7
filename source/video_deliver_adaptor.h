// The video deliver adaptor moves frames from the producer's thread to a thread of its own,
// so that a slow consumer never stalls a producer (a decoder). It holds at most one frame:
// Deliver only replaces the pending frame and returns, and the adaptor's thread hands the
// newest one downstream. A consumer still learns what it missed: when the frames dropped
// since the last delivery brought new content, the next frame arrives without the repeat
// mark, and when one of them marked a jump of the shown region, the next one carries that
// mark. Such a frame goes out as a copy that shares the pixel memory.
#pragma once

#include <cstdint>

#include "source/locks.h"
#include "source/os_helpers.h"
#include "source/pins.h"

namespace Corvane {

class CVideoDeliverAdaptor final : public CTvnUnknown,
                                   public IVideoInput,
                                   public IVideoInputGuard,
                                   public IVideoOutput,
                                   public CVideoInputGuard,
                                   public CVideoOutput {
public:
    CVideoDeliverAdaptor() = default;

    // Answers IVideoInput, IVideoOutput and IVideoInputGuard.
    TVN_DECLARE_UNKNOWN
    // Starts the delivery thread; false when it cannot be started.
    bool Init();

    // CORVANE_E_INVALIDARG for null; otherwise the frame replaces the pending one and the
    // thread is woken. Never waits for the consumer.
    int32_t Deliver(IContainer* frame) override;

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    // The guard of the adaptor's own input; it does not stop the thread.
    int32_t Start() override { return CVideoInputGuard::Start(); }
    int32_t Stop() override { return CVideoInputGuard::Stop(); }

private:
    // Ends the thread; a frame still pending is let go undelivered.
    ~CVideoDeliverAdaptor() override;

    static void DeliveryLoop(void* self);
    // Hands one frame downstream, as a changed copy when a dropped frame asks for it.
    void DeliverDownstream(IContainer* frame, bool clearRepeat, bool markRegionJump);

    CThread m_thread;
    CCriticalSection m_lock{0};
    CConditionVariable m_wake;
    uint8_t m_state = 0;  // 0 running, 1 stopping
    IContainer* m_pPending = nullptr;  // one reference
    uint8_t m_markRegionJump = 0;      // a dropped frame marked a region jump
    uint8_t m_clearRepeat = 0;         // a dropped frame was not a repeat
};

// A new adaptor with its thread running and one reference, handed out as its ITvnUnknown:
// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when the thread
// cannot be started.
int32_t CreateVideoDeliverAdaptor(ITvnUnknown** out);

}  // namespace Corvane
