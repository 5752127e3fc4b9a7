// The receive side of one native share data connection as video-framework objects: the
// data-share session, which the content factory hands out, routes RTCP sender reports to its
// channels and lends them a packet pool, a task worker and the clock; and its receive
// channel, which turns the RTP packets of one stream into timed screen-share frames and
// cursor frames on its output pin.
//
// A channel's packets go: the connection's thread checks and copies each into a pooled 2 KiB
// buffer and queues it (at most kMaxArrivalPackets: a worker that falls behind must not make
// us hold every packet of the session); the session's task worker runs FEC, frame assembly
// and the reference check; the channel's frame thread decodes, holds each frame until its
// playout time and delivers it; the cursor thread does the same for cursor messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "asproxy/cursor_decoder.h"
#include "asproxy/playout_clock.h"
#include "asproxy/rtcp_parser.h"
#include "asproxy/rtp_fec.h"
#include "asproxy/share_assembly.h"
#include "asproxy/share_decoders.h"
#include "common/platform/util/ref_count.h"
#include "source/buffer_pool.h"
#include "source/clock.h"
#include "source/interface_ids.h"
#include "source/locks.h"
#include "source/pins.h"
#include "source/task_worker.h"
#include "source/time_schedule.h"
#include "source/tvn_unknown.h"

namespace Corvane {

// What the session sends through: the share data connection's transport.
class IRtpTransport {
public:
    virtual int32_t SendRtp(uint32_t a, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t SendRtcp(uint32_t a, const uint8_t* data, uint32_t length, uint32_t d, uint32_t e) = 0;

protected:
    ~IRtpTransport() = default;
};

// What a channel tells its owner, from its worker threads.
class IDSRecvChannelObserver_RealTime {
public:
    virtual void OnRecoveryRequest(uint8_t layer, uint16_t frameId, uint16_t lastDecodable, uint8_t flag) = 0;
    virtual void OnFrameCaptureTime(uint64_t captureTimeMs) = 0;
    virtual void OnDecodeEvent(const char* text, int length) = 0;

protected:
    ~IDSRecvChannelObserver_RealTime() = default;
};

// Restores payloads that the sender transformed; kind is the frame's transform kind.
class IPayloadTransformer {
public:
    virtual int32_t GetRestoredLength(uint8_t kind, const uint8_t* input, uint32_t length, uint32_t* outLength) = 0;
    virtual int32_t Restore(uint8_t kind, const uint8_t* input, uint32_t length, uint8_t* output,
                            uint32_t* outLength) = 0;

protected:
    ~IPayloadTransformer() = default;
};

class IDSRecvChannel : public IASOutput {
public:
    // 0 queued, 1 dropped, CORVANE_E_INVALIDARG, CORVANE_E_OUTOFMEMORY (no buffer, or the
    // arrival queue is full).
    virtual int32_t OnRtpPacket(const uint8_t* data, uint32_t length, uint32_t arrivalMs) = 0;
    virtual int32_t OnCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length, uint32_t arrivalMs) = 0;
    // A buffer of kDSPacketBufferSize bytes from the session's packet pool for a packet written
    // in place and handed over by OnRtpBuffer; null without one.
    virtual CSimpleBuffer* GetPacketBuffer() = 0;
    // OnRtpPacket for a packet already in such a buffer (its length set), without a copy. The
    // channel takes over the reference whatever the result.
    virtual int32_t OnRtpBuffer(CSimpleBuffer* packet, uint32_t arrivalMs) = 0;
    // The sender-clock time (fraction, seconds) the audio plays now.
    virtual int32_t SetClockReference(uint32_t ntpLow, uint32_t ntpHigh) = 0;
    virtual int32_t SetRealTimeMode(uint8_t realTime) = 0;
    virtual int32_t SetPayloadTransformer(IPayloadTransformer* transformer) = 0;
    virtual int32_t SetFecMode(uint32_t mode, uint8_t fecPayloadType) = 0;
    virtual int32_t GetFecMode(uint32_t* mode, uint8_t* fecPayloadType) = 0;
    virtual int32_t PollDecodeState() = 0;

protected:
    ~IDSRecvChannel() = default;
};

class IDumpInfo : public ITvnUnknown {
public:
    virtual int32_t SetDumpText(const char* text) = 0;

protected:
    ~IDumpInfo() = default;
};

class IDSSession : public ITvnUnknown {
public:
    // CORVANE_E_FAIL when the key has a channel or the channel does not start.
    virtual int32_t CreateRecvChannel(uint32_t streamKey, int32_t codecSelector,
                                      IDSRecvChannelObserver_RealTime* observer, IDSRecvChannel** out) = 0;
    virtual int32_t Reserved4(uint32_t, uint32_t, uint32_t, uint32_t, void*) { return CORVANE_E_NOTIMPL; }
    // Compound RTCP; always 0.
    virtual int32_t ProcessRtcp(const uint8_t* data, uint32_t length) = 0;

protected:
    ~IDSSession() = default;
};

// A channel as its session sees it.
class IDSRecvObj {
public:
    virtual void OnSenderReport(uint32_t ntpLow, uint32_t ntpHigh, uint32_t rtpTimestamp) = 0;

protected:
    ~IDSRecvObj() = default;
};

// The session as its channels see it.
class IDSSessionObj {
public:
    virtual void SetUserValue(int32_t value) = 0;
    virtual void RegisterChannel(uint32_t streamKey, IDSRecvObj* channel) = 0;
    virtual void ClearUserValue() = 0;
    virtual void UnregisterChannel(uint32_t streamKey) = 0;
    virtual int32_t SendRtp(uint32_t a, const uint8_t* data, uint32_t length) = 0;
    virtual int32_t SendRtcp(uint32_t a, const uint8_t* data, uint32_t length) = 0;
    virtual CSimpleBufferPoolBase* GetBufferPool() = 0;
    virtual ITaskWorker* GetTaskWorker() = 0;
    virtual IClock* GetClock() = 0;

protected:
    ~IDSSessionObj() = default;
};

inline constexpr uint32_t kDSPacketBufferSize = 2048;
inline constexpr size_t kMaxArrivalPackets = 4096;

class CDSSession final : public CTvnUnknown, public IDSSession, public IRtcpProcessCallback, public IDSSessionObj {
public:
    CDSSession();
    TVN_DECLARE_UNKNOWN

