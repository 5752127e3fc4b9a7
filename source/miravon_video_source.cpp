/*
 * Turns queued packets into timed frames on one delivery thread. PushData queues a copy and wakes
 * DeliveryLoop, which passes each packet to DecodeAndDeliver; that takes every picture the plug-in
 * has ready through ComputePacing and WaitForPresentation to DeliverPicture, which sends it down
 * the chain built by Init. SetMode and ClearMode reach a picture already waiting through Repace.
 * The stop flag, kept under the queue lock, ends the thread's waits. Init must have succeeded
 * before any other operation, since they use the clock, tee and adaptor without testing for null.
 */
#include "source/miravon_video_source.h"

#include <cstring>
#include <utility>

#include "source/frame_attributes.h"
#include "source/frame_timing.h"
#include "source/video_deliver_adaptor.h"
#include "source/video_tee.h"

namespace Corvane {

namespace {

// A picture later than the media position by more than half the clock's range counts as
// earlier: the position has passed it.
constexpr uint32_t kLatestDelay = 0x80000000;
// The longest the delivery thread waits for the adaptor to hand on a picture before it sends
// the next of the same packet, on the source's clock.
constexpr uint32_t kHandOnWaitMs = 1000;
// Waits on the clock look at it, and for Stop, this often (milliseconds of the system).
constexpr uint32_t kWaitSliceMs = 20;

// The null test lets the destructor run over fields that a failed Init never filled, and clearing
// the pointer makes a second call harmless.
template <class I>
void ReleaseAndClear(I*& object) {
    if (object != nullptr) object->Release();
    object = nullptr;
}

}  // namespace

int32_t CMiravonVideoSource::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IMiravonVideoSource) || IsEqualTvnGuid(iid, IID_IVideoTeeOutput))
        return CopyOut(static_cast<IMiravonVideoSource*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Fields are filled step by step, so a failure midway leaves some of them set, and the destructor
// releases just those. The plug-in and observer are kept as plain pointers without a reference and
// must outlive the source; the observer may be null.
bool CMiravonVideoSource::Init(IMiravonVideoSourceTranscodePlugin* plugin,
                               IMiravonVideoSourceObserver_RealTime* observer,
                               const MiravonVideoSourceServices& services) {
    if (plugin == nullptr || services.clock == nullptr || services.allocator == nullptr ||
        services.timeSchedule == nullptr)
        return false;
    m_pPlugin = plugin;
    // The pointer is stored before the question is asked, so the destructor calls drop_output even
    // on a plug-in that refused.
    if (m_pPlugin->check() != CORVANE_OK) return false;
    {
        CAutoLock hold(&m_paceLock);
        m_pacing = 0;
        m_paceRate = 1000;
    }

    // The inner chain: this output → deliver adaptor → tee → the inputs callers connect.
    ITvnUnknown* made = nullptr;
    if (CreateVideoTee(&made) != CORVANE_OK) return false;
    const CTvnPtr<ITvnUnknown> tee(made);
    CTvnPtr<IVideoTeeOutput> teeOutput;
    CTvnPtr<IVideoInput> teeInput;
    if (teeOutput.Query(tee.get(), IID_IVideoTeeOutput) != CORVANE_OK ||
        teeInput.Query(tee.get(), IID_IVideoInput) != CORVANE_OK)
        return false;
    // Detach moves the reference into the plain field, which the destructor must then release; the
    // smart pointers drop theirs at the end of Init.
    m_pTeeOutput = teeOutput.Detach();

    m_pClock = services.clock;
    m_pClock->AddRef();

    made = nullptr;
    if (CreateVideoDeliverAdaptor(&made) != CORVANE_OK) return false;
    const CTvnPtr<ITvnUnknown> adaptor(made);
    CTvnPtr<IVideoInput> adaptorInput;
    CTvnPtr<IVideoOutput> adaptorOutput;
    CTvnPtr<IVideoDeliverIdle> adaptorIdle;
    // Both links are made before the source can be started, so no picture enters a half-built
    // chain.
    if (adaptorInput.Query(adaptor.get(), IID_IVideoInput) != CORVANE_OK ||
        adaptorOutput.Query(adaptor.get(), IID_IVideoOutput) != CORVANE_OK ||
        adaptorIdle.Query(adaptor.get(), IID_IVideoDeliverIdle) != CORVANE_OK ||
        CVideoOutput::Connect(adaptorInput.get()) != CORVANE_OK ||
        adaptorOutput->Connect(teeInput.get()) != CORVANE_OK)
        return false;
    m_pDeliverIdle = adaptorIdle.Detach();

    m_pTimeSchedule = services.timeSchedule;
    m_pTimeSchedule->AddRef();
    m_pAllocator = services.allocator;
    m_pAllocator->AddRef();
    m_pObserver = observer;
    return true;
}

// The order matters: Stop joins the thread first, so nothing else uses the queue, the plug-in or
// the chain from here on. The plug-in is still needed for the undecoded packets and for
// drop_output, so its pointer is cleared near the end.
CMiravonVideoSource::~CMiravonVideoSource() {
    Stop();
    std::deque<QueuedPacket> queued;
    {
        CAutoLock hold(&m_queueLock);
        // Swapping the queue out lets release_packet run without the queue lock held.
        queued.swap(m_queue);
    }
    for (const QueuedPacket& packet : queued) {
        // These packets never reached decode_packet, so the plug-in has to free what their records
        // refer to before the buffer goes back.
        m_pPlugin->release_packet(packet.buffer->GetData(), packet.buffer->GetLength());
        static_cast<CRecyclable*>(packet.buffer)->Release();
    }
    {
        CAutoLock hold(&m_lock);
        ReleaseAndClear(m_pLastFrame);
    }
    // Lets the adaptor go, which ends its thread and lets the tee go in turn.
    ReleaseAndClear(m_pDeliverIdle);
    CVideoOutput::Disconnect();
    ReleaseAndClear(m_pTeeOutput);
    {
        CAutoLock hold(&m_paceLock);
        m_pacing = 0;
        m_paceRate = 1000;
    }
    if (m_pPlugin != nullptr) m_pPlugin->drop_output();
    ReleaseAndClear(m_pAllocator);
    ReleaseAndClear(m_pTimeSchedule);
    ReleaseAndClear(m_pClock);
    m_pPlugin = nullptr;
    m_pObserver = nullptr;
}

// --- the tee's operations -------------------------------------------------------------------

int32_t CMiravonVideoSource::Connect(IVideoInput* sink) {
    // Held through the copy as well, so that DeliverPicture cannot release the last frame while it
    // is being read.
    CAutoLock hold(&m_lock);
    const int32_t result = m_pTeeOutput->Connect(sink);
    if (result != CORVANE_OK || sink == nullptr || m_pLastFrame == nullptr) return result;
    // The new input shows the current picture at once instead of waiting for the next one.
    IContainer* made = nullptr;
    // From here a failure costs only the early picture: the input is already connected, so the
    // tee's result is returned whatever happens.
    if (CreateContainer(&made) != CORVANE_OK) return result;
    const CTvnPtr<IContainer> copy(made);
    // The fresh timestamp goes on a copy because the last frame was locked and sent down the
    // chain, where others may still hold it.
    if (m_pLastFrame->CopyAllItems(copy.get()) != CORVANE_OK ||
        !SetVideoFrameTimestamp(copy.get(), m_pClock->Now()))
        return result;
    copy->Lock();
    sink->Deliver(copy.get());
    return result;
}

int32_t CMiravonVideoSource::Disconnect(IVideoInput* sink) {
    CAutoLock hold(&m_lock);
    return m_pTeeOutput->Disconnect(sink);
}

int32_t CMiravonVideoSource::GetConnected(uint32_t index, IVideoInput** out) {
    CAutoLock hold(&m_lock);
    return m_pTeeOutput->GetConnected(index, out);
}

int32_t CMiravonVideoSource::IsConnected(IVideoInput* sink) {
    CAutoLock hold(&m_lock);
    return m_pTeeOutput->IsConnected(sink);
}

// --- control --------------------------------------------------------------------------------

int32_t CMiravonVideoSource::Start() {
    if (m_thread.IsRunning()) return CORVANE_OK;
    {
        // Cleared before the thread starts; otherwise the loop would see the flag of an earlier
        // Stop and return at once. Packets queued meanwhile are still there and are decoded first.
        CAutoLock hold(&m_queueLock);
        m_stop = 0;
    }
    return m_thread.Start(&CMiravonVideoSource::DeliveryLoop, this, "video.source") ? CORVANE_OK : CORVANE_E_FAIL;
}

// The flag is set under the lock that the waiters hold while testing it, so each one either sees
// it or is already asleep and gets woken. The three wakes reach the empty-queue wait, the pacing
// wait and WaitIdle. WaitHandedOn needs none, as it looks at the flag after each slice. Join also
// waits for a decode in progress to end.
int32_t CMiravonVideoSource::Stop() {
    {
        CAutoLock hold(&m_queueLock);
        m_stop = 1;
    }
    m_queueWake.WakeAll();
    m_timerWake.WakeAll();
    m_idleWake.WakeAll();
    m_thread.Join();
    return CORVANE_OK;
}

// The copy is made before the queue lock is taken, so a large packet does not hold up the delivery
// thread. The buffer's reference passes to the queue and is released after decoding or in the
// destructor. Packets are accepted while the thread is not running and wait for Start.
int32_t CMiravonVideoSource::PushData(const void* data, uint32_t length, uint32_t rotation,
                                      uint32_t duration) {
    if (data == nullptr || length == 0) return CORVANE_E_INVALIDARG;
    CSimpleBuffer* buffer = m_pool.GetBuffer(length);
    if (buffer == nullptr) return CORVANE_E_OUTOFMEMORY;
    std::memcpy(buffer->GetData(), data, length);
    buffer->SetLength(length);
    {
        CAutoLock hold(&m_queueLock);
        m_queue.push_back({rotation, duration, buffer});
    }
    // Waking one sleeper is enough, because only the delivery thread sleeps on this condition.
    m_queueWake.Wake();
    return CORVANE_OK;
}

// The media time and the clock reading form one anchor, so they are written under one hold of the
// pacing lock; ComputePacing cannot pair a new time with an old start. Repace takes the queue lock
// and is therefore called after the pacing lock is released.
int32_t CMiravonVideoSource::SetMode(uint32_t mediaTime) {
    {
        CAutoLock hold(&m_paceLock);
        m_paceMediaTime = mediaTime;
        m_paceStart = m_pClock->Now();
        m_pacing = 1;
    }
    Repace();
    return CORVANE_OK;
}

int32_t CMiravonVideoSource::ClearMode() {
    {
        CAutoLock hold(&m_paceLock);
        m_pacing = 0;
    }
    Repace();
    return CORVANE_OK;
}

int32_t CMiravonVideoSource::WaitIdle(uint32_t timeoutMs) {
    if (!m_thread.IsRunning()) return CORVANE_FALSE;
    // One start time serves both phases below, so together they share a single timeout.
    const uint32_t start = m_pClock->Now();
    {
        CAutoLock hold(&m_queueLock);
        // An empty queue is not enough: the busy mark covers the packet already taken off it,
        // including the time its pictures spend waiting for presentation.
        while (m_stop == 0 && (m_busy != 0 || !m_queue.empty())) {
            // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x00000010
            // is 32 ms.
            if (m_pClock->Now() - start >= timeoutMs) return CORVANE_FALSE;
            m_idleWake.SleepCS(m_queueLock, kWaitSliceMs);
        }
        if (m_stop != 0) return CORVANE_FALSE;
    }
    // The last picture may still be on its way through the adaptor.
    return WaitHandedOn(start, timeoutMs) ? CORVANE_OK : CORVANE_FALSE;
}

// The adaptor is asked before the flag and the clock, so a picture already handed on counts as
// success even when the time is up.
bool CMiravonVideoSource::WaitHandedOn(uint32_t start, uint32_t timeoutMs) {
    for (;;) {
        if (m_pDeliverIdle->WaitIdle(kWaitSliceMs) == CORVANE_OK) return true;
        if (Stopping() || m_pClock->Now() - start >= timeoutMs) return false;
    }
}

bool CMiravonVideoSource::Stopping() {
    CAutoLock hold(&m_queueLock);
    return m_stop != 0;
}

void CMiravonVideoSource::Repace() {
    {
        CAutoLock hold(&m_queueLock);
        // With no wait in progress there is nothing to recompute; the next picture reads the new
        // pacing in ComputePacing anyway.
        if (m_timerFired != 0) return;
        m_repace = 1;
    }
    m_timerWake.WakeAll();
}

// Leaves its mark in a flag, so a timer that fires before the delivery thread has gone to sleep is
// not lost.
int32_t CMiravonVideoSource::OnTimer() {
    {
        CAutoLock hold(&m_queueLock);
        m_timerFired = 1;
    }
    m_timerWake.WakeAll();
    return CORVANE_OK;
}

// --- the delivery thread --------------------------------------------------------------------

void CMiravonVideoSource::DeliveryLoop(void* self) {
    auto* source = static_cast<CMiravonVideoSource*>(self);
    for (;;) {
        QueuedPacket packet;
        {
            CAutoLock hold(&source->m_queueLock);
            // Clearing the mark and looking at the queue happen under one hold of the lock, so
            // WaitIdle cannot catch a moment between them and report idle too early.
            source->m_busy = 0;
            if (source->m_queue.empty()) source->m_idleWake.WakeAll();
            while (source->m_stop == 0 && source->m_queue.empty())
                source->m_queueWake.SleepCS(source->m_queueLock);
            // Stop wins over queued packets: they stay in the queue for a later Start or for the
            // destructor.
            if (source->m_stop != 0) return;
            packet = source->m_queue.front();
            source->m_queue.pop_front();
            // Set in the same hold that removed the packet, so at every moment it is either queued
            // or marked busy.
            source->m_busy = 1;
        }
        if (!source->DecodeAndDeliver(packet)) break;
    }
    // Reached only when a stop came during a picture's waits; the loop's other exit has already
    // cleared the mark.
    CAutoLock hold(&source->m_queueLock);
    source->m_busy = 0;
}

bool CMiravonVideoSource::DecodeAndDeliver(QueuedPacket packet) {
    const uint64_t decodeStart = frame_timing_log::instance() != nullptr ? frame_timing_log::now_ns() : 0;
    m_pPlugin->decode_packet(packet.buffer->GetData(), packet.buffer->GetLength(), packet.rotation,
                             packet.duration, m_pAllocator);
    // The record is needed only for the decode, so its buffer returns before the pictures are
    // taken, which may involve long waits.
    static_cast<CRecyclable*>(packet.buffer)->Release();
    uint32_t handedOnAt = 0;  // when the picture before, of the same packet, went down the chain
    // Keeps asking until the plug-in has no picture left, since one packet may give none, one or
    // several.
    for (bool first = true;; first = false) {
        Picture picture;
        if (m_pPlugin->take_output(&picture.buffer, &picture.format, &picture.formatFlag, picture.size,
                                   picture.rect, &picture.timestamp) != CORVANE_OK ||
            picture.buffer == nullptr)
            return true;
        // Owns the reference for this round, so the picture is released on each way out, also when
        // a stop drops it undelivered.
        const CTvnPtr<IMemoryBuffer> buffer(picture.buffer);
        picture.decodeStartNs = decodeStart;
        Pacing pacing = ComputePacing(picture.timestamp);
        if (WaitForPresentation(&pacing, picture.timestamp) == WaitEnd::Stopped) return false;
        // Pictures of one packet would otherwise replace each other in the adaptor; a stuck
        // consumer still cannot hold the thread for long.
        if (!first && !WaitHandedOn(handedOnAt, kHandOnWaitMs) && Stopping()) return false;
        if (m_pObserver != nullptr && pacing.on) m_pObserver->on_media_position(pacing.position);
        DeliverPicture(picture);
        handedOnAt = m_pClock->Now();
    }
}

// With SetMode(5000) called at clock 100, the position at clock 140 is 5040. A picture stamped
// 5100 is then 60 ms ahead and waits 60. One stamped 5000 gives 0xFFFFFFD8 after unsigned wrap,
// which is above kLatestDelay, so it is late and goes out with delay 0. With pacing off the
// default result has no delay either.
CMiravonVideoSource::Pacing CMiravonVideoSource::ComputePacing(uint32_t timestamp) {
    CAutoLock hold(&m_paceLock);
    Pacing pacing;
    if (m_pacing == 0) return pacing;
    pacing.on = true;
    pacing.position = m_paceMediaTime + (m_paceRate / 1000) * (m_pClock->Now() - m_paceStart);
    const uint32_t ahead = timestamp - pacing.position;
    pacing.delay = ahead > kLatestDelay ? 0 : ahead;
    return pacing;
}

// Each round arms one timer for the remaining delay and sleeps until it fires, the pacing changes
// or Stop comes. A picture that is due or late skips the loop.
CMiravonVideoSource::WaitEnd CMiravonVideoSource::WaitForPresentation(Pacing* pacing, uint32_t timestamp) {
    WaitEnd end = WaitEnd::Deliver;
    while (pacing->delay != 0) {
        {
            CAutoLock hold(&m_queueLock);
            // Reset before the timer is added; done afterwards, it could erase the mark of a timer
            // that had already fired, and the wait below would not end by itself.
            m_timerFired = 0;
        }
        TimerHandle timer = 0;
        // Without a timer the picture goes out at once.
        if (m_pTimeSchedule->AddTimer(pacing->delay, false, this, &timer) != CORVANE_OK) break;
        bool stopped = false, repace = false;
        {
            CAutoLock hold(&m_queueLock);
            // The flags are tested again after each wake, so a wake without a cause goes back to
            // sleep.
            while (m_stop == 0 && m_timerFired == 0 && m_repace == 0)
                m_timerWake.SleepCS(m_queueLock);
            stopped = m_stop != 0;
            repace = m_repace != 0;
            // Taken back under the same lock, so a pacing change that comes after this point marks
            // a new request.
            m_repace = 0;
        }
        // Called without the queue lock, which OnTimer takes. The timer must go before another
        // round adds its own, or its late firing could end that wait early.
        m_pTimeSchedule->RemoveTimer(timer);
        if (stopped) {
            end = WaitEnd::Stopped;
            break;
        }
        if (!repace) break;  // the timer fired
        // A new anchor may shorten or end the wait.
        *pacing = ComputePacing(timestamp);
    }
    // No wait is in progress any more: a pacing change from now on concerns the next picture.
    CAutoLock hold(&m_queueLock);
    m_timerFired = 1;
    m_repace = 0;
    return end;
}

// The output lock is held to the end, so Connect sees either the previous picture or this one as
// the last frame. If the container or one of its items cannot be made, the picture is dropped and
// the last frame stays.
void CMiravonVideoSource::DeliverPicture(const Picture& picture) {
    CAutoLock hold(&m_lock);
    const uint32_t now = m_pClock->Now();
    IContainer* made = nullptr;
    if (CreateContainer(&made) != CORVANE_OK) return;
    CTvnPtr<IContainer> frame(made);
    const TvnRect rect{static_cast<int32_t>(picture.rect[0]), static_cast<int32_t>(picture.rect[1]),
                       static_cast<int32_t>(picture.rect[2]), static_cast<int32_t>(picture.rect[3])};
    // The decoder's presentation time served the pacing; frames carry the framework clock.
    if (!SetVideoFrameBuffer(frame.get(), picture.buffer) ||
        !SetVideoFrameFormat(frame.get(), picture.format) ||
        !SetVideoFrameFormatFlag(frame.get(), picture.formatFlag) ||
        !SetVideoFrameSize(frame.get(), picture.size[0], picture.size[1]) ||
        !SetVideoFrameValidRect(frame.get(), rect) || !SetVideoFrameTimestamp(frame.get(), now))
        return;
    if (frame_timing_log* timing = frame_timing_log::instance(); timing != nullptr) {
        SetVideoFrameReceivedAt(frame.get(), timing->frame_delivered(picture.timestamp));
        SetVideoFrameDecodeTimes(frame.get(), picture.decodeStartNs, frame_timing_log::now_ns());
    }
    // The frame is complete from here on: it is locked before the chain sees it, and the items
    // above must all be set earlier.
    frame->Lock();
    CVideoOutput::Deliver(frame.get());
    // The older frame is given up only after the new one was sent. Detach then moves the new
    // frame's reference into the field, from which Connect serves later inputs.
    ReleaseAndClear(m_pLastFrame);
    m_pLastFrame = frame.Detach();
}

int32_t CreateMiravonVideoSource(IMiravonVideoSourceTranscodePlugin* plugin,
                                 IMiravonVideoSourceObserver_RealTime* observer,
                                 const MiravonVideoSourceServices& services, IMiravonVideoSource** out) {
    return CreateTvnInterface<CMiravonVideoSource>(
        IID_IMiravonVideoSource, out,
        [&](CMiravonVideoSource& source) { return source.Init(plugin, observer, services); });
}

}  // namespace Corvane
