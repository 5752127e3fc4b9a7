/*
 * Mixes the frames of several input ports, over a background and under overlays, into one I420
 * frame per cycle on a thread of its own. Callers change ports, background and overlays under
 * separate locks and mark the mix dirty; Loop takes the mark and either composes anew or, when
 * nothing changed, repeats the last output. In event-driven mode a frame from the leading port
 * also raises a trigger that ends the thread's wait early. Init must succeed before Start, because
 * the thread uses the clock, schedule and allocator it sets up.
 */
#include "source/video_mixer.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"

namespace Corvane {

namespace {

// Width plus height, not area: a 640 by 360 box counts 1000, a 320 by 180 box 500.
int32_t BoxSize(const MixerPortLayout& l) {
    return (l.x1 - l.x0) + (l.y1 - l.y0);
}

// Milliseconds between frames at `rate`; a rate of 0 never ends a period (a division by it
// would leave the period undefined).
uint32_t FramePeriod(float rate) {
    // At 30 frames per second 33.33 is cut to 33 ms. The upper bound is needed because converting
    // a float beyond the uint32_t range is undefined.
    const float period = 1000.0f / rate;
    if (!(rate > 0.0f) || !(period < 4294967296.0f)) return UINT32_MAX;
    return static_cast<uint32_t>(period);
}

// With a 33 ms period, 10 ms of work leaves 23 and 40 ms leaves 0, where a plain subtraction would
// wrap to a huge wait.
uint32_t Remaining(uint32_t period, uint32_t elapsed) {
    return elapsed < period ? period - elapsed : 0;
}

}  // namespace

// Picks a single visible port whose frames trigger a mix, so several ports do not each cause one.
// The largest BoxSize wins and a tie goes to the port nearer the bottom: 600 by 400 and 640 by 360
// both count 1000, so the lower index leads. An index outside the list never leads.
bool LeadsEventDrivenMixing(const MixerPortLayout* bottomFirst, size_t count, size_t index) {
    if (index >= count || bottomFirst[index].visible != 1) return false;
    const int32_t size = BoxSize(bottomFirst[index]);
    for (size_t i = 0; i < count; ++i) {
        if (i == index || bottomFirst[i].visible != 1) continue;
        const int32_t other = BoxSize(bottomFirst[i]);
        if (other > size || (other == size && i < index)) return false;
    }
    return true;
}

bool VideoMixerPortTraits::AcceptsFrame(IContainer* frame) {
    if (!IsValidVideoFrame(frame, VideoFrameCheck_Memory)) return false;
    const uint32_t format = GetVideoFrameFormat(frame);
    return format == VideoPixelFormat_I420 || format == VideoPixelFormat_YV12;
}

bool VideoMixerPortTraits::IsValidLayout(const MixerPortLayout& l) {
    // The strict comparisons rule out empty boxes: corners 0,0 and 0,100 fail because x1 equals
    // x0.
    return l.x0 >= 0 && l.y0 >= 0 && l.x1 >= 0 && l.y1 >= 0 && l.x1 > l.x0 && l.y1 > l.y0;
}

// --- the mixer ------------------------------------------------------------------------------

int32_t CVideoMixer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoMixer)) return CopyOut(static_cast<IVideoMixer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CVideoMixer::Init(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule) {
    uint32_t alignment = 0;
    // An alignment of 0 is caught by the test against 16, since 0 % 16 is 0. The references are
    // taken only after every check has passed, so a failed Init leaves none behind.
    if (clock == nullptr || schedule == nullptr || allocator == nullptr ||
        allocator->GetAlignment(&alignment) != CORVANE_OK || alignment < 16 || alignment % 16 != 0 ||
        !CVideoHelper::Init(allocator))
        return false;
    clock->AddRef();
    m_pClock = clock;
    schedule->AddRef();
    m_pSchedule = schedule;
    return true;
}

CVideoMixer::~CVideoMixer() {
    // The thread has to be joined before the clock and schedule it uses are released.
    Stop();
    m_lastOutput.Reset();
    if (m_pSchedule != nullptr) m_pSchedule->Release();
    if (m_pClock != nullptr) m_pClock->Release();
}

int32_t CVideoMixer::Start() {
    CAutoLock control(&m_controlLock);
    if (m_thread.IsRunning()) return CORVANE_OK;
    {
        // Cleared before the thread starts; a flag left by an earlier Stop would end the new
        // thread at its first wait.
        CAutoLock hold(&m_threadLock);
        m_stop = false;
    }
    return m_thread.Start(&CVideoMixer::Run, this, "video.mixer") ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CVideoMixer::Stop() {
    CAutoLock control(&m_controlLock);
    {
        // Set under the lock that Wait holds while testing the flag, so the change cannot slip in
        // between its test and its sleep.
        CAutoLock hold(&m_threadLock);
        m_stop = true;
    }
    m_wake.WakeAll();
    m_thread.Join();
    return CORVANE_OK;
}

void CVideoMixer::OnPortChanged() {
    CAutoLock hold(&m_dirtyLock);
    m_dirty = true;
}

void CVideoMixer::OnPortFrame(CVideoMixerInputPort* port) {
    // Marked before the trigger is raised, so the cycle it wakes composes the new frame instead of
    // repeating the old one.
    OnPortChanged();
    {
        CAutoLock hold(&m_settingsLock);
        if (m_eventDriven == 0) return;
    }
    bool leads = false;
    {
        // The layouts and the index come from one pass under the list lock, so they match. For a
        // port no longer in the list the index stays SIZE_MAX, and it does not lead.
        CAutoLock list(&m_ports.Lock());
        std::vector<MixerPortLayout> layouts;
        size_t index = SIZE_MAX;
        for (CVideoMixerInputPort* p : m_ports.BottomFirst()) {
            if (p == port) index = layouts.size();
            layouts.push_back(p->GetLayoutCopy());
        }
        leads = LeadsEventDrivenMixing(layouts.data(), layouts.size(), index);
    }
    if (!leads) return;
    {
        CAutoLock hold(&m_threadLock);
        m_trigger = true;
    }
    m_wake.WakeAll();
}

void CVideoMixer::RemovePort(CVideoMixerInputPort* port) {
    m_ports.Remove(port);
    OnPortChanged();
}

void CVideoMixer::MovePort(CVideoMixerInputPort* port, bool top) {
    m_ports.Move(port, top);
    OnPortChanged();
}

int32_t CVideoMixer::CreateInputPort(IVideoMixerInputPort** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    // Owned by its count; the caller ends with it.
    auto* port = new (std::nothrow) CVideoMixerInputPort(this);
    if (port == nullptr) return CORVANE_E_OUTOFMEMORY;
    port->AddRef();
    m_ports.AddOnTop(port);
    OnPortChanged();
    *out = port;
    return CORVANE_OK;
}

int32_t CVideoMixer::SetOverlay(int32_t key, const MixerOverlayDesc* desc) {
    if (desc == nullptr || desc->picture == nullptr || desc->width == 0 || desc->height == 0 ||
        desc->width % 2 != 0 || desc->height % 2 != 0)
        return CORVANE_E_INVALIDARG;
    int64_t width = 0, height = 0;
    {
        // Overlay boxes are checked against the background's size, so a background must be set
        // first.
        CAutoLock hold(&m_backgroundLock);
        if (m_background == nullptr) return CORVANE_E_FAIL;
        width = m_backgroundWidth;
        height = m_backgroundHeight;
    }
    const MixerOverlayDesc& d = *desc;
    // ORing the corners tests all four at once: 10, 20, 31 and 40 give 63, whose lowest bit shows
    // the odd one. Even corners fall on whole chroma samples, which I420 halves in both
    // directions. An empty box passes here and is skipped by Compose.
    if (d.x0 < 0 || d.x0 > d.x1 || d.x1 > width || d.y0 < 0 || d.y0 > d.y1 || d.y1 > height ||
        ((d.x0 | d.y0 | d.x1 | d.y1) & 1) != 0)
        return CORVANE_E_INVALIDARG;
    {
        CAutoLock hold(&m_overlayLock);
        // Replaces an overlay already stored under the key. The picture is kept by pointer and
        // read at each composition, so it must stay valid until the overlay is replaced or
        // removed.
        m_overlays[key] = d;
    }
    OnPortChanged();
    return CORVANE_OK;
}

int32_t CVideoMixer::RemoveOverlay(int32_t key) {
    {
        CAutoLock hold(&m_overlayLock);
        m_overlays.erase(key);
    }
    OnPortChanged();
    return CORVANE_OK;
}

int32_t CVideoMixer::GetOverlay(int32_t key, MixerOverlayDesc* out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    CAutoLock hold(&m_overlayLock);
    const auto found = m_overlays.find(key);
    if (found == m_overlays.end()) return CORVANE_FALSE;
    *out = found->second;
    return CORVANE_OK;
}

int32_t CVideoMixer::SetBackground(const uint8_t* picture, uint32_t width, uint32_t height) {
    {
        CAutoLock hold(&m_backgroundLock);
        // While a background is set, its replacement may not be smaller in either direction, so
        // overlay boxes already accepted still fit: after 1280 by 720, 1920 by 700 is refused.
        if (m_background != nullptr && (width < m_backgroundWidth || height < m_backgroundHeight))
            return CORVANE_E_INVALIDARG;
        // Only the pointer is kept; Compose copies the pixels from it. With null, Compose yields
        // nothing and no frame is sent.
        m_background = picture;
        m_backgroundWidth = width;
        m_backgroundHeight = height;
    }
    OnPortChanged();
    return CORVANE_OK;
}

int32_t CVideoMixer::SetFrameRate(uint32_t framesPerSecond) {
    // The settings do not mark the mix dirty: Loop reads them anew each cycle, and repeated frames
    // carry the current rate too.
    CAutoLock hold(&m_settingsLock);
    m_rate = static_cast<float>(framesPerSecond);
    return CORVANE_OK;
}

int32_t CVideoMixer::SetContentFlag(uint8_t value) {
    CAutoLock hold(&m_settingsLock);
    m_contentFlag = value;
    return CORVANE_OK;
}

int32_t CVideoMixer::SetEventDriven(uint8_t value) {
    CAutoLock hold(&m_settingsLock);
    m_eventDriven = value;
    return CORVANE_OK;
}

// --- the mixing thread ----------------------------------------------------------------------

WaitForResult CVideoMixer::Wait(uint32_t ms, bool orTrigger) {
    // With no time left no timer is armed, but the stop flag is still tested, so a mixer that is
    // always behind its period can be stopped.
    if (ms == 0) {
        CAutoLock hold(&m_threadLock);
        if (m_stop) return WaitFor_Exit;
        const bool triggered = orTrigger && m_trigger;
        if (orTrigger) m_trigger = false;
        return triggered ? WaitFor_Signal : WaitFor_Timeout;
    }
    if (!m_timer.Arm(m_pSchedule, ms)) return WaitFor_NoTimer;
    WaitForResult result = WaitFor_Timeout;
    {
        CAutoLock hold(&m_threadLock);
        while (!m_stop && !m_timer.Fired() && !(orTrigger && m_trigger)) m_wake.SleepCS(m_threadLock);
        // Stop outranks the timer and the timer outranks the trigger. The trigger is cleared
        // whichever won, since the cycle that follows covers it; one raised during that cycle ends
        // the next wait at once.
        result = m_stop ? WaitFor_Exit : m_timer.Fired() ? WaitFor_Timeout : WaitFor_Signal;
        if (orTrigger) m_trigger = false;
    }
    m_timer.Disarm();
    return result;
}

void CVideoMixer::Run(void* self) {
    static_cast<CVideoMixer*>(self)->Loop();
}

void CVideoMixer::Loop() {
    uint32_t elapsed = 0;  // what the previous cycle's work took
    for (;;) {
        float rate = 0;
        bool content = false, eventDriven = false;
        {
            // Read before the wait, so a setting changed during it applies from the next cycle.
            CAutoLock hold(&m_settingsLock);
            rate = m_rate;
            content = m_contentFlag != 0;
            eventDriven = m_eventDriven != 0;
        }
        const WaitForResult woke =
            eventDriven ? WaitForExitAndTimeoutAndTrigger(Remaining(kEventDrivenPeriod, elapsed))
                        : WaitForExitAndTimeout(Remaining(FramePeriod(rate), elapsed));
        if (woke == WaitFor_Exit || woke == WaitFor_NoTimer) return;

        const uint32_t t0 = m_pClock->Now();
        bool dirty = false;
        {
            // The mark is taken before composing; a change that arrives during composition sets it
            // again and is picked up by the next cycle.
            CAutoLock hold(&m_dirtyLock);
            dirty = m_dirty;
            m_dirty = false;
        }
        if (!dirty && m_lastOutput) {
            DeliverRepeat(rate, content);
        } else {
            // Dropped before composing, so when composition or delivery setup fails the next cycle
            // tries again even if nothing has changed.
            m_lastOutput.Reset();
            TvnSize size;
            if (const CTvnPtr<IMemoryBuffer> canvas = Compose(&size)) DeliverComposition(canvas.get(), size, rate, content);
        }
        // Covers composing and delivering, and is taken off the next wait. The unsigned
        // subtraction survives a wrap of the 32-bit time: from 4294967290 to 4 is 10 ms.
        elapsed = m_pClock->Now() - t0;
    }
}

void CVideoMixer::DeliverRepeat(float rate, bool content) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return;
    const CTvnPtr<IContainer> frame(made);
    // The repeat gets its own container, because its flag, rate and timestamp differ from those of
    // m_lastOutput, which stays as composed for further repeats.
    if (m_lastOutput->CopyAllItems(made) != CORVANE_OK || made->SetBool(VFKEY_REPEATED, 1) != CORVANE_OK ||
        (content && made->SetBool(VFKEY_CONTENT_FLAG, 1) != CORVANE_OK) ||
        made->SetFloat(VFKEY_FRAME_RATE, rate) != CORVANE_OK || !SetVideoFrameTimestamp(made, m_pClock->Now()))
        return;
    made->Lock();
    CVideoOutput::Deliver(made);
}

void CVideoMixer::DeliverComposition(IMemoryBuffer* buffer, const TvnSize& size, float rate, bool content) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return;
    CTvnPtr<IContainer> frame(made);
    const TvnRect whole{0, 0, static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)};
    if (!SetVideoFrameBuffer(made, buffer) || !SetVideoFrameFormat(made, VideoPixelFormat_I420) ||
        !SetVideoFrameFormatFlag(made, 0) || !SetVideoFrameSize(made, size.width, size.height) ||
        !SetVideoFrameValidRect(made, whole) || !SetVideoFrameTimestamp(made, m_pClock->Now()) ||
        (content && made->SetBool(VFKEY_CONTENT_FLAG, 1) != CORVANE_OK) ||
        made->SetFloat(VFKEY_FRAME_RATE, rate) != CORVANE_OK)
        return;
    made->Lock();
    CVideoOutput::Deliver(made);
    // Kept only once every item was set and the frame was sent; the early returns leave
    // m_lastOutput empty.
    m_lastOutput = std::move(frame);
}

