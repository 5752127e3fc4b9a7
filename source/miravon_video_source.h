// The receiver video source: the mirroring road from compressed packets to framework frames.
//
// The media session's video sink makes a source around its transcode plug-in and pushes one
// packet record per access unit. PushData copies the record into a pool buffer and queues
// it; the source's delivery thread hands each record back to the plug-in to decode, takes
// the decoded I420 picture, optionally paces it against a media clock (SetMode), and sends
// it as a locked frame stamped with the framework clock down its own chain: its output, a
// deliver adaptor (so a slow render node never stalls decoding) and a tee, to which callers
// attach their inputs through the source's tee-output operations. An input attached after
// pictures have flowed gets the last one at once, with a fresh timestamp. Where one packet
// gives several pictures (a decoder giving up the ones it held when a stream ends), each goes
// down the chain only once the adaptor has handed on the one before: they are a stream's
// last, not a backlog for the newest to replace.
//
// Threads: the media session calls PushData, SetMode, ClearMode and WaitIdle; the time
// schedule calls OnTimer; one control thread at a time calls Start and Stop (never while
// WaitIdle runs); the tee-output operations run on any thread. Decoding and delivery happen
// on the delivery thread only. Three locks, never two at once: the queue lock (queue, wait
// flags and the busy mark), the pacing lock (pacing fields) and the output lock (delivery,
// the last frame and the tee-output operations).
#pragma once

#include <cstdint>
#include <deque>

#include "source/buffer_pool.h"
#include "source/clock.h"
#include "source/container.h"
#include "source/locks.h"
#include "source/memory_buffer.h"
#include "source/os_helpers.h"
#include "source/pins.h"
#include "source/time_schedule.h"

