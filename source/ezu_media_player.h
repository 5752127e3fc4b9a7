// The effects agent's media player as a source node: the user drives playback through
// IMediaPlayer, hears the player's events through the listener it handed over at creation,
// and takes the decoded pictures from the node's video output and the decoded audio from its
// audio output. CEzuMediaPlayer owns the agent's player object, registers the callbacks and
// translates the records the player hands them; the node builds the frames.
//
// The callbacks run on the player's own threads; the node adds no lock of its own (the
// output pins lock their sink). Records that fail a check are answered with 12 and dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "os/gpu/d3d11.h"
#include "source/clock.h"
#include "source/ezu_sub_host.h"
#include "source/memory_buffer.h"
#include "source/pins.h"
#include "source/tvn_unknown.h"
#include "source/video_process.h"

namespace Corvane {

class ID3d11SharedHandleHelper;

// What the creator hears, every value as the player gave it; the number in a name is the
// player's event type behind it.
class IMediaPlayerListener {
public:
    virtual void OnVideoSize(uint32_t width, uint32_t height) = 0;
    virtual void OnPlayerEvent3(uint32_t a, uint32_t b) = 0;
    virtual void OnPlayerEvent6() = 0;
    virtual void OnPlayerEvent1(uint32_t value) = 0;
    virtual void OnPlayerEvent5(uint32_t value) = 0;
    virtual void OnPlayerEvent7(uint32_t value) = 0;
    virtual void OnPlayerEvent10() = 0;
    virtual void OnPlayerEvent11() = 0;
    virtual void OnPlayerNotify(uint32_t a, uint32_t b) = 0;

protected:
    ~IMediaPlayerListener() = default;
};

// Playback control. Every operation answers CORVANE_OK or CORVANE_E_FAIL; the player's own
// codes stay inside, except RunPlayerOp3's reason.
class IMediaPlayer : public IVideoOutput {
public:
    // Null or empty: a failure without a call.
    virtual int32_t SetParam70005(const char* text) = 0;
    // A failing player code is written to *error as 0 → 0, 3 → 1, 30 → 2, 31 → 3, else 4.
    virtual int32_t RunPlayerOp3(uint32_t value, uint32_t* error, bool flag) = 0;
    virtual int32_t SetParam70004(bool flag) = 0;
    virtual int32_t SetParam70001(bool flag) = 0;
    virtual int32_t SetParam70003(bool flag) = 0;
    // False also opens the audio: the audio callback is registered.
    virtual int32_t SetParam70002(bool flag) = 0;
    // Registers the format-query callback, and for type 1 the notification callback.
    virtual int32_t SetParam70007(uint32_t type) = 0;
    virtual int32_t SetParam70008(uint32_t a, uint32_t b) = 0;
    virtual int32_t SetParam70009(uint32_t a, uint32_t b) = 0;
    virtual int32_t SetParam70013(double value) = 0;
    virtual int32_t RunPlayerOp5(bool flag) = 0;
    virtual int32_t RunPlayerOp7() = 0;
    virtual int32_t RunPlayerOp8() = 0;
    virtual int32_t RunPlayerOp6(uint32_t a, uint32_t b) = 0;
    virtual int32_t RunPlayerOp9() = 0;
    // The audio the node asks the player for; only 16 bits per sample is taken (layout 1
    // is format code 3, any other 2), but rate, channels and duration are kept in any case.
    virtual int32_t SetAudioFormat(uint32_t rate, uint32_t channels, uint32_t frameMs, uint32_t bits,
                                   uint32_t layout) = 0;
    // Always succeeds, whatever the player answers.
    virtual int32_t SetParam7000A(uint32_t a, uint32_t b) = 0;
    virtual int32_t GetReserved(uint32_t* out) = 0;
    virtual int32_t GetParam7000C(uint8_t out[8]) = 0;
    virtual int32_t GetParam7000B(uint8_t out[8]) = 0;
    virtual int32_t GetParam7000F(bool* out) = 0;
    virtual int32_t GetParam7000D(bool* out) = 0;
    virtual int32_t GetParam7000E(bool* out) = 0;
    virtual int32_t GetParam70010(bool* out) = 0;
    virtual int32_t GetParam70001(bool* out) = 0;
    virtual int32_t GetParam70004(bool* out) = 0;

protected:
    ~IMediaPlayer() = default;
};

// The accelerated-frame allocator lives with the renderers, which this library cannot link:
// the program registers its maker at start-up; without one, GPU pictures take the memory
// path. The maker answers an allocator on `device` (its IVideoAccelFrameAllocator, one
// reference) or null; the copy puts one subresource of a texture into a GPU frame.
struct AccelFrameAllocatorHook {
    ITvnUnknown* (*create)(const std::shared_ptr<os::gpu::device>& device) = nullptr;
    // A GPU frame for the texture's size and format, with a reference; null on failure.
    ITvnUnknown* (*allocate)(ITvnUnknown* allocator, const std::shared_ptr<os::gpu::texture2d>& texture) = nullptr;
    bool (*copy)(const std::shared_ptr<os::gpu::texture2d>& texture, uint32_t subresource,
                 ITvnUnknown* accelFrame) = nullptr;
};
void RegisterAccelFrameAllocatorHook(const AccelFrameAllocatorHook& hook);
AccelFrameAllocatorHook GetAccelFrameAllocatorHook();

// The glue around the agent's player object.
class CEzuMediaPlayer {
public:
    // What the glue hands the node, translated.
    class IEzuMediaPlayerCallback {
    public:
        virtual void OnEvent(uint32_t code, const void* data, uint32_t size) = 0;
        virtual bool OnI420Frame(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t strideY,
                                 int32_t strideU, int32_t strideV, TvnSize size, TvnRect rect, bool flag) = 0;
        virtual bool OnNv12Frame(const uint8_t* y, const uint8_t* uv, int32_t strideY, int32_t strideUV,
                                 TvnSize size, TvnRect rect, bool flag) = 0;
        virtual bool OnSharedTextureFrame(uint64_t handle, uint32_t subresource, uint32_t adapterLow,
                                          uint32_t adapterHigh, TvnSize size, bool flag) = 0;
        virtual void OnAudioFrame(const int16_t* data, uint32_t size, uint32_t valueA, uint32_t valueB,
                                  bool format3, uint64_t timestamp) = 0;
        virtual void OnNotify(uint32_t a, uint32_t b) = 0;

