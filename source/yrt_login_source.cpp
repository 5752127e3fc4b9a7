/*
 * Draws the dial-in screens into 24-bit buffers and streams the newest one to the connected sink.
 * The Show methods run on the caller's thread and end in Compose, which checks the strings,
 * renders them into 32-bit strips, blends these onto a copy of the background and leaves the
 * result in m_pending. Loop, on the source's own thread, wakes once per period, takes over a
 * pending buffer and wraps it in a new frame container. m_lock guards the handover and the stop
 * flag, while m_controlLock serialises Start and Stop. Init has to succeed first, because the
 * other methods use the services, artwork and rate it sets without checking them.
 */
#include "source/yrt_login_source.h"

#include <algorithm>
#include <cstring>

#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/image_kernels.h"

namespace Corvane {

namespace {

constexpr float kLoginFrameRate = 25.0f;
constexpr uint32_t kMaskCell = 14;
// Twenty-one 60-pixel cells fill the 1280-pixel screen.
constexpr size_t kMaxDigits = 21;

size_t Length(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

// Null and empty text pass, since Length gives 0 for both. The length limit is tested last, so 21
// digits are accepted and 22 are refused.
bool AllDigits(const char* text) {
    for (size_t i = 0; i < Length(text); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return Length(text) <= kMaxDigits;
}

uint64_t Stride24(uint32_t width) {
    // Rounds a row up to a multiple of 4 bytes: 5 pixels are 120 bits, (120 + 31) >> 5 is 4 words,
    // so 16 bytes for 15 bytes of pixels. The 64-bit arithmetic keeps the product from wrapping.
    return ((uint64_t{width} * 24 + 31) >> 5) * 4;
}

// Blends a width x rows block of a 32-bit picture at (x, y) of the 24-bit screen, cut to
// the screen: the artwork is read from files, so nothing about its sizes is trusted.
void BlendClipped(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, int64_t srcX, uint32_t width,
                  uint32_t rows, uint8_t* screen, uint32_t screenWidth, uint32_t screenHeight, int64_t x, int64_t y) {
    // Signed 64-bit values let positions and remaining sizes go below zero during the cuts. With x
    // = -10, srcX = 120 and width = 60, the left cut gives sx = 130, w = 50 and x = 0, so the
    // visible part keeps its place on the screen.
    int64_t sx = srcX, sy = 0, w = width, h = std::min(rows, srcHeight);
    if (x < 0) {
        sx -= x;
        w += x;
        x = 0;
    }
    if (y < 0) {
        sy -= y;
        h += y;
        y = 0;
    }
    w = std::min<int64_t>(w, int64_t{screenWidth} - x);
    h = std::min<int64_t>(h, int64_t{screenHeight} - y);
    // The source limit has to use sx after the left cut has moved it. Rows need no such step: h
    // started at no more than srcHeight and shrank by the same amount as sy grew.
    w = std::min<int64_t>(w, int64_t{srcWidth} - sx);
    // A block wholly off the screen or past the source ends with a size of zero or less, which the
    // casts to unsigned below would turn into a huge one.
    if (w <= 0 || h <= 0) return;
    BlendRgbaOverRgb24(src, srcWidth, srcHeight, static_cast<int32_t>(sx), static_cast<int32_t>(sy),
                       static_cast<uint32_t>(w), static_cast<uint32_t>(h), screen, screenWidth, screenHeight,
                       static_cast<int32_t>(x), static_cast<int32_t>(y));
}

void BlendStrip(const RgbaStrip& strip, TvnPoint at, uint8_t* screen, uint32_t width, uint32_t height) {
    // Zero width marks a strip without text, for example an empty meeting ID or a screen without a
    // second line.
    if (strip.width == 0) return;
    BlendClipped(strip.mem.GetData(), strip.width, strip.height, 0, strip.width, strip.height, screen, width, height,
                 at.x, at.y);
}

// The cells of `digits` (mask cell 14 when masked) side by side.
bool RenderCells(const char* digits, bool masked, const CMessageImages::Picture& font, RgbaStrip* strip) {
    // The font picture is 16 equal cells wide, with digit d in cell d. A 960-pixel font gives
    // 60-pixel cells, so '7' is copied from x = 420.
    const uint32_t cell = font.width >> 4;
    const size_t count = Length(digits);
    // Cleared first and set again only once all cells are copied, so an empty string or a failed
    // allocation leaves a strip that BlendStrip skips.
    strip->width = strip->height = 0;
    if (count == 0 || cell == 0) return true;
    const uint64_t width = uint64_t{cell} * count, bytes = width * font.height * 4;
    // Alloc takes a 32-bit size, so a larger product has to be refused before the cast cuts it
    // short.
    if (bytes > 0xFFFFFFFFu || !strip->mem.Alloc(static_cast<uint32_t>(bytes))) return false;
    for (size_t i = 0; i < count; ++i) {
        // Characters are not checked here. Callers must pass only 0-9, as Compose ensures with
        // AllDigits, or the index would point outside the digit cells.
        const uint32_t index = masked ? kMaskCell : static_cast<uint32_t>(digits[i] - '0');
        CopyRgbaRect(font.mem.GetData(), static_cast<int32_t>(font.width), static_cast<int32_t>(cell * index),
                     strip->mem.GetData(), static_cast<int32_t>(width), static_cast<int32_t>(cell * i), cell,
                     font.height);
    }
    strip->width = static_cast<uint32_t>(width);
    strip->height = font.height;
    return true;
}

}  // namespace

bool RenderDigits(const char* digits, const CMessageImages::Picture& font, RgbaStrip* strip) {
    return RenderCells(digits, false, font, strip);
}

bool RenderMaskedDigits(const char* digits, bool masked, const CMessageImages::Picture& font, RgbaStrip* strip) {
    return RenderCells(digits, masked, font, strip);
}

// Maps each character to its cell in the glyph picture: "a7B" gives 0, 33, 1 and a count of 3. On
// failure *count is left alone, but cells may already be partly written.
bool ParsePairingCode(const char* text, uint8_t cells[5], uint32_t* count) {
    const size_t n = Length(text);
    if (n > 5) return false;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            cells[i] = static_cast<uint8_t>(c - 'A');
        } else if (c >= 'a' && c <= 'z') {
            cells[i] = static_cast<uint8_t>(c - 'a');
        } else if (c >= '0' && c <= '9') {
            cells[i] = static_cast<uint8_t>(26 + c - '0');
        } else {
            return false;
        }
    }
    *count = static_cast<uint32_t>(n);
    return true;
}

int32_t CYrtLoginSource::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IYrtLoginSource)) return CopyOut(static_cast<IYrtLoginSource*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoOutput)) return CopyOut(static_cast<IVideoOutput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// A failure part way leaves the references taken so far in the members, and the destructor gives
// them back. The first screen is composed last because Compose needs both the artwork and the
// allocator.
bool CYrtLoginSource::Init(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule) {
    if (clock == nullptr || allocator == nullptr || schedule == nullptr) return false;
    m_pImages = CGlobalContext::Instance().AcquireMessageImages();
    if (m_pImages == nullptr) return false;
    clock->AddRef();
    m_pClock = clock;
    allocator->AddRef();
    m_pAllocator = allocator;
    schedule->AddRef();
    m_pSchedule = schedule;
    m_rate = kLoginFrameRate;
    return ShowMeetingIdScreen(nullptr, nullptr, 0) == CORVANE_OK;
}

CYrtLoginSource::~CYrtLoginSource() {
    // The thread uses the clock, the schedule and the pending buffer, so it has to be finished
    // before any of them is released. The null checks below cover an object whose Init failed
    // early.
    Stop();
    if (m_pImages != nullptr) CGlobalContext::Instance().ReleaseMessageImages(m_pImages);
    m_rate = 0;
    // Dropped while the allocator that supplied the buffer is still referenced.
    m_pending.Reset();
    if (m_pSchedule != nullptr) m_pSchedule->Release();
    if (m_pAllocator != nullptr) m_pAllocator->Release();
    if (m_pClock != nullptr) m_pClock->Release();
}

int32_t CYrtLoginSource::Start() {
    CAutoLock control(&m_controlLock);
    if (m_thread.IsRunning()) return CORVANE_OK;
    {
        // The flag is still set after an earlier Stop and would end the new thread in its first
        // WaitPeriod, so it is cleared before the thread starts.
        CAutoLock hold(&m_lock);
        m_stop = false;
    }
    return m_thread.Start(&CYrtLoginSource::Run, this, "login.source") ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CYrtLoginSource::Stop() {
    CAutoLock control(&m_controlLock);
    {
        // Set under the lock that WaitPeriod holds while testing the flag, so the wake-up cannot
        // fall between its test and its sleep. Join then waits for a delivery in progress to end.
        CAutoLock hold(&m_lock);
        m_stop = true;
    }
    m_wake.WakeAll();
    m_thread.Join();
    return CORVANE_OK;
}

int32_t CYrtLoginSource::ShowMeetingIdScreen(const char* meetingId, const char* pairingCode, uint32_t message) {
    return Compose(0, meetingId, nullptr, false, pairingCode, message);
}

int32_t CYrtLoginSource::ShowMeetingIdErrorScreen(const char* meetingId, const char* pairingCode) {
    return Compose(1, meetingId, nullptr, false, pairingCode, 0);
}

int32_t CYrtLoginSource::ShowPasswordScreen(const char* meetingId, const char* password, uint8_t showPassword,
                                            const char* pairingCode, uint32_t message) {
    // Null becomes "" because Compose reads a null second string as a screen without a second
    // line. An empty password thus still turns the meeting ID grey.
    return Compose(2, meetingId, password != nullptr ? password : "", showPassword == 0, pairingCode, message);
}

int32_t CYrtLoginSource::ShowPasswordErrorScreen(const char* meetingId, const char* password, uint8_t showPassword,
                                                 const char* pairingCode) {
    return Compose(3, meetingId, password != nullptr ? password : "", showPassword == 0, pairingCode, 0);
}

int32_t CYrtLoginSource::ShowHostKeyScreen(const char* meetingId, const char* hostKey, uint8_t showHostKey,
                                           const char* pairingCode) {
    return Compose(4, meetingId, hostKey != nullptr ? hostKey : "", showHostKey == 0, pairingCode, 0);
}

int32_t CYrtLoginSource::ShowHostKeyErrorScreen(const char* meetingId, const char* hostKey, uint8_t showHostKey,
                                                const char* pairingCode) {
    return Compose(5, meetingId, hostKey != nullptr ? hostKey : "", showHostKey == 0, pairingCode, 0);
}

// Checks and draws everything before taking m_lock, so each error return leaves m_pending and its
// size untouched. The background numbers come in pairs, the plain form even and its error form
// odd: 0 and 1 meeting ID, 2 and 3 password, 4 and 5 host key.
int32_t CYrtLoginSource::Compose(int screen, const char* meetingId, const char* second, bool masked,
                                 const char* pairingCode, uint32_t message) {
    if (!AllDigits(meetingId) || (second != nullptr && !AllDigits(second))) return CORVANE_E_INVALIDARG;
    // The meeting ID is grey while a second line is being typed.
    const CMessageImages& images = *m_pImages;
    RgbaStrip first, secondStrip;
    if (!RenderDigits(meetingId, second != nullptr ? images.GrayDigitFont() : images.DigitFont(), &first) ||
        (second != nullptr && !RenderMaskedDigits(second, masked, images.DigitFont(), &secondStrip)))
        return CORVANE_E_OUTOFMEMORY;
    uint8_t cells[5];
    uint32_t glyphs = 0;
    if (!ParsePairingCode(pairingCode, cells, &glyphs)) return CORVANE_E_INVALIDARG;

    const CMessageImages::Picture& background = images.Background(screen);
    const uint32_t width = background.width, height = background.height;
    uint8_t* pixels = nullptr;
    CTvnPtr<IMemoryBuffer> buffer =
        AllocateBufferOfLength(m_pAllocator, Stride24(width) * height, &pixels);
    if (!buffer) return CORVANE_E_OUTOFMEMORY;
    // Copies rows with their padding in one go, so the background artwork must already have the
    // 24-bit layout that Stride24 describes.
    std::memcpy(pixels, background.mem.GetData(), Stride24(width) * height);

    BlendStrip(first, CMessageImages::GetFirstLinePos(screen, {first.width, first.height}), pixels, width, height);
    const TvnSize secondSize{secondStrip.width, secondStrip.height};
    // Screens 0 and 1 also get here, but their second strip is empty, so the position worked out
    // for it is not used.
    BlendStrip(secondStrip,
               screen <= 3 ? CMessageImages::GetPasswordLinePos(screen, secondSize)
                           : CMessageImages::GetHostKeyLinePos(screen, secondSize),
               pixels, width, height);
    const CMessageImages::Picture& strip = images.PairingGlyphs();
    // 36 cells are 26 letters and 10 digits, matching the values 0-35 from ParsePairingCode. A
    // picture narrower than 36 pixels gives cell 0, and the loop draws nothing.
    const uint32_t cell = strip.width / 36;
    for (uint32_t k = 0; k < glyphs && cell != 0; ++k) {
        const TvnPoint at = CMessageImages::GetPairingGlyphPos(static_cast<int>(k));
        BlendClipped(strip.mem.GetData(), strip.width, strip.height, int64_t{cell} * cells[k], cell, strip.height,
                     pixels, width, height, at.x, at.y);
    }
    if (screen == 0 || screen == 2) DrawStatusOverlay(pixels, width, height, message);

    CAutoLock hold(&m_lock);
    // Replaces a screen the thread has not taken yet, so of two screens composed within one period
    // only the later is shown. The size changes under the same lock, so it always belongs to the
    // buffer.
    m_pending = std::move(buffer);
    m_width = width;
    m_height = height;
    return CORVANE_OK;
}

void CYrtLoginSource::DrawStatusOverlay(uint8_t* screen, uint32_t width, uint32_t height, uint32_t number) const {
    const CMessageImages::Picture* overlay = m_pImages->Overlay(number);
    if (overlay == nullptr) return;
    // The inner size is halved as an integer: 1280 and 301 give 640 - 150 = 490. An overlay larger
    // than the screen gives a negative position, 100 and 300 giving -100, which BlendClipped cuts.
    const auto centred = [](uint32_t outer, uint32_t inner) {
        return static_cast<int64_t>(static_cast<float>(outer) * 0.5f - static_cast<float>(inner / 2));
    };
    BlendClipped(overlay->mem.GetData(), overlay->width, overlay->height, 0, overlay->width, overlay->height, screen,
                 width, height, centred(width, overlay->width), centred(height, overlay->height));
}

void CYrtLoginSource::Run(void* self) {
    static_cast<CYrtLoginSource*>(self)->Loop();
}

void CYrtLoginSource::Loop() {
    CTvnPtr<IMemoryBuffer> shown;
    uint32_t width = 0, height = 0;
    while (WaitPeriod()) {
        bool fresh = false;
        {
            CAutoLock hold(&m_lock);
            if (m_pending) {
                // The move empties m_pending, so later passes find nothing new and send the same
                // buffer again, marked as repeated.
                shown = std::move(m_pending);
                width = m_width;
                height = m_height;
                fresh = true;
            }
        }
        if (!shown) continue;
        IContainer* made = nullptr;
        if (!CreateFrameContainer(&made)) continue;
        const CTvnPtr<IContainer> frame(made);
        // If any attribute cannot be set, this period's frame is dropped and the loop goes on with
        // the next period.
        if (!SetVideoFrameBuffer(made, shown.get()) || !SetVideoFrameFormat(made, VideoPixelFormat_BGR24) ||
            !SetVideoFrameFormatFlag(made, 0) || !SetVideoFrameSize(made, width, height) ||
            !SetVideoFrameTimestamp(made, m_pClock->Now()) || made->SetFloat(VFKEY_FRAME_RATE, m_rate) != CORVANE_OK ||
            (!fresh && made->SetBool(VFKEY_REPEATED, 1) != CORVANE_OK))
            continue;
        made->Lock();
        CVideoOutput::Deliver(made);
    }
}

bool CYrtLoginSource::WaitPeriod() {
    // At 25 frames per second this is 1000 / 25 = 40 ms, counted from the end of the previous
    // delivery. A timer that cannot be armed returns false just like a stop, and so ends Loop.
    if (!m_timer.Arm(m_pSchedule, static_cast<uint32_t>(1000.0f / m_rate))) return false;
    bool stopped = false;
    {
        CAutoLock hold(&m_lock);
        while (!m_stop && !m_timer.Fired()) m_wake.SleepCS(m_lock);
        stopped = m_stop;
    }
    // A stop can end the wait before the timer has fired, so it is disarmed on both outcomes.
    m_timer.Disarm();
    return !stopped;
}

int32_t CreateYrtLoginSource(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule,
                             IYrtLoginSource** out) {
    // Init prepares the first screen but starts no thread, so the caller still has to call Start
    // before frames flow.
    return CreateTvnInterface<CYrtLoginSource>(IID_IYrtLoginSource, out, [&](CYrtLoginSource& source) {
        return source.Init(clock, allocator, schedule);
    });
}

}  // namespace Corvane
