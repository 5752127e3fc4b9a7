/*
 * Receives a shared screen over RTP, with the mouse pointer as a stream of its own, and delivers
 * decoded pictures and cursors to an output at the times a playout clock sets. The session lends
 * its channels a clock, buffer pool, task worker and transport, and routes RTCP sender reports to
 * them by stream key. In a channel, the connection thread checks and queues packets, the task
 * worker repairs and assembles them into frames, and the frame thread decodes, waits and delivers;
 * cursor messages go from the connection thread straight to the cursor thread. Each queue has its
 * own lock, while the playout clock is shared by all these paths under m_clockLock. Start() must
 * finish its setup before the threads run, and Stop() must join them before it clears what they
 * use.
 */
#include "asproxy/ds_session.h"

#include <cstring>
#include <utility>

#include "asproxy/common/rtp_helpers.h"
#include "asproxy/rtp_extensions.h"
#include "common/platform/util/check.h"
#include "os/thread_priority.h"
#include "source/content.h"
#include "source/frame_timing.h"
#include "source/global_context.h"

namespace Corvane {

namespace {

constexpr uint32_t kRecoveryRequestSpacingMs = 3000;
constexpr uint32_t kNotificationSpacingMs = 200;
// Bounds the index into m_notifications: layers 0 to 4 are reported, and a higher layer number is
// ignored.
constexpr uint8_t kNotifiedLayers = 5;
// The bits of the FEC filter beside its payload type (bits 0-7).
constexpr uint32_t kFecFilterOn = 0x100;
// Tells a known FEC payload type of 0 from having no FEC processor. With FEC on and payload type
// 100 the filter is 0x100 | 0x200 | 0x64 = 0x364.
constexpr uint32_t kFecFilterHasFec = 0x200;

}  // namespace

// --- CDSSession -------------------------------------------------------------------------------

CDSSession::CDSSession() : m_pool("CDSSession::m_pool", 0) {}

CDSSession::~CDSSession() {
    // Waits out any operation still in progress.
    { CAutoLock wait(&m_userLock); }
    { CAutoLock wait(&m_channelLock); }
    m_pTaskWorker = CTvnPtr<ITaskWorker>();
    m_pClock = CTvnPtr<IClock>();
    m_pTransport = nullptr;
}

int32_t CDSSession::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IDSSession)) return CopyOut(static_cast<IDSSession*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// A null clock falls back to the global one, and without either the session is unusable. A null
// transport is accepted: the send methods then do nothing and report success.
bool CDSSession::Init(IRtpTransport* transport, IClock* clock) {
    if (clock == nullptr) {
        const SlotObjectHolder<IClock>* holder = CGlobalContext::Instance().GetClock();
        clock = holder != nullptr ? holder->Get() : nullptr;
    }
    if (clock == nullptr) return false;
    // CTvnPtr takes over a reference instead of adding one, so a borrowed pointer needs its own
    // AddRef() first. The transport below gets none, so its owner must keep it alive as long as
    // the session may send.
    clock->AddRef();
    m_pClock = CTvnPtr<IClock>(clock);
    m_pTransport = transport;
    return true;
}

int32_t CDSSession::CreateRecvChannel(uint32_t streamKey, int32_t codecSelector,
                                      IDSRecvChannelObserver_RealTime* observer, IDSRecvChannel** out) {
    // Held through the whole creation, so that two calls with one key cannot both pass the
    // duplicate check. CDSRecvChannel::Start() calls RegisterChannel() on this same thread, which
    // takes the lock again, so the lock has to be recursive.
    CAutoLock lock(&m_channelLock);
    if (m_channels.count(streamKey) != 0) return CORVANE_E_FAIL;
    // The worker is made with the first channel and then shared by the later ones, so a session
    // without channels has none.
    if (!m_pTaskWorker) {
        auto* worker = new (std::nothrow) CTaskWorker();  // owned by its count; m_pTaskWorker keeps one
        if (worker == nullptr) return CORVANE_E_OUTOFMEMORY;
        worker->AddRef();
        void* queried = nullptr;
        const int32_t result = worker->QueryInterface(IID_ITaskWorker, &queried);
        // Drops the reference taken above, leaving the one QueryInterface() gave. If the query
        // failed, this was the last one and the worker goes away here.
        worker->Release();
        if (result < 0) return result;
        m_pTaskWorker = CTvnPtr<ITaskWorker>(static_cast<ITaskWorker*>(queried));
    }
    const int32_t result = CDSRecvChannel::Create(streamKey, codecSelector, observer, this, out);
    return result < 0 ? result : CORVANE_OK;
}

int32_t CDSSession::ProcessRtcp(const uint8_t* data, uint32_t length) {
    if (data != nullptr) ParseRtcpCompound(data, length, this);
    return CORVANE_OK;
}

void CDSSession::OnSenderReport(uint32_t ssrc, const rtcp_sender_info_t& info, const rtcp_report_block_t&,
                                uint8_t) {
    // Stays locked during the call into the channel, so a channel being stopped on another thread
    // waits in UnregisterChannel() until the report has been handled. Reports for an unknown SSRC
    // are dropped.
    CAutoLock lock(&m_channelLock);
    const auto found = m_channels.find(ssrc);
    if (found == m_channels.end()) return;
    // The 64-bit NTP time is split with the low half first: 0x0000000500000007 is passed on as 7,
    // then 5.
    found->second->OnSenderReport(static_cast<uint32_t>(info.ntp), static_cast<uint32_t>(info.ntp >> 32),
                                  info.rtp_timestamp);
}

void CDSSession::SetUserValue(int32_t value) {
    CAutoLock lock(&m_userLock);
    m_userValue = value;
}

void CDSSession::ClearUserValue() {
    CAutoLock lock(&m_userLock);
    m_userValue = 0;
}

void CDSSession::RegisterChannel(uint32_t streamKey, IDSRecvObj* channel) {
    CAutoLock lock(&m_channelLock);
    m_channels[streamKey] = channel;
}

void CDSSession::UnregisterChannel(uint32_t streamKey) {
    CAutoLock lock(&m_channelLock);
    m_channels.erase(streamKey);
}

int32_t CDSSession::SendRtp(uint32_t a, const uint8_t* data, uint32_t length) {
    // Without a transport the data is dropped and the call still succeeds, so the result does not
    // prove that anything was sent.
    return m_pTransport != nullptr ? m_pTransport->SendRtp(a, data, length) : CORVANE_OK;
}

int32_t CDSSession::SendRtcp(uint32_t a, const uint8_t* data, uint32_t length) {
    return m_pTransport != nullptr ? m_pTransport->SendRtcp(a, data, length, 1, 0) : CORVANE_OK;
}

int32_t CreateDSSession(IRtpTransport* transport, IDSSession** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* session = new (std::nothrow) CDSSession();  // owned by its count: `hold`, then the caller
    if (session == nullptr) return CORVANE_E_OUTOFMEMORY;
    session->AddRef();
    // Takes over the reference from AddRef() above. On a failed Init() it destroys the session; on
    // success the caller's reference from QueryInterface() outlives it.
    const CTvnPtr<CDSSession> hold(session);
    if (!session->Init(transport)) return CORVANE_E_FAIL;
    void* queried = nullptr;
    const int32_t result = session->QueryInterface(IID_IDSSession, &queried);
    *out = static_cast<IDSSession*>(queried);
    return result;
}

void RegisterDSSessionMaker(bool on) {
    NodeMaker make;
    // With `on` false the empty maker is stored in the slot, replacing the one set before.
    if (on) {
        make = [](const NodeRequest& request, ITvnUnknown** out) {
            // The cast of request.object is unchecked: whoever fills the request for this slot
            // must put an IRtpTransport there. The session pointer stays null on failure, and so
            // does *out.
            IDSSession* session = nullptr;
            const int32_t result = CreateDSSession(static_cast<IRtpTransport*>(request.object), &session);
            *out = session;
            return result;
        };
    }
    SetNodeMaker(ContentSlot_DSSession, std::move(make));
}

// --- CDSRecvChannel ---------------------------------------------------------------------------

CDSRecvChannel::CDSRecvChannel() = default;

CDSRecvChannel::~CDSRecvChannel() {
    Stop();
}

int32_t CDSRecvChannel::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IDSRecvChannel) || IsEqualTvnGuid(iid, IID_IASOutput))
        return CopyOut(static_cast<IDSRecvChannel*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDumpInfo)) return CopyOut(static_cast<IDumpInfo*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CDSRecvChannel::Create(uint32_t streamKey, int32_t codecSelector, IDSRecvChannelObserver_RealTime* observer,
                               IDSSessionObj* session, IDSRecvChannel** out, CDSDecoder::CodecMaker codec) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* channel = new (std::nothrow) CDSRecvChannel();  // owned by its count: `hold`, then the caller
    if (channel == nullptr) return CORVANE_E_OUTOFMEMORY;
    channel->AddRef();
    const CTvnPtr<CDSRecvChannel> hold(channel);
    // When Start() fails, `hold` drops the last reference and the destructor runs Stop(), which
    // undoes whatever part of the start was done. Every failure is reported as CORVANE_E_FAIL,
    // whatever its cause.
    if (channel->Start(streamKey, codecSelector, observer, session, std::move(codec)) != CORVANE_OK) return CORVANE_E_FAIL;
    void* queried = nullptr;
    const int32_t result = channel->QueryInterface(IID_IDSRecvChannel, &queried);
    *out = static_cast<IDSRecvChannel*>(queried);
    return result;
}