    // Keeps the clock (the global context's unless a test gives one) and the transport;
    // false without a clock.
    bool Init(IRtpTransport* transport, IClock* clock = nullptr);

    int32_t CreateRecvChannel(uint32_t streamKey, int32_t codecSelector, IDSRecvChannelObserver_RealTime* observer,
                              IDSRecvChannel** out) override;
    int32_t ProcessRtcp(const uint8_t* data, uint32_t length) override;

    void OnSenderReport(uint32_t ssrc, const rtcp_sender_info_t& info, const rtcp_report_block_t& block,
                        uint8_t hasBlock) override;
    void OnReceiverReport(uint32_t, const rtcp_report_block_t&, uint8_t) override {}
    void OnBye(const uint32_t*, uint8_t, const char*) override {}
    void OnApp(uint32_t, uint8_t, const uint8_t*, const uint8_t*, size_t) override {}
    void OnFir(uint32_t) override {}
    void OnNack(uint32_t, uint32_t, const uint32_t*, size_t) override {}
    void OnPli(uint32_t, uint32_t) override {}
    void OnSli(uint32_t, uint32_t, const uint32_t*, size_t) override {}

    void SetUserValue(int32_t value) override;
    void RegisterChannel(uint32_t streamKey, IDSRecvObj* channel) override;
    void ClearUserValue() override;
    void UnregisterChannel(uint32_t streamKey) override;
    int32_t SendRtp(uint32_t a, const uint8_t* data, uint32_t length) override;
    int32_t SendRtcp(uint32_t a, const uint8_t* data, uint32_t length) override;
    CSimpleBufferPoolBase* GetBufferPool() override { return &m_pool; }
    ITaskWorker* GetTaskWorker() override { return m_pTaskWorker.get(); }
    IClock* GetClock() override { return m_pClock.get(); }

private:
    ~CDSSession() override;