CTvnPtr<IMemoryBuffer> CVideoMixer::Compose(TvnSize* size) {
    const uint8_t* background = nullptr;
    uint32_t width = 0, height = 0;
    {
        CAutoLock hold(&m_backgroundLock);
        background = m_background;
        width = m_backgroundWidth;
        height = m_backgroundHeight;
    }
    if (background == nullptr) return {};
    // Full-size luma plus two quarter-size chroma planes: 1280 by 720 takes 1382400 bytes. The
    // product is formed in 64 bits so that large sizes do not overflow.
    const uint64_t length = uint64_t{width} * height * 3 / 2;
    uint8_t* pixels = nullptr;
    CTvnPtr<IMemoryBuffer> canvasBuffer = AllocateBufferOfLength(GetAllocator(), length, &pixels);
    if (!canvasBuffer) return {};
    std::memcpy(pixels, background, length);
    const I420Canvas canvas = PackedI420Canvas(pixels, VideoPixelFormat_I420, width, height);

    {
        // Drawing from the bottom up lets higher ports cover lower ones. The list lock is held
        // until the last port is drawn.
        CAutoLock list(&m_ports.Lock());
        for (CVideoMixerInputPort* port : m_ports.BottomFirst()) {
            CTvnPtr<IContainer> frame;
            MixerPortLayout layout;
            port->GetFrameAndLayout(&frame, &layout);
            if (layout.visible != 1) continue;
            // One port that cannot be drawn abandons the whole composition, so no half-mixed frame
            // goes out.
            if (!DrawPort(canvas, frame.get(), layout)) return {};
        }
    }
    {
        CAutoLock hold(&m_overlayLock);
        for (const auto& [key, o] : m_overlays) {
            if (o.x1 == o.x0 || o.y1 == o.y0) continue;  // nothing to cover
            // U follows two full-size planes, the first of them luma. For a 64 by 32 overlay U
            // starts at byte 4096 and V at 4608, and the picture ends at 5120.
            const uint8_t* u = o.picture + size_t{o.width} * o.height * 2;
            const uint8_t* v = u + size_t{o.width / 2} * (o.height / 2);
            if (!ScaleBlendI420(o.picture, u, v, static_cast<int32_t>(o.width), static_cast<int32_t>(o.width / 2),
                                o.width, o.height, o.x0, o.y0, o.x1, o.y1, canvas.y, canvas.u, canvas.v,
                                canvas.lumaStride, canvas.chromaStride, width, height))
                return {};
        }
    }
    *size = TvnSize{width, height};
    return canvasBuffer;
}