int32_t CDSRecvChannel::Start(uint32_t streamKey, int32_t codecSelector, IDSRecvChannelObserver_RealTime* observer,
                              IDSSessionObj* session, CDSDecoder::CodecMaker codec) {
    if (session == nullptr || session->GetClock() == nullptr) return CORVANE_E_FAIL;
    // Has to come before m_decoder.Init(); an empty maker leaves the decoder's own choice in
    // place.
    if (codec) m_decoder.SetCodecMaker(std::move(codec));
    CTimeScheduleGuard schedule;
    if (schedule.Get() == nullptr) return CORVANE_E_FAIL;
    if (!m_cursorDecoder.Init() || !m_decoder.Init(codecSelector, this)) return CORVANE_E_FAIL;
    m_assembler.Reset();
    m_cursorAssembler.Reset();
    m_pFec = std::make_unique<ClientRtpPacketProcess>();
    m_playout.Init();
    m_pObserver = observer;
    schedule.Get()->AddRef();
    m_pTimeSchedule = CTvnPtr<ITimeSchedule>(schedule.Get());
    for (Notification& n : m_notifications)
        n = {};
    m_streamKey = streamKey;
    {
        CAutoLock lock(&m_fecLock);
        m_fecMode = 0;
        // Needs m_pFec to exist already, as the filter takes its payload type from there. It
        // replaces the filter that CheckArrival() reads.
        PublishFecFilter();
    }
    m_cursorStop = m_frameStop = false;
    m_cursorTimerFlag = m_frameTimerFlag = false;
    m_queuedBytes = 0;
    m_pSession = session;  // before the threads, which read its clock
    try {
        m_cursorThread = std::thread([this] {
            os::set_thread_name("share.cursor");
            CursorThread();
        });
        m_frameThread = std::thread([this] {
            os::set_thread_name("share.frames");
            FrameThread();
        });
    } catch (const std::system_error&) {
        // If only the second thread failed to start, the first is already running. It is not
        // joined here but by Stop(), through the destructor, once Create() lets go of the channel.
        return CORVANE_E_FAIL;
    }
    m_lastRecoveryRequest = 0;
    m_realTime = 1;
    // Comes last, so that sender reports from the session reach only a channel that is fully set
    // up.
    session->RegisterChannel(streamKey, this);
    return CORVANE_OK;
}