    protected:
        ~IEzuMediaPlayerCallback() = default;
    };

    CEzuMediaPlayer() = default;
    virtual ~CEzuMediaPlayer();
    CEzuMediaPlayer(const CEzuMediaPlayer&) = delete;
    CEzuMediaPlayer& operator=(const CEzuMediaPlayer&) = delete;

    // Opens the player object once: after a failed attempt it fails until Close.
    bool EnsureOpen();
    // Destroys the player and gives the role back.
    void Close();
    bool Init(IEzuMediaPlayerCallback* target);
    bool RegisterEventCallback();
    bool RegisterFrameCallback();

    IEZUPlayer* GetPlayer() const { return m_pPlayer; }

protected:
    bool RegisterAudioCallback();
    bool RegisterNoticeCallback();
    bool RegisterFormatCallback();

    // The five callbacks; the context is the glue.
    static int TranslateFrame(void* context, const EZUPlayerVideoFrame* frame);
    static int TranslateEvent(void* context, uint32_t type, const void* data);
    static int TranslateNotice(void* context, const EZUPlayerNotice* notice);
    static int TranslateAudio(void* context, const EZUPlayerAudioFrame* audio);
    static int AnswerFormat(void* context, const EZUPlayerFormat* query, EZUPlayerFormat* answer);