    CSimpleBufferPoolMostSharing m_pool;
    CTvnPtr<ITaskWorker> m_pTaskWorker;
    CTvnPtr<IClock> m_pClock;
    IRtpTransport* m_pTransport = nullptr;
    int32_t m_userValue = 0;
    CCriticalSection m_userLock{0};
    std::map<uint32_t, IDSRecvObj*> m_channels;
    CCriticalSection m_channelLock{0};
};

// The free form of the content factory's operation.
int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out);
// Registers (or removes) the content factory's maker of sessions.
void RegisterDSSessionMaker(bool on);

class CDSRecvChannel final : public CTvnUnknown,
                             public IDSRecvChannel,
                             public CDSDecoder::IDSDecoderSink,
                             public IDSRecvObj,
                             public ITaskSink,
                             public IDumpInfo {
public:
    CDSRecvChannel();
    TVN_DECLARE_UNKNOWN

    // `codec`, when given, makes the channel's codec decoder in place of the codec's factory.
    static int32_t Create(uint32_t streamKey, int32_t codecSelector, IDSRecvChannelObserver_RealTime* observer,
                          IDSSessionObj* session, IDSRecvChannel** out, CDSDecoder::CodecMaker codec = {});

    int32_t Connect(IASInput* sink) override { return m_output.Connect(sink); }
    int32_t Disconnect() override { return m_output.Disconnect(); }
    int32_t GetConnected(IASInput** out) override { return m_output.GetConnected(out); }
    int32_t OnRtpPacket(const uint8_t* data, uint32_t length, uint32_t arrivalMs) override;
    CSimpleBuffer* GetPacketBuffer() override;
    int32_t OnRtpBuffer(CSimpleBuffer* packet, uint32_t arrivalMs) override;
    int32_t OnCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length, uint32_t arrivalMs) override;
    int32_t SetClockReference(uint32_t ntpLow, uint32_t ntpHigh) override;
    int32_t SetRealTimeMode(uint8_t realTime) override;
    // What the audio side set last, for diagnostics: the mode, and the clock reference
    // (false while none was set).
    uint8_t GetRealTimeMode();
    bool GetClockReference(uint64_t* ntp);
    int32_t SetPayloadTransformer(IPayloadTransformer* transformer) override;
    int32_t SetFecMode(uint32_t mode, uint8_t fecPayloadType) override;
    int32_t GetFecMode(uint32_t* mode, uint8_t* fecPayloadType) override;
    int32_t PollDecodeState() override;

    void OnDecodeEvent(const char* text, int length) override;
    void OnSenderReport(uint32_t ntpLow, uint32_t ntpHigh, uint32_t rtpTimestamp) override;
    void Run() override { RunQueuedPackets(); }
    void Cancel() override { DropQueuedPackets(); }
    int32_t SetDumpText(const char* text) override { return m_decoder.SetTextOption(text); }

    void RunQueuedPackets();
    void DropQueuedPackets();
    // Frames queued for decoding now.
    size_t QueuedFrames();

protected:
    void OnFinalRelease() override;

