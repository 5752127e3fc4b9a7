// The video source of the meeting dial-in dialogue: it draws the screens (enter meeting ID,
// password or host key, their error forms, status messages) from the login artwork and
// delivers the newest one as a 25 frames-per-second BGR24 stream from a thread of its own.
// A screen is composed on the caller's thread and only swapped in under the lock, so the
// thread never sees a half-drawn screen; the thread repeats the shown screen, marked
// VFKEY_REPEATED, until a new one is pending.
#pragma once

#include <cstdint>

#include "source/clock.h"
#include "source/locks.h"
#include "source/memory_block.h"
#include "source/memory_buffer.h"
#include "source/message_images.h"
#include "source/os_helpers.h"
#include "source/pins.h"
#include "source/time_schedule.h"

namespace Corvane {

class IYrtLoginSource : public IVideoOutput {
public:
    // Runs the thread: CORVANE_OK (also when it runs), CORVANE_E_FAIL when it cannot start.
    virtual int32_t Start() = 0;
    // Ends the thread and waits for it; CORVANE_OK.
    virtual int32_t Stop() = 0;
    // Strings may be null (empty). Digit strings hold only 0-9 and at most 21 characters; a
    // pairing code at most 5 of A-Z, a-z, 0-9; a message number 1-22 lays a status overlay
    // over the screens that take one. CORVANE_OK, CORVANE_E_INVALIDARG for a bad string, or
    // CORVANE_E_OUTOFMEMORY; a failure leaves the previous screen showing.
    virtual int32_t ShowMeetingIdScreen(const char* meetingId, const char* pairingCode, uint32_t message) = 0;
    virtual int32_t ShowMeetingIdErrorScreen(const char* meetingId, const char* pairingCode) = 0;
    virtual int32_t ShowPasswordScreen(const char* meetingId, const char* password, uint8_t showPassword,
                                       const char* pairingCode, uint32_t message) = 0;
    virtual int32_t ShowPasswordErrorScreen(const char* meetingId, const char* password, uint8_t showPassword,
                                            const char* pairingCode) = 0;
    virtual int32_t ShowHostKeyScreen(const char* meetingId, const char* hostKey, uint8_t showHostKey,
                                      const char* pairingCode) = 0;
    virtual int32_t ShowHostKeyErrorScreen(const char* meetingId, const char* hostKey, uint8_t showHostKey,
                                           const char* pairingCode) = 0;

protected:
    ~IYrtLoginSource() = default;
};

// A 32-bit picture the screens are drawn from.
struct RgbaStrip {
    CHeapMem mem{16};
    uint32_t width = 0;
    uint32_t height = 0;
};

// The digits side by side in the font's cells (cell width = font width / 16); with `masked`
// every one is the mask cell 14. An empty string gives an empty strip. False when the
// strip's memory cannot be had.
bool RenderDigits(const char* digits, const CMessageImages::Picture& font, RgbaStrip* strip);
bool RenderMaskedDigits(const char* digits, bool masked, const CMessageImages::Picture& font, RgbaStrip* strip);

// The glyph cells of a pairing code: A-Z and a-z 0-25, 0-9 26-35. An empty code is true with
// *count 0; more than 5 characters or another character is false.
bool ParsePairingCode(const char* text, uint8_t cells[5], uint32_t* count);

class CYrtLoginSource final : public CTvnUnknown, public IYrtLoginSource, public CVideoOutput {
public:
    CYrtLoginSource() = default;

    // Answers IYrtLoginSource and IVideoOutput.
    TVN_DECLARE_UNKNOWN
    // Takes the artwork from the global context (loaded on first use) and composes the empty
    // meeting-ID screen; false when a service or the artwork is missing.
    bool Init(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule);

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
    int32_t Start() override;
    int32_t Stop() override;
    int32_t ShowMeetingIdScreen(const char* meetingId, const char* pairingCode, uint32_t message) override;
    int32_t ShowMeetingIdErrorScreen(const char* meetingId, const char* pairingCode) override;
    int32_t ShowPasswordScreen(const char* meetingId, const char* password, uint8_t showPassword,
                               const char* pairingCode, uint32_t message) override;
    int32_t ShowPasswordErrorScreen(const char* meetingId, const char* password, uint8_t showPassword,
                                    const char* pairingCode) override;
    int32_t ShowHostKeyScreen(const char* meetingId, const char* hostKey, uint8_t showHostKey,
                              const char* pairingCode) override;
    int32_t ShowHostKeyErrorScreen(const char* meetingId, const char* hostKey, uint8_t showHostKey,
                                   const char* pairingCode) override;

private:
    ~CYrtLoginSource() override;

    // One screen: background `screen` (0-5), the meeting ID on the first line, `second` (null
    // for none) on the second, the pairing code, and the status overlay `message` (0 none).
    int32_t Compose(int screen, const char* meetingId, const char* second, bool masked, const char* pairingCode,
                    uint32_t message);
    void DrawStatusOverlay(uint8_t* screen, uint32_t width, uint32_t height, uint32_t number) const;

    static void Run(void* self);
    void Loop();
    // False when stopped meanwhile.
    bool WaitPeriod();

    IClock* m_pClock = nullptr;                      // one reference
    IMemoryBufferAllocator* m_pAllocator = nullptr;  // one reference
    ITimeSchedule* m_pSchedule = nullptr;            // one reference
    CMessageImages* m_pImages = nullptr;             // acquired from the global context
    float m_rate = 0;

    CCriticalSection m_controlLock{0};  // one Start or Stop at a time
    CCriticalSection m_lock{0};         // the pending screen and the stop flag
    CConditionVariable m_wake;
    CTimeScheduleSink m_timer{&m_lock, &m_wake};
    CTvnPtr<IMemoryBuffer> m_pending;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    bool m_stop = false;
    CThread m_thread;
};

// CORVANE_E_INVALIDARG for a null out, CORVANE_E_OUTOFMEMORY, CORVANE_E_FAIL when Init
// refuses.
int32_t CreateYrtLoginSource(IClock* clock, IMemoryBufferAllocator* allocator, ITimeSchedule* schedule,
                             IYrtLoginSource** out);

}  // namespace Corvane