// A run posted by QueueArrival() may still be waiting on the task worker and must not reach a
// destroyed channel. The removal needs m_pSession, which Stop() sets to null.
void CDSRecvChannel::OnFinalRelease() {
    if (m_pSession != nullptr && m_pSession->GetTaskWorker() != nullptr)
        m_pSession->GetTaskWorker()->RemoveTask(this);
}

// Also cleans up after a Start() that failed halfway, so each step has to cope with members that
// were never set. It must not run on the cursor or frame thread, since a thread cannot join
// itself.
void CDSRecvChannel::Stop() {
    {
        // The flag is set under the lock the thread holds between testing it and going to sleep,
        // so the wake cannot be missed. Both conditions are woken because the thread may be
        // waiting for a message or for its timer.
        CAutoLock lock(&m_cursorLock);
        m_cursorStop = true;
        m_cursorWake.WakeAll();
        m_cursorTimerWake.WakeAll();
    }
    {
        CAutoLock lock(&m_frameLock);
        m_frameStop = true;
        m_frameWake.WakeAll();
        m_frameTimerWake.WakeAll();
    }
    // Everything below is cleared only after the joins: the threads use the decoders, the observer
    // and the time schedule without a lock that would protect them from this.
    if (m_cursorThread.joinable()) m_cursorThread.join();
    if (m_frameThread.joinable()) m_frameThread.join();
    if (m_pSession != nullptr) m_pSession->UnregisterChannel(m_streamKey);
    DropQueuedPackets();
    {
        CAutoLock lock(&m_cursorLock);
        m_cursorQueue.clear();
        m_cursorTimerFlag = false;
    }
    {
        CAutoLock lock(&m_frameLock);
        m_frameQueue.clear();
        m_queuedBytes = 0;
        m_frameTimerFlag = false;
    }
    for (Notification& n : m_notifications)
        n = {};
    m_cursorDecoder.Reset();
    m_decoder.Uninit();
    {
        CAutoLock lock(&m_fecLock);
        m_assembler.Reset();
        m_pFec.reset();
        m_fecMode = 0;
        PublishFecFilter();
    }
    m_cursorAssembler.Reset();
    {
        CAutoLock lock(&m_clockLock);
        m_playout.Init();
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<uint8_t>().swap(m_transformBuffer);
    m_pSession = nullptr;
    m_streamKey = 0;
    m_pObserver = nullptr;
    m_pTimeSchedule = CTvnPtr<ITimeSchedule>();
}

uint32_t CDSRecvChannel::Now() {
    // Without a session or clock the time reads as 0 instead of failing.
    IClock* clock = m_pSession != nullptr ? m_pSession->GetClock() : nullptr;
    return clock != nullptr ? clock->Now() : 0;
}

bool CDSRecvChannel::PassesHeaderChecks(const uint8_t* data, uint32_t length) const {
    // The order matters: the SSRC is read from the header only once rtp_check() has accepted it.
    return rtp_check(data, length) && rtp_get_ssrc(data) == m_streamKey;
}

bool CDSRecvChannel::IsMediaPacket(const uint8_t* data, uint32_t length) const {
    return rtp_get_payload_type(data) == m_mediaPayloadType && IsFrameInfoPacket(data, length);
}

// Returns CORVANE_OK for a packet to be queued, 1 for one that is not meant for this channel and
// can be ignored, and an error code for bad arguments, a missing session or a full queue.
int32_t CDSRecvChannel::CheckArrival(const uint8_t* data, uint32_t length) {
    TVN_DCHECK(m_connectionThread.on_owner_thread());
    if (data == nullptr || length == 0 || length > kDSPacketBufferSize) return CORVANE_E_INVALIDARG;
    if (!PassesHeaderChecks(data, length)) return 1;
    const uint8_t type = rtp_get_payload_type(data);
    if (type == m_mediaPayloadType) {
        if (!IsFrameInfoPacket(data, length)) return 1;
    } else {
        // Read from an atomic, so the connection thread need not wait for m_fecLock, which is held
        // while packets are repaired and assembled. With FEC on, a non-media packet passes only if
        // it has the FEC payload type: under filter 0x364, type 100 goes on and type 101 is
        // ignored. With FEC off, other types pass here and are left to ProcessPacket().
        const uint32_t filter = m_fecFilter.load(std::memory_order_acquire);
        if ((filter & kFecFilterOn) != 0 && ((filter & kFecFilterHasFec) == 0 || type != (filter & 0xFF)))
            return 1;
    }
    if (m_pSession == nullptr) return CORVANE_E_FAIL;
    // A worker that falls behind must not make us keep every packet: FEC and NACK recover what
    // is refused here.
    CAutoLock lock(&m_arrivalLock);
    // The lock is released before QueueArrival() adds the packet. The bound still holds because
    // packets arrive on one thread only, so in between the queue can only shrink.
    if (m_arrivals.size() >= kMaxArrivalPackets) return CORVANE_E_OUTOFMEMORY;
    return CORVANE_OK;
}

int32_t CDSRecvChannel::QueueArrival(PacketRef packet, uint32_t arrivalMs) {
    bool post = false;
    {
        CAutoLock lock(&m_arrivalLock);
        // Only the packet that finds the queue empty posts the task, as one run drains everything.
        // If three packets come before the worker starts, the first posts and the other two are
        // picked up by the same run.
        post = m_arrivals.empty();
        m_arrivals.push_back({arrivalMs, std::move(packet)});
    }
    if (post && m_pSession->GetTaskWorker() != nullptr) m_pSession->GetTaskWorker()->AddTask(this);
    return CORVANE_OK;
}

int32_t CDSRecvChannel::OnRtpPacket(const uint8_t* data, uint32_t length, uint32_t arrivalMs) {
    if (const int32_t checked = CheckArrival(data, length); checked != CORVANE_OK) return checked;
    CSimpleBuffer* buffer = GetPacketBuffer();
    if (buffer == nullptr) return CORVANE_E_OUTOFMEMORY;
    // Fits because CheckArrival() has refused anything longer than kDSPacketBufferSize, the size
    // the buffer was requested with.
    std::memcpy(buffer->GetData(), data, length);
    buffer->SetLength(length);
    return QueueArrival(PacketRef::Adopt(buffer), arrivalMs);
}

CSimpleBuffer* CDSRecvChannel::GetPacketBuffer() {
    return m_pSession != nullptr ? m_pSession->GetBufferPool()->GetBuffer(kDSPacketBufferSize) : nullptr;
}

int32_t CDSRecvChannel::OnRtpBuffer(CSimpleBuffer* packet, uint32_t arrivalMs) {
    if (packet == nullptr) return CORVANE_E_INVALIDARG;
    // Takes over the caller's reference before any check, so the buffer is released on refusal too
    // and the caller must not release it again.
    PacketRef held = PacketRef::Adopt(packet);
    if (const int32_t checked = CheckArrival(held.Data(), held.Length()); checked != CORVANE_OK)
        return checked;
    return QueueArrival(std::move(held), arrivalMs);
}

void CDSRecvChannel::RunQueuedPackets() {
    CAutoLock arrivals(&m_arrivalLock);
    while (!m_arrivals.empty()) {
        Arrival arrival = std::move(m_arrivals.front());
        m_arrivals.pop_front();
        // Unlocked while the packet is processed, so that the connection thread can go on
        // queueing. A packet that arrives now may find the queue empty and post another run; if
        // this loop takes it first, that run finds nothing to do.
        m_arrivalLock.Unlock();
        std::list<QueuedFrame> frames;
        {
            CAutoLock fec(&m_fecLock);
            ProcessPacket(arrival.packet.Get(), &frames);
        }
        arrival.packet.Reset();
        if (!frames.empty()) {
            // Frames are gathered in a local list first, so m_frameLock is not held during
            // assembly and the frame thread can keep taking work. The byte count is raised here
            // and lowered in FrameThread() by the same rule, under the same lock.
            CAutoLock lock(&m_frameLock);
            for (const QueuedFrame& f : frames)
                m_queuedBytes += f.payload ? f.payload.Length() : 0;
            m_frameQueue.splice(m_frameQueue.end(), frames);
            m_frameWake.Wake();
        }
        // Locked again for the loop test, and because `arrivals` unlocks it on leaving.
        m_arrivalLock.Lock();
    }
}

void CDSRecvChannel::DropQueuedPackets() {
    CAutoLock lock(&m_arrivalLock);
    m_arrivals.clear();
}

size_t CDSRecvChannel::QueuedFrames() {
    CAutoLock lock(&m_frameLock);
    return m_frameQueue.size();
}

void CDSRecvChannel::ProcessPacket(CSimpleBuffer* packet, std::list<QueuedFrame>* out) {
    if (!m_pFec || m_pSession == nullptr) return;
    std::vector<CSimpleBuffer*> recovered;
    m_pFec->ProcessPacket(packet, m_pSession->GetBufferPool(), &recovered);
    for (CSimpleBuffer* r : recovered) {
        // Recovered packets were rebuilt from others and have not been through CheckArrival(), so
        // they get the same header and media checks here. Each comes with a reference that is
        // released below, whether it was admitted or not.
        if (PassesHeaderChecks(r->GetData(), r->GetLength()) && IsMediaPacket(r->GetData(), r->GetLength()))
            m_assembler.AdmitPacket(r);
        r->Release();
    }
    if (rtp_get_payload_type(packet->GetData()) == m_mediaPayloadType) m_assembler.AdmitPacket(packet);

    std::vector<ShareFrameInfo> frames;
    m_assembler.TakeFrames(&m_framePool, &frames);
    const uint64_t receivedNs =
        !frames.empty() && frame_timing_log::instance() != nullptr ? frame_timing_log::now_ns() : 0;
    for (ShareFrameInfo& info : frames) {
        // The frame takes over the payload's reference, so a frame that is turned away below frees
        // its payload by itself. `info` stays readable, as the record is copied. A receivedNs of 0
        // means no receipt time was taken.
        QueuedFrame frame{info, PacketRef::Adopt(info.payload), receivedNs};
        uint8_t state = 0;
        {
            // m_clockLock is taken here with m_fecLock held, in DecodeFrame() with
            // m_transformLock, and in OnSenderReport() with the session's m_channelLock. Code that
            // holds it must therefore take none of those, or two threads could deadlock.
            CAutoLock lock(&m_clockLock);
            state = m_playout.GetState();
        }
        // In the normal state every frame goes on; in the two backlog states only those with flags
        // equal to 1 do, and in any other state none. Frames dropped here are not reported to the
        // observer.
        const bool admitted = state == PlayoutClock::kNormal ||
                              (info.flags == 1 && (state == PlayoutClock::kBacklog || state == PlayoutClock::kBacklogLate));
        if (!admitted) continue;
        // A frame that fails this check is not queued for decoding; the observer is told instead,
        // with the last decodable frame id if there is one.
        if (m_decoder.CheckReference(frame.info)) {
            out->push_back(std::move(frame));
        } else {
            uint16_t lastDecodable = 0;
            const bool flag = m_decoder.GetLastDecodable(&lastDecodable);
            NotifyUndecodable(info.layer, info.frameId, lastDecodable, flag ? 1 : 0);
        }
    }
}

int32_t CDSRecvChannel::OnCursorPacket(uint32_t flag, const uint8_t* data, uint32_t length, uint32_t) {
    TVN_DCHECK(m_connectionThread.on_owner_thread());
    if (data == nullptr || length == 0 || length > kDSPacketBufferSize || flag != 0) return CORVANE_E_INVALIDARG;
    if (m_pSession == nullptr) return CORVANE_E_FAIL;
    CSimpleBuffer* made = m_pSession->GetBufferPool()->GetBuffer(kDSPacketBufferSize);
    if (made == nullptr) return CORVANE_E_OUTOFMEMORY;
    const PacketRef packet = PacketRef::Adopt(made);
    std::memcpy(made->GetData(), data, length);
    made->SetLength(length);
    m_cursorAssembler.AdmitPacket(made);
    std::vector<CursorMessageInfo> messages;
    m_cursorAssembler.TakeMessages(&m_cursorPool, &messages);
    bool appended = false;
    CAutoLock lock(&m_cursorLock);
    for (CursorMessageInfo& message : messages) {
        // Adopted before the test, so that the body of a skipped message is released as well.
        PacketRef body = PacketRef::Adopt(message.body);
        if (!message.assembled || !body) continue;
        m_cursorQueue.push_back({message.time, std::move(body)});
        appended = true;
    }
    if (appended) m_cursorWake.Wake();
    return CORVANE_OK;
}

int32_t CDSRecvChannel::SetClockReference(uint32_t ntpLow, uint32_t ntpHigh) {
    const uint32_t now = Now();
    CAutoLock lock(&m_clockLock);
    m_playout.SetClockReference(ntpLow, ntpHigh, now);
    return CORVANE_OK;
}

int32_t CDSRecvChannel::SetRealTimeMode(uint8_t realTime) {
    CAutoLock lock(&m_clockLock);
    m_realTime = realTime;
    return CORVANE_OK;
}

uint8_t CDSRecvChannel::GetRealTimeMode() {
    CAutoLock lock(&m_clockLock);
    return m_realTime;
}

bool CDSRecvChannel::GetClockReference(uint64_t* ntp) {
    CAutoLock lock(&m_clockLock);
    return ntp != nullptr && m_playout.GetClockReference(ntp);
}

int32_t CDSRecvChannel::SetPayloadTransformer(IPayloadTransformer* transformer) {
    CAutoLock lock(&m_transformLock);
    m_pTransformer = transformer;
    // Freed only when the transformer is removed. The lock makes this wait until DecodeFrame(),
    // whose decoder may be reading the buffer, has finished.
    if (transformer == nullptr) std::vector<uint8_t>().swap(m_transformBuffer);
    return CORVANE_OK;
}

int32_t CDSRecvChannel::SetFecMode(uint32_t mode, uint8_t fecPayloadType) {
    // An RTP payload type has seven bits, so 127 is the highest.
    if (fecPayloadType >= 128) return CORVANE_E_INVALIDARG;
    CAutoLock lock(&m_fecLock);
    if (m_pFec) m_pFec->SetFecPayloadType(fecPayloadType);
    m_fecMode = mode;
    PublishFecFilter();
    return CORVANE_OK;
}

// Must be called with m_fecLock held, after each change to m_fecMode, m_pFec or its payload type;
// otherwise CheckArrival() goes on filtering by the old values.
void CDSRecvChannel::PublishFecFilter() {
    uint32_t filter = m_fecMode != 0 ? kFecFilterOn : 0;
    if (m_pFec) filter |= kFecFilterHasFec | m_pFec->GetFecPayloadType();
    m_fecFilter.store(filter, std::memory_order_release);
}

int32_t CDSRecvChannel::GetFecMode(uint32_t* mode, uint8_t* fecPayloadType) {
    CAutoLock lock(&m_fecLock);
    if (mode != nullptr) *mode = m_fecMode;
    if (fecPayloadType != nullptr) *fecPayloadType = m_pFec ? m_pFec->GetFecPayloadType() : 0;
    return CORVANE_OK;
}

int32_t CDSRecvChannel::PollDecodeState() {
    uint8_t layer = 0;
    uint16_t frameId = 0;
    // Asks for recovery on each poll that finds such a state, without the spacing DecodeFrame()
    // keeps, so the caller's polling sets the rate.
    if (m_pObserver != nullptr && m_decoder.GetLastDecoded(&layer, &frameId) != 0) RequestRecovery(layer, frameId);
    return CORVANE_OK;
}

void CDSRecvChannel::OnDecodeEvent(const char* text, int length) {
    if (m_pObserver != nullptr) m_pObserver->OnDecodeEvent(text, length);
}

void CDSRecvChannel::OnSenderReport(uint32_t ntpLow, uint32_t ntpHigh, uint32_t rtpTimestamp) {
    const uint32_t now = Now();
    CAutoLock lock(&m_clockLock);
    m_playout.SetSenderReport(ntpLow, ntpHigh, rtpTimestamp, now);
}

int32_t CDSRecvChannel::TimerSink::OnTimer() {
    // This must be the lock the waiting thread sleeps with: setting the flag under it keeps the
    // wake from falling between that thread's test and its sleep.
    CAutoLock lock(m_lock);
    *m_flag = true;
    m_wake->Wake();
    return 0;
}

// Returns false only when the channel is stopping. If no timer can be set, or the delay does not
// fit in 32 bits, it returns true at once, so the picture is shown early and not lost.
bool CDSRecvChannel::WaitTimer(uint64_t delay, TimerSink* sink, CCriticalSection* lock, CConditionVariable* wake,
                               const bool* stop, bool* timerFlag) {
    TimerHandle handle = 0;
    if (!m_pTimeSchedule || delay > UINT32_MAX ||
        m_pTimeSchedule->AddTimer(static_cast<uint32_t>(delay), false, sink, &handle) != CORVANE_OK)
        return true;
    bool running = true;
    {
        CAutoLock hold(lock);
        // Tested again after each wake, as a condition variable can wake without cause. The flag
        // is cleared below for the next wait.
        while (!*stop && !*timerFlag)
            wake->SleepCS(*lock);
        running = !*stop;
        *timerFlag = false;
    }
    // Done after the lock is released, because OnTimer() takes the same lock and may be waiting
    // for it.
    m_pTimeSchedule->RemoveTimer(handle);
    return running;
}

void CDSRecvChannel::FrameThread() {
    for (;;) {
        QueuedFrame frame;
        uint32_t backlog = 0;
        {
            CAutoLock lock(&m_frameLock);
            while (!m_frameStop && m_frameQueue.empty())
                m_frameWake.SleepCS(m_frameLock);
            // Stopping wins over queued frames: whatever is left in the queue is discarded by
            // Stop().
            if (m_frameStop) return;
            frame = std::move(m_frameQueue.front());
            m_frameQueue.pop_front();
            m_queuedBytes -= frame.payload ? frame.payload.Length() : 0;
            backlog = static_cast<uint32_t>(m_frameQueue.size());
        }
        IContainer* made = nullptr;
        bool hasCaptureTime = false;
        uint64_t captureTime = 0, delay = 0;
        DecodeFrame(frame, backlog, &made, &hasCaptureTime, &captureTime, &delay);
        const CTvnPtr<IContainer> decoded(made);
        if (decoded && delay != 0 &&
            !WaitTimer(delay, &m_frameTimer, &m_frameLock, &m_frameTimerWake, &m_frameStop, &m_frameTimerFlag))
            return;
        if (m_pObserver != nullptr && hasCaptureTime) m_pObserver->OnFrameCaptureTime(captureTime);
        if (!decoded) continue;
        // Read after the wait, so the drop decision and the timestamp go by the actual time of
        // delivery.
        const uint32_t now = Now();
        bool drop = false;
        {
            CAutoLock lock(&m_clockLock);
            drop = m_playout.ShouldDropFrame(now);
        }
        if (drop) continue;
        SetASFrameTimestamp(decoded.get(), now);
        // The picture travels on by this timestamp: the converter finds the receipt by it.
        if (frame_timing_log* timing = frame_timing_log::instance(); timing != nullptr && frame.receivedNs != 0)
            timing->frame_received(now, frame.receivedNs);
        decoded->Lock();
        m_output.Deliver(decoded.get());
        // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 gives
        // 0x20, or 32.
        const uint32_t spent = Now() - now;
        CAutoLock lock(&m_clockLock);
        m_playout.AddDeliveryTime(spent);
    }
}

bool CDSRecvChannel::DecodeFrame(QueuedFrame& frame, uint32_t backlog, IContainer** out, bool* hasCaptureTime,
                                 uint64_t* captureTime, uint64_t* delay) {
    // Held through decoding, because the transformer and m_transformBuffer must stay as they are
    // until the decoder has read the restored bytes.
    CAutoLock lock(&m_transformLock);
    if (!frame.payload) return false;
    const ShareFrameInfo& info = frame.info;
    // The decoder reads the assembled record itself; a transformed payload is restored first,
    // and the decoder reads the record over the restored bytes.
    DSFrameDesc restored_frame;
    const DSFrameDesc* coded = &info;
    if (info.transform != 0) {
        const uint8_t* data = info.data;
        const uint32_t length = info.length;
        uint32_t restored = 0;
        // An empty payload is refused first, as data[0] and length - 1 below need at least one
        // byte. Keeping `restored` under UINT32_MAX means that written + 1 cannot overflow.
        if (m_pTransformer == nullptr || length < 1 ||
            m_pTransformer->GetRestoredLength(info.transform, data + 1, length - 1, &restored) != 0 ||
            restored >= UINT32_MAX)
            return false;
        m_transformBuffer.resize(size_t{restored} + 1);
        // The first byte is not transformed and is copied as it is. For a length of 101, 100 bytes
        // are restored; if 120 are announced the buffer gets 121, and if 118 are then written the
        // decoder is given 119.
        m_transformBuffer[0] = data[0];
        uint32_t written = restored;
        if (m_pTransformer->Restore(info.transform, data + 1, length - 1, m_transformBuffer.data() + 1, &written) !=
                0 ||
            written > restored)
            return false;
        restored_frame = info;
        restored_frame.data = m_transformBuffer.data();
        restored_frame.length = written + 1;
        coded = &restored_frame;
    }
    bool keyFrameNeeded = false;
    if (m_decoder.Decode(*coded, out, &keyFrameNeeded)) {
        if (info.source_width != 0 && info.source_height != 0)
            SetASFramePictureSize(*out, info.source_width, info.source_height);
        const uint32_t now = Now();
        CAutoLock clock(&m_clockLock);
        m_playout.ScheduleFrame(now, info.timestamp, backlog, m_realTime, hasCaptureTime, captureTime, delay);
        return true;
    }
    if (keyFrameNeeded && m_pObserver != nullptr) {
        const uint32_t now = Now();
        // Limits requests to one per spacing even if every frame fails: after one at 10000, a
        // failure at 13000 is still silent and one at 13001 asks again.
        if (now - m_lastRecoveryRequest > kRecoveryRequestSpacingMs) {
            m_lastRecoveryRequest = now;
            RequestRecovery(frame.info.layer, frame.info.frameId);
        }
    }
    return false;
}

void CDSRecvChannel::RequestRecovery(uint8_t layer, uint16_t frameId) {
    if (m_pObserver != nullptr) m_pObserver->OnRecoveryRequest(layer, frameId, 0, 0);
}

void CDSRecvChannel::NotifyUndecodable(uint8_t layer, uint16_t frameId, uint16_t lastDecodable, uint8_t flag) {
    if (m_pObserver == nullptr || layer >= kNotifiedLayers) return;
    const uint32_t now = Now();
    Notification& slot = m_notifications[layer];
    // Each layer has its own spacing, and `sent` lets its first notice through whatever the clock
    // says. After a notice at 1000, one at 1200 is held back and one at 1201 goes out.
    if (slot.sent && now - slot.time <= kNotificationSpacingMs) return;
    m_pObserver->OnRecoveryRequest(layer, frameId, lastDecodable, flag);
    slot.sent = true;
    slot.time = now;
}

void CDSRecvChannel::CursorThread() {
    for (;;) {
        CursorEntry entry{0, PacketRef()};
        uint32_t left = 0;
        {
            CAutoLock lock(&m_cursorLock);
            while (!m_cursorStop && m_cursorQueue.empty())
                m_cursorWake.SleepCS(m_cursorLock);
            if (m_cursorStop) return;
            entry = std::move(m_cursorQueue.front());
            m_cursorQueue.pop_front();
            left = static_cast<uint32_t>(m_cursorQueue.size());
        }
        IContainer* made = nullptr;
        const bool decoded = m_cursorDecoder.Decode(entry.body.Data(), entry.body.Length(), &made);
        // Releases the message before the possible wait, so its buffer is not held while the
        // cursor is only waiting for its time.
        entry.body.Reset();
        const CTvnPtr<IContainer> cursor(made);
        if (!decoded || !cursor) continue;
        uint64_t delay = 0;
        bool keep = false;
        {
            const uint32_t now = Now();
            CAutoLock lock(&m_clockLock);
            // `left` tells the playout clock how many messages are still queued behind this one.
            // It may decide to skip this cursor, or set a delay to wait before delivery.
            keep = m_playout.ScheduleCursor(now, left, entry.time, &delay);
        }
        if (!keep) continue;
        if (delay != 0 && !WaitTimer(delay, &m_cursorTimer, &m_cursorLock, &m_cursorTimerWake, &m_cursorStop,
                                     &m_cursorTimerFlag))
            return;
        SetCursorFrameTimestamp(cursor.get(), Now());
        cursor->Lock();
        m_output.DeliverCursor(cursor.get());
    }
}

}  // namespace Corvane
