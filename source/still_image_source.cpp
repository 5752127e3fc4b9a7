/*
 * Checks and copies a picture once, then wraps that same buffer in a new frame container for each
 * delivery. Init must succeed before anything else is called, since it supplies the buffer, clock
 * and schedule the deliveries use. Start runs a thread that alternates between waiting for a
 * period and delivering; DeliverOnce takes the same delivery path on the caller's thread. Stop and
 * the period timer wake the thread through one shared lock and condition variable.
 */
#include "source/still_image_source.h"

#include <cstring>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"

namespace Corvane {

// Works in 64 bits, as a product of two 32-bit sides may not fit in 32. Odd sides give 0 where
// chroma is shared between pixels, and Init takes 0 as a refusal.
uint64_t StillImageBytes(const StillImageDesc& d) {
    const uint64_t w = d.width, h = d.height;
    switch (d.format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
        case VideoPixelFormat_NV12:
            return w % 2 == 0 && h % 2 == 0 ? w * h * 3 / 2 : 0;
        case VideoPixelFormat_YUY2:
        case VideoPixelFormat_UYVY:
            return w % 2 == 0 ? w * h * 2 : 0;
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            // Rows are rounded up to whole 32-bit words: 5 pixels are 120 bits, which makes 4
            // words or 16 bytes.
            return h * (((w * 24 + 31) >> 5) * 4);
        default:
            return 0;
    }
}

int32_t CStillImageSource::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IStillImageSource)) return CopyOut(static_cast<IStillImageSource*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CStillImageSource::Init(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect,
                             float frameRate, uint8_t contentFlag, IClock* clock, IMemoryBufferAllocator* allocator,
                             ITimeSchedule* schedule) {
    // Written as !(frameRate >= 0) so that a NaN is refused too.
    if (pixels == nullptr || desc == nullptr || desc->width == 0 || desc->height == 0 || !(frameRate >= 0.0f) ||
        frameRate > 30.0f || desc->flag > 1 || clock == nullptr || schedule == nullptr)
        return false;
    // The bounds check that follows adds in 64 bits; in 32 bits an x of 4294967295 with a width of
    // 2 would wrap to 1 and pass.
    const StillImageRect whole{0, 0, desc->width, desc->height};
    const StillImageRect r = rect != nullptr ? *rect : whole;
    // The whole rectangle inside the picture: every frame carries it, and consumers read
    // the picture through it.
    if (uint64_t{r.x} + r.width > desc->width || uint64_t{r.y} + r.height > desc->height) return false;
    const uint64_t bytes = StillImageBytes(*desc);
    uint8_t* data = nullptr;
    if (bytes == 0 || !(m_buffer = AllocateBufferOfLength(allocator, bytes, &data))) return false;
    std::memcpy(data, pixels, bytes);
    m_desc = *desc;
    m_rect = r;
    m_rate = frameRate;
    m_contentFlag = contentFlag;
    // References are taken after the last point of failure, so a refused Init leaves both pointers
    // null and the destructor has nothing to release.
    clock->AddRef();
    m_pClock = clock;
    schedule->AddRef();
    m_pSchedule = schedule;
    return true;
}

// The thread uses the clock and the schedule, so it has to be joined before they are released.
CStillImageSource::~CStillImageSource() {
    Stop();
    if (m_pSchedule != nullptr) m_pSchedule->Release();
    if (m_pClock != nullptr) m_pClock->Release();
}

// m_stop is cleared before the thread starts: an earlier Stop leaves it set, and the new thread
// would end in its first wait.
int32_t CStillImageSource::Start() {
    CAutoLock control(&m_controlLock);
    if (m_thread.IsRunning()) return CORVANE_OK;
    {
        CAutoLock hold(&m_lock);
        m_stop = false;
    }
    return m_thread.Start(&CStillImageSource::Run, this, "still.image") ? CORVANE_OK : CORVANE_E_FAIL;
}

// The flag is set under m_lock so that the thread cannot miss it between its test and its sleep.
// The join happens without m_lock, which the thread needs to leave that sleep, but with
// m_controlLock, so a concurrent Start waits until the old thread is gone.
int32_t CStillImageSource::Stop() {
    CAutoLock control(&m_controlLock);
    {
        CAutoLock hold(&m_lock);
        m_stop = true;
    }
    m_wake.WakeAll();
    m_thread.Join();
    return CORVANE_OK;
}

// Sent without the repeat mark, even while the thread is running.
int32_t CStillImageSource::DeliverOnce() {
    DeliverFrame(false);
    return CORVANE_OK;
}

void CStillImageSource::Run(void* self) {
    static_cast<CStillImageSource*>(self)->Loop();
}

// The wait comes first, so the first frame leaves one period after Start. The timer is armed again
// after each delivery, whose duration therefore adds to the interval.
void CStillImageSource::Loop() {
    for (bool first = true; WaitPeriod(); first = false)
        DeliverFrame(!first);
}

bool CStillImageSource::WaitPeriod() {
    // A rate of 0 has no period: the thread only waits to be stopped.
    const bool timed = m_rate > 0.0f;
    // The period is cut to whole milliseconds: 30 fps gives 33 ms. If the timer cannot be armed,
    // the loop ends as if stopped.
    if (timed && !m_timer.Arm(m_pSchedule, static_cast<uint32_t>(1000.0f / m_rate))) return false;
    bool stopped = false;
    {
        CAutoLock hold(&m_lock);
        while (!m_stop && !(timed && m_timer.Fired())) m_wake.SleepCS(m_lock);
        // Read under the lock; a stop wins over a timer that fired at the same moment, and no
        // further frame goes out.
        stopped = m_stop;
    }
    m_timer.Disarm();
    return !stopped;
}

// If any attribute cannot be set, the frame is dropped without a report and the loop tries again
// with a new container next period.
void CStillImageSource::DeliverFrame(bool repeated) {
    const uint32_t now = m_pClock->Now();
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return;
    const CTvnPtr<IContainer> frame(made);
    const TvnRect valid{static_cast<int32_t>(m_rect.x), static_cast<int32_t>(m_rect.y),
                        static_cast<int32_t>(m_rect.width), static_cast<int32_t>(m_rect.height)};
    if (!SetVideoFrameBuffer(made, m_buffer.get()) || !SetVideoFrameFormat(made, static_cast<uint32_t>(m_desc.format)) ||
        !SetVideoFrameFormatFlag(made, m_desc.flag) || !SetVideoFrameSize(made, m_desc.width, m_desc.height) ||
        !SetVideoFrameValidRect(made, valid) || !SetVideoFrameTimestamp(made, now) ||
        made->SetFloat(VFKEY_FRAME_RATE, m_rate) != CORVANE_OK ||
        (m_contentFlag != 0 && made->SetBool(VFKEY_CONTENT_FLAG, 1) != CORVANE_OK) ||
        (repeated && made->SetBool(VFKEY_REPEATED, 1) != CORVANE_OK))
        return;
    made->Lock();
    CVideoOutput::Deliver(made);
}

int32_t CreateStillImageSource(const void* pixels, const StillImageDesc* desc, const StillImageRect* rect,
                               float frameRate, uint8_t contentFlag, IClock* clock, IMemoryBufferAllocator* allocator,
                               ITimeSchedule* schedule, IStillImageSource** out) {
    return CreateTvnInterface<CStillImageSource>(IID_IStillImageSource, out, [&](CStillImageSource& source) {
        return source.Init(pixels, desc, rect, frameRate, contentFlag, clock, allocator, schedule);
    });
}

}  // namespace Corvane
