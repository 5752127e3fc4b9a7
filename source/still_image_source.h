// Turns one picture handed over in memory into a video stream: a copy of it in a frame
// buffer goes out through the source's output at a fixed rate from a thread of its own, or
// once on request. Every frame shares the one buffer; frames after the first of a run carry
// VFKEY_REPEATED. The thread's periods are one-shot timers of the shared time schedule; a
// rate of 0 sends nothing from the thread.
#pragma once

#include <cstdint>

#include "source/clock.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/os_helpers.h"
#include "source/pins.h"
#include "source/time_schedule.h"

namespace Corvane {

struct StillImageDesc {
    int32_t format = 0;  // a VideoPixelFormat
    uint32_t flag = 0;   // 0 limited range, 1 full range
    uint32_t width = 0;
    uint32_t height = 0;
};
struct StillImageRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class IStillImageSource : public IVideoOutput {
public:
    // Runs the thread: CORVANE_OK (also when it runs), CORVANE_E_FAIL when it cannot start.
    virtual int32_t Start() = 0;
    // Ends the thread and waits for it; CORVANE_OK.
    virtual int32_t Stop() = 0;
    // One frame, delivered on the caller's thread; CORVANE_OK.
    virtual int32_t DeliverOnce() = 0;

protected:
    ~IStillImageSource() = default;
};

// Bytes of a still picture: formats 1, 2 and 11 with even sides, 3 and 4 with an even
// width, 5 to 8 with rows padded to 4 bytes; 0 for anything else.
uint64_t StillImageBytes(const StillImageDesc& desc);

class CStillImageSource final : public CTvnUnknown, public IStillImageSource, public CVideoOutput {
public:
    CStillImageSource() = default;

    // Answers IStillImageSource and IVideoOutput.
    TVN_DECLARE_UNKNOWN
    // Copies the picture into a buffer from the allocator. False for a missing picture,
    // description or service, an empty size, a rate outside 0..30, a rectangle that does
    // not lie inside the picture, a flag other than 0 or 1, a format without a size, or a
    // failed allocation.
    bool Init(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect, float frameRate,
              uint8_t contentFlag, IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule);

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t Start() override;
    int32_t Stop() override;
    int32_t DeliverOnce() override;

private:
    ~CStillImageSource() override;

    static void Run(void* self);
    void Loop();
    // False when stopped meanwhile.
    bool WaitPeriod();
    void DeliverFrame(bool repeated);

    IClock* m_pClock = nullptr;            // one reference
    ITimeSchedule* m_pSchedule = nullptr;  // one reference
    CTvnPtr<IMemoryBuffer> m_buffer;
    StillImageDesc m_desc;
    StillImageRect m_rect;
    float m_rate = 0;
    uint8_t m_contentFlag = 0;

    CCriticalSection m_controlLock{0};  // one Start or Stop at a time
    CCriticalSection m_lock{0};
    CConditionVariable m_wake;
    CTimeScheduleSink m_timer{&m_lock, &m_wake};
    bool m_stop = false;
    CThread m_thread;
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init
// refuses.
int32_t CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect,
                               float frameRate, uint8_t contentFlag, IClock* clock, IMemoryBufferAllocator* allocator,
                               ITimeSchedule* schedule, IStillImageSource** out);

}  // namespace Corvane