namespace Corvane {

class IVideoDeliverIdle;

// The decoding half, supplied by the media session and called on the delivery thread in
// this slot order. Not a counted object: its owner outlives the source. Results are the
// framework's codes.
class IMiravonVideoSourceTranscodePlugin {
public:
    // 0 when the plug-in is usable; asked once when the source is made.
    virtual int32_t check() = 0;
    // Releases a decoded picture that was not taken and clears the output: 0. Called once
    // when the source goes.
    virtual int32_t drop_output() = 0;
    // Decodes one pushed record (`size` bytes, as pushed) into a buffer from `allocator` and
    // keeps it as the output; rotation and time are those given with the push. The source
    // does not look at the result.
    virtual int32_t decode_packet(void* record, uint32_t size, uint32_t rotation, uint32_t time,
                                  IMemoryBufferAllocator* allocator) = 0;
    // Hands over the decoded picture once: *buffer (one reference; null when none is
    // waiting), its pixel kind (a VideoPixelFormat), whether its samples use the full range,
    // the buffer's luma width and height, the visible region {x, y, width, height} and its
    // presentation time in milliseconds. 0.
    virtual int32_t take_output(IMemoryBuffer** buffer, uint32_t* kind, uint32_t* full_range,
                                uint32_t size[2], uint32_t region[4], uint32_t* time) = 0;
    // Frees what a record refers to when the source drops it undecoded.
    virtual int32_t release_packet(void* record, uint32_t size) = 0;

protected:
    ~IMiravonVideoSourceTranscodePlugin() = default;
};

// Told the media-clock position (milliseconds) at each delivery while the source paces.
class IMiravonVideoSourceObserver_RealTime {
public:
    virtual int32_t on_media_position(uint32_t position) = 0;  // the result is not looked at

protected:
    ~IMiravonVideoSourceObserver_RealTime() = default;
};

class IMiravonVideoSource : public IVideoTeeOutput {
public:
    // Runs the delivery thread: CORVANE_OK (also when it runs already), CORVANE_E_FAIL when it
    // cannot be started.
    virtual int32_t Start() = 0;
    // Ends the delivery thread and waits for it; a picture waiting for its time is dropped,
    // queued packets stay for a later Start. CORVANE_OK.
    virtual int32_t Stop() = 0;
    // Copies `length` bytes and queues them with the rotation in degrees and the duration in
    // milliseconds: CORVANE_OK; CORVANE_E_INVALIDARG for null data or length 0,
    // CORVANE_E_OUTOFMEMORY when no buffer can be had (nothing is queued then). The queue
    // has no limit.
    virtual int32_t PushData(const void* data, uint32_t length, uint32_t rotation, uint32_t duration) = 0;
    // Pacing on, anchored at `mediaTime` now: from here a picture goes out when the media
    // clock reaches its presentation time. A picture waiting for its time is paced again.
    virtual int32_t SetMode(uint32_t mediaTime) = 0;
    // Pacing off: pictures go out as soon as they are decoded, a waiting one at once.
    virtual int32_t ClearMode() = 0;
    // Waits, at most `timeoutMs`, until every queued packet has been decoded and each picture
    // has gone down the chain: CORVANE_OK; CORVANE_FALSE when the time ran out first or the
    // delivery thread does not run.
    virtual int32_t WaitIdle(uint32_t timeoutMs) = 0;

protected:
    ~IMiravonVideoSource() = default;
};

// The shared services a source keeps (each with a reference of its own).
struct MiravonVideoSourceServices {
    IClock* clock = nullptr;                      // the framework clock: timestamps and pacing
    IMemoryBufferAllocator* allocator = nullptr;  // frame memory for the plug-in's pictures
    ITimeSchedule* timeSchedule = nullptr;        // the pacing timers
};

class CMiravonVideoSource final : public CTvnUnknown,
                                  public IMiravonVideoSource,
                                  public CVideoOutput,
                                  public ITimeScheduleSink {
public:
    CMiravonVideoSource() = default;

    // Answers IMiravonVideoSource and IVideoTeeOutput with its IMiravonVideoSource part.
    TVN_DECLARE_UNKNOWN
    // Asks the plug-in's check, keeps the services and builds the inner chain (output,
    // deliver adaptor with its thread, tee). False when a service is missing, the plug-in
    // refuses or a node cannot be made.
    bool Init(IMiravonVideoSourceTranscodePlugin* plugin, IMiravonVideoSourceObserver_RealTime* observer,
              const MiravonVideoSourceServices& services);

    // The tee's operations. Connect also hands a newly connected input the last picture at
    // once, as a copy stamped with the clock's time.
    int32_t Connect(IVideoInput* sink) override;
    int32_t Disconnect(IVideoInput* sink) override;
    int32_t GetConnected(uint32_t index, IVideoInput** out) override;
    int32_t IsConnected(IVideoInput* sink) override;

    int32_t Start() override;
    int32_t Stop() override;
    int32_t PushData(const void* data, uint32_t length, uint32_t rotation, uint32_t duration) override;
    int32_t SetMode(uint32_t mediaTime) override;
    int32_t ClearMode() override;
    int32_t WaitIdle(uint32_t timeoutMs) override;

    // The pacing timer fired.
    int32_t OnTimer() override;

private:
    struct QueuedPacket {
        uint32_t rotation;
        uint32_t duration;
        CSimpleBuffer* buffer;  // one reference
    };
    // A decoded picture as the plug-in handed it over.
    struct Picture {
        IMemoryBuffer* buffer = nullptr;  // one reference
        uint32_t format = 0;
        uint32_t formatFlag = 0;
        uint32_t size[2] = {0, 0};
        uint32_t rect[4] = {0, 0, 0, 0};
        uint32_t timestamp = 0;
        uint64_t decodeStartNs = 0;  // with frame timing on: when its packet's decode began
    };
    struct Pacing {
        uint32_t delay = 0;  // milliseconds still to wait
        bool on = false;     // pacing was on: `position` is the media position
        uint32_t position = 0;
    };
    enum class WaitEnd { Deliver, Stopped };

    // Disposes of queued packets, lets the chain and the services go, resets the plug-in.
    ~CMiravonVideoSource() override;

    static void DeliveryLoop(void* self);
    // Decodes one queued packet and delivers what comes out; false when stopped meanwhile.
    bool DecodeAndDeliver(QueuedPacket packet);
    Pacing ComputePacing(uint32_t timestamp);
    // Waits while the picture is early; Stopped when Stop came first.
    WaitEnd WaitForPresentation(Pacing* pacing, uint32_t timestamp);
    void DeliverPicture(const Picture& picture);
    // Wakes a pacing wait so that it computes its delay again.
    void Repace();
    // Waits until the adaptor has handed on every picture it was given: true; false at Stop or
    // once `timeoutMs` passed on the clock since `start`.
    bool WaitHandedOn(uint32_t start, uint32_t timeoutMs);
    bool Stopping();

    IClock* m_pClock = nullptr;                      // one reference
    IMemoryBufferAllocator* m_pAllocator = nullptr;  // one reference
    IMiravonVideoSourceObserver_RealTime* m_pObserver = nullptr;
    ITimeSchedule* m_pTimeSchedule = nullptr;  // one reference
    IMiravonVideoSourceTranscodePlugin* m_pPlugin = nullptr;
    CSimpleBufferPoolMostSharing m_pool{"CMiravonSource::m_pool", 16};
    CThread m_thread;
    CCriticalSection m_queueLock{0};
    CConditionVariable m_queueWake;
    CConditionVariable m_timerWake;
    CConditionVariable m_idleWake;  // the delivery thread came back to an empty queue, or stopped
    uint8_t m_stop = 0;
    uint8_t m_timerFired = 1;  // 1 when no pacing wait is in progress or its timer fired
    uint8_t m_repace = 0;      // the pacing changed during a wait
    uint8_t m_busy = 0;        // the delivery thread works on a packet it took
    std::deque<QueuedPacket> m_queue;
    CCriticalSection m_paceLock{0};
    uint8_t m_pacing = 0;
    uint32_t m_paceMediaTime = 0;
    uint32_t m_paceRate = 1000;
    uint32_t m_paceStart = 0;
    IVideoTeeOutput* m_pTeeOutput = nullptr;  // one reference
    IVideoDeliverIdle* m_pDeliverIdle = nullptr;  // the deliver adaptor's; one reference
    IContainer* m_pLastFrame = nullptr;       // one reference
};

// A new source over the plug-in with its inner chain wired and one reference:
// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init
// fails (a null plug-in among the reasons).
int32_t CreateMiravonVideoSource(IMiravonVideoSourceTranscodePlugin* plugin,
                                 IMiravonVideoSourceObserver_RealTime* observer,
                                 const MiravonVideoSourceServices& services, IMiravonVideoSource** out);

}  // namespace Corvane