    uint32_t m_openAttempted = 0;
    IEZUPlayer* m_pPlayer = nullptr;
    CEzuSubHost* m_pHost = nullptr;
    IEzuMediaPlayerCallback* m_pTarget = nullptr;
    uint32_t m_audioRate = 16000;
    uint32_t m_audioChannels = 1;
    uint32_t m_audioFrameMs = 10;
    uint32_t m_audioFormat = 2;
};

class CEzuMediaPlayer_EZU final : public CTvnUnknown,
                                  public IMediaPlayer,
                                  public CVideoOutput,
                                  public CAudioOutput,
                                  public CEzuMediaPlayer,
                                  public CEzuMediaPlayer::IEzuMediaPlayerCallback,
                                  public CVideoProcess {
public:
    // The node on the framework clock with its player open and its event and frame callbacks
    // registered: CORVANE_E_INVALIDARG for a null out, CORVANE_E_FAIL for a null listener,
    // no clock, no player or a refused registration.
    static int32_t Create(IMediaPlayerListener* listener, IMediaPlayer** out);

    // Answers IMediaPlayer (also for IVideoOutput) and IAudioOutput.
    TVN_DECLARE_UNKNOWN

    int32_t Connect(IVideoInput* sink) override { return CVideoOutput::Connect(sink); }
    int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
    int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

    int32_t SetParam70005(const char* text) override;
    int32_t RunPlayerOp3(uint32_t value, uint32_t* error, bool flag) override;
    int32_t SetParam70004(bool flag) override;
    int32_t SetParam70001(bool flag) override;
    int32_t SetParam70003(bool flag) override;
    int32_t SetParam70002(bool flag) override;
    int32_t SetParam70007(uint32_t type) override;
    int32_t SetParam70008(uint32_t a, uint32_t b) override;
    int32_t SetParam70009(uint32_t a, uint32_t b) override;
    int32_t SetParam70013(double value) override;
    int32_t RunPlayerOp5(bool flag) override;
    int32_t RunPlayerOp7() override;
    int32_t RunPlayerOp8() override;
    int32_t RunPlayerOp6(uint32_t a, uint32_t b) override;
    int32_t RunPlayerOp9() override;
    int32_t SetAudioFormat(uint32_t rate, uint32_t channels, uint32_t frameMs, uint32_t bits,
                           uint32_t layout) override;
    int32_t SetParam7000A(uint32_t a, uint32_t b) override;
    int32_t GetReserved(uint32_t* out) override;
    int32_t GetParam7000C(uint8_t out[8]) override;
    int32_t GetParam7000B(uint8_t out[8]) override;
    int32_t GetParam7000F(bool* out) override;
    int32_t GetParam7000D(bool* out) override;
    int32_t GetParam7000E(bool* out) override;
    int32_t GetParam70010(bool* out) override;
    int32_t GetParam70001(bool* out) override;
    int32_t GetParam70004(bool* out) override;

    void OnEvent(uint32_t code, const void* data, uint32_t size) override;
    bool OnI420Frame(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t strideY, int32_t strideU,
                     int32_t strideV, TvnSize size, TvnRect rect, bool flag) override;
    bool OnNv12Frame(const uint8_t* y, const uint8_t* uv, int32_t strideY, int32_t strideUV, TvnSize size,
                     TvnRect rect, bool flag) override;
    bool OnSharedTextureFrame(uint64_t handle, uint32_t subresource, uint32_t adapterLow, uint32_t adapterHigh,
                              TvnSize size, bool flag) override;
    void OnAudioFrame(const int16_t* data, uint32_t size, uint32_t valueA, uint32_t valueB, bool format3,
                      uint64_t timestamp) override;
    void OnNotify(uint32_t a, uint32_t b) override;

private:
    CEzuMediaPlayer_EZU() = default;
    ~CEzuMediaPlayer_EZU() override;

    // IAudioOutput shares Disconnect with IVideoOutput: it is a part of the node that
    // forwards to the audio pin and counts on the node.
    class AudioPart final : public IAudioOutput {
    public:
        explicit AudioPart(CEzuMediaPlayer_EZU* owner) : m_owner(owner) {}
        int32_t QueryInterface(const TVNGUID& iid, void** out) override { return m_owner->QueryInterface(iid, out); }
        uint32_t AddRef() override { return m_owner->AddRef(); }
        uint32_t Release() override { return m_owner->Release(); }
        int32_t Connect(IAudioInput* sink) override { return m_owner->CAudioOutput::Connect(sink); }
        int32_t Disconnect() override { return m_owner->CAudioOutput::Disconnect(); }
        int32_t GetConnected(IAudioInput** out) override { return m_owner->CAudioOutput::GetConnected(out); }

    private:
        CEzuMediaPlayer_EZU* const m_owner;
    };

    int32_t SetPair(uint32_t code, uint32_t a, uint32_t b);
    int32_t SetWord(uint32_t code, uint32_t value);
    int32_t GetFlag(uint32_t code, bool* out);
    int32_t Result(uint16_t code) const { return code == 0 ? CORVANE_OK : CORVANE_E_FAIL; }
    IMemoryBufferAllocator* VideoAllocator();
    // Where an I420 frame's planes go in its buffer.
    struct I420Planes {
        uint8_t* y;
        uint8_t* u;
        uint8_t* v;
        int32_t lumaStride;
        int32_t chromaStride;
    };
    // An I420 frame for a picture of `size` (whole 16-pixel blocks when turned), filled by
    // `fill` and delivered; false when no buffer or the fill fails.
    template <class Fill>
    bool DeliverPlanar(TvnSize size, TvnRect rect, bool flag, Fill fill);
    // The frame around a picture's buffer or GPU frame, delivered; a memory picture of the
    // player's own planes also carries its valid rectangle and rotation.
    void DeliverPicture(IMemoryBuffer* buffer, uint32_t format, bool flag, TvnSize size, const TvnRect* rect,
                        uint32_t rotation, ITvnUnknown* accelFrame);
    bool DeliverAccel(uint64_t handle, uint32_t subresource, TvnSize size, bool fresh, bool flag);
    bool DeliverStaged(uint64_t handle, uint32_t subresource, TvnSize size, bool flag);

    IClock* m_pClock = nullptr;
    IMemoryBufferAllocator* m_pVideoAllocator = nullptr;
    ITvnUnknown* m_pAccelAllocator = nullptr;
    IMemoryBufferAllocator* m_pAudioAllocator = nullptr;
    IMediaPlayerListener* m_pListener = nullptr;
    // Set by the event thread, read by the frame thread.
    std::atomic<uint32_t> m_rotation{0};
    std::shared_ptr<os::gpu::texture2d> m_staging;
    uint32_t m_stagingWidth = 0;
    uint32_t m_stagingHeight = 0;
    ID3d11SharedHandleHelper* m_pSharedHelper = nullptr;
    AudioPart m_audio{this};
};

}  // namespace Corvane