bool CVideoMixer::DrawPort(const I420Canvas& canvas, IContainer* frame, const MixerPortLayout& layout) {
    // Turns corners into position and size: 10,20 to 330,200 becomes 10,20 with 320 by 180.
    const TvnRect box{layout.x0, layout.y0, layout.x1 - layout.x0, layout.y1 - layout.y0};
    if (frame == nullptr) {
        // A visible port that has no frame yet shows as a black box and does not fail the mix.
        FillBoxBlack(canvas, box);
        return true;
    }
    if (GetVideoFrameFormat(frame) != VideoPixelFormat_I420) return false;
    const TvnSize size = GetVideoFrameSize(frame);
    TvnRect valid = GetVideoFrameValidRect(frame);
    I420View picture = PackedI420View(GetVideoFrameData(frame), VideoPixelFormat_I420, size.width, size.height);
    const auto rotation = static_cast<int>(GetVideoFrameRotation(frame));
    // Rotate updates both the picture and its valid rectangle, which must change together for the
    // scaling below. Any other rotation value is drawn as it is.
    if ((rotation == 90 || rotation == 180 || rotation == 270) && !m_work.Rotate(*this, rotation, &picture, &valid))
        return false;
    return DrawPictureInBox(*this, m_work, canvas, picture, valid, box, false);
}

int32_t CreateVideoMixer(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule,
                         IVideoMixer** out) {
    // Init only stores what the mixer needs; no frame is mixed until Start is called.
    return CreateTvnInterface<CVideoMixer>(IID_IVideoMixer, out, [&](CVideoMixer& mixer) {
        return mixer.Init(clock, allocator, schedule);
    });
}

}  // namespace Corvane