private:
    // A frame as the assembler made it, the record the decoder reads, with its payload held.
    struct QueuedFrame {
        ShareFrameInfo info;
        PacketRef payload;        // info.payload's reference
        uint64_t receivedNs = 0;  // when its last packet came in, with frame timing on
    };
    struct CursorEntry {
        uint32_t time;
        PacketRef body;
    };
    struct Arrival {
        uint32_t time;
        PacketRef packet;
    };
    // Calls back on a timer-queue thread: only sets a flag and wakes a condition.
    class TimerSink final : public ITimeScheduleSink {
    public:
        TimerSink(CCriticalSection* lock, CConditionVariable* wake, bool* flag) : m_lock(lock), m_wake(wake), m_flag(flag) {}
        int32_t OnTimer() override;

    private:
        CCriticalSection* m_lock;
        CConditionVariable* m_wake;
        bool* m_flag;
    };

    ~CDSRecvChannel() override;
    int32_t Start(uint32_t streamKey, int32_t codecSelector, IDSRecvChannelObserver_RealTime* observer,
                  IDSSessionObj* session, CDSDecoder::CodecMaker codec);
    void Stop();
    uint32_t Now();
    // The header checks of a packet of this stream: 0 passes, 1 drops.
    bool PassesHeaderChecks(const uint8_t* data, uint32_t length) const;
    bool IsMediaPacket(const uint8_t* data, uint32_t length) const;
    // What OnRtpPacket checks before it takes a packet: CORVANE_OK to take it, else its result.
    int32_t CheckArrival(const uint8_t* data, uint32_t length);
    int32_t QueueArrival(PacketRef packet, uint32_t arrivalMs);
    void ProcessPacket(CSimpleBuffer* packet, std::list<QueuedFrame>* out);
    void FrameThread();
    void CursorThread();
    bool DecodeFrame(QueuedFrame& frame, uint32_t backlog, IContainer** out, bool* hasCaptureTime,
                     uint64_t* captureTime, uint64_t* delay);
    // Waits `delay` ms on a one-shot timer; false when the stop flag ended the wait.
    bool WaitTimer(uint64_t delay, TimerSink* sink, CCriticalSection* lock, CConditionVariable* wake,
                   const bool* stop, bool* timerFlag);
    void RequestRecovery(uint8_t layer, uint16_t frameId);
    void NotifyUndecodable(uint8_t layer, uint16_t frameId, uint16_t lastDecodable, uint8_t flag);

    uint32_t m_streamKey = 0;
    uint8_t m_mediaPayloadType = 99;
    IDSSessionObj* m_pSession = nullptr;
    CTvnPtr<ITimeSchedule> m_pTimeSchedule;
    IDSRecvChannelObserver_RealTime* m_pObserver = nullptr;
    // The data connection's thread, which hands in the packets: the first that does. The
    // cursor message assembler is its alone and takes no lock.
    tvn::thread_checker m_connectionThread{0};
    uint32_t m_fecMode = 0;
    // What OnRtpPacket needs of the FEC state (mode set, FEC processor present, its payload
    // type), kept beside it under the FEC lock and read without it: the worker holds that
    // lock through FEC and the reference check, which waits for a running decode, and the
    // connection's thread, which also carries the share's audio, must never wait for a decode.
    std::atomic<uint32_t> m_fecFilter{0};
    void PublishFecFilter();

    CCriticalSection m_cursorLock{0};
    CConditionVariable m_cursorWake, m_cursorTimerWake;
    bool m_cursorStop = false, m_cursorTimerFlag = false;
    std::list<CursorEntry> m_cursorQueue;
    TimerSink m_cursorTimer{&m_cursorLock, &m_cursorTimerWake, &m_cursorTimerFlag};

    CCriticalSection m_frameLock{0};
    CConditionVariable m_frameWake, m_frameTimerWake;
    bool m_frameStop = false, m_frameTimerFlag = false;
    std::list<QueuedFrame> m_frameQueue;
    uint32_t m_queuedBytes = 0;
    TimerSink m_frameTimer{&m_frameLock, &m_frameTimerWake, &m_frameTimerFlag};

    CCriticalSection m_arrivalLock{0};
    std::list<Arrival> m_arrivals;

    std::thread m_cursorThread, m_frameThread;

    CCriticalSection m_fecLock{0};
    std::unique_ptr<ClientRtpPacketProcess> m_pFec;
    struct Notification {
        bool sent = false;
        uint32_t time = 0;
    } m_notifications[5];
    ShareFrameAssembler m_assembler;

    CCriticalSection m_transformLock{0};
    IPayloadTransformer* m_pTransformer = nullptr;
    std::vector<uint8_t> m_transformBuffer;

    CDSDecoder m_decoder;
    CSimpleBufferPoolMostSharing m_framePool{"CDSRecvChannel::m_poolBs", 0};
    CSimpleBufferPoolMostSharing m_cursorPool{"CDSRecvChannel::m_poolCursorBs", 0};

    CCriticalSection m_clockLock{0};
    PlayoutClock m_playout;
    CASCursorDecoder m_cursorDecoder;
    CursorMessageAssembler m_cursorAssembler;
    uint32_t m_lastRecoveryRequest = 0;
    uint8_t m_realTime = 1;
    CASOutput m_output;
};

}  // namespace Corvane
