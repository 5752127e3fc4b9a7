/*
 * Runs an external player behind a media player node: calls on the node become numbered player
 * parameters and operations, and the player's callbacks come back as listener events, pictures and
 * audio frames. The base class owns the player and the host it came from, and its static
 * translators check raw records before handing them to m_pTarget, which Create points at the node
 * itself. Planar pictures are copied to I420, while shared textures go out as an accelerated frame
 * or as an NV12 copy read through a staging texture. The rotation from the size event is kept and
 * applied to the planar pictures that follow.
 */
#include "source/ezu_media_player.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "source/container.h"
#include "source/d3d11_shared_handle_helper.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "source/image_kernels.h"
#include "source/interface_ids.h"
#include "source/recyclable_memory_buffer.h"

namespace Corvane {

namespace {

// What a callback answers for a record it refuses.
constexpr int kRefused = 12;
// What the format query answers for an offer it does not take.
constexpr int kNotAnswered = 32;

// The player's parameter codes.
constexpr uint32_t kParam70001 = 0x70001;
constexpr uint32_t kParam70002 = 0x70002;
constexpr uint32_t kParam70003 = 0x70003;
constexpr uint32_t kParam70004 = 0x70004;
constexpr uint32_t kParam70005 = 0x70005;
constexpr uint32_t kParam70006 = 0x70006;
constexpr uint32_t kParam70007 = 0x70007;
constexpr uint32_t kParam70008 = 0x70008;
constexpr uint32_t kParam70009 = 0x70009;
constexpr uint32_t kParam7000A = 0x7000A;
constexpr uint32_t kParam7000B = 0x7000B;
constexpr uint32_t kParam7000C = 0x7000C;
constexpr uint32_t kParam7000D = 0x7000D;
constexpr uint32_t kParam7000E = 0x7000E;
constexpr uint32_t kParam7000F = 0x7000F;
constexpr uint32_t kParam70010 = 0x70010;
constexpr uint32_t kParam70013 = 0x70013;

// The node's event codes.
enum EventCode : uint32_t {
    // These numbers differ from the player's own type numbers: its type 2 becomes 0 and its type 3
    // becomes 1. TranslateEvent writes them and OnEvent reads them, so a new event needs a case in
    // both.
    Event_VideoSize = 0,
    Event_Pair = 1,
    Event_Type6 = 2,
    Event_Type1 = 3,
    Event_Type5 = 4,
    Event_Type7 = 5,
    Event_Type10 = 6,
    Event_Type11 = 7,
};

// The video-size event as the glue hands it on.
struct VideoSize {
    // The field order is a contract: OnEvent copies the record into four words and reads the width
    // from word 0, the height from word 1 and the rotation from word 2.
    uint32_t width;
    uint32_t height;
    uint32_t rotation;  // degrees
    uint32_t reserved;
};

// Guards the one hook record that Hook returns. As function-local statics, both are built on first
// use, so a registration made during static initialisation elsewhere still finds them ready.
std::mutex& HookLock() {
    static std::mutex lock;
    return lock;
}
AccelFrameAllocatorHook& Hook() {
    static AccelFrameAllocatorHook hook;
    return hook;
}

// Copies the bytes instead of casting, so data needs no alignment, but it must hold at least four
// bytes. A null pointer reads as 0.
uint32_t First(const void* data) {
    uint32_t value = 0;
    if (data != nullptr) std::memcpy(&value, data, 4);
    return value;
}

// An even size of at least 2: a 4:2:0 picture's rectangle cannot end inside a pair.
int32_t EvenExtent(int32_t extent) {
    // Clearing the low bit rounds down, so 1079 becomes 1078; 1, 0 and negative extents all become
    // 2.
    return extent > 1 ? extent & ~1 : 2;
}

uint32_t RoundUp16(uint32_t value) {
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 1080 becomes 1088,
    // and 1088 stays as it is.
    return (value + 15) & ~15u;
}

// The buffer must cover the visible picture and have even sides. DeliverPlanar relies on the
// evenness: it makes half the width and a quarter of the luma size whole numbers, so the chroma
// planes start exactly where they should.
bool SizeRulesHold(const EZUPlayerVideoFrame& frame) {
    return frame.bufferWidth >= frame.width && frame.bufferHeight >= frame.height && frame.bufferWidth % 2 == 0 &&
           frame.bufferHeight % 2 == 0;
}

IMemoryBufferAllocator* LazyAllocator(IMemoryBufferAllocator** slot, const char* name) {
    // The allocator is made on first need and then kept in the slot, whose reference the node's
    // destructor releases. After a failure the slot is null again, so the next frame makes a new
    // attempt.
    if (*slot == nullptr && CreateRecyclableMemoryBufferAllocator(64, name, slot) != CORVANE_OK) *slot = nullptr;
    return *slot;
}

}  // namespace

void RegisterAccelFrameAllocatorHook(const AccelFrameAllocatorHook& hook) {
    std::lock_guard<std::mutex> hold(HookLock());
    Hook() = hook;
}

// Returns a copy, so the caller runs the hook's functions without holding the lock, and a
// registration made meanwhile does not alter the set it is using.
AccelFrameAllocatorHook GetAccelFrameAllocatorHook() {
    std::lock_guard<std::mutex> hold(HookLock());
    return Hook();
}

// --- the glue ---------------------------------------------------------------------------------

CEzuMediaPlayer::~CEzuMediaPlayer() {
    Close();
}

// Gets a host from the global context and has it create the player. Both are stored only when both
// steps worked, so m_pPlayer and m_pHost are set together. A failed attempt is remembered and
// later calls return false at once, until Close clears the mark.
bool CEzuMediaPlayer::EnsureOpen() {
    if (m_pPlayer != nullptr) return true;
    if (m_openAttempted != 0) return false;
    m_openAttempted = 1;
    CGlobalContext& context = CGlobalContext::Instance();
    CEzuSubHost* host = context.AcquireEzuPlayerHost();
    if (host == nullptr) return false;
    IEZUPlayerSubHost* subHost = host->GetPlayerHost();
    IEZUPlayer* player = nullptr;
    if (subHost != nullptr && subHost->CreateObject(&player) == 0 && player != nullptr) {
        m_pPlayer = player;
        m_pHost = host;
        return true;
    }
    // CreateObject may have written an object although it reported failure. That object has to go
    // back through the same sub-host before the host is released.
    if (player != nullptr) subHost->DestroyObject(&player);
    context.ReleaseEzuPlayerHost(host);
    return false;
}

void CEzuMediaPlayer::Close() {
    if (m_pHost != nullptr) {
        // The player is destroyed through its host, so this must come before the host is released.
        // Clearing the members afterwards makes a second Close do nothing, which matters because
        // both destructors call it.
        if (m_pPlayer != nullptr) m_pHost->GetPlayerHost()->DestroyObject(&m_pPlayer);
        CGlobalContext::Instance().ReleaseEzuPlayerHost(m_pHost);
    }
    m_pPlayer = nullptr;
    m_pHost = nullptr;
    m_pTarget = nullptr;
    m_openAttempted = 0;
}

// The target is stored as a plain pointer without a reference, so it must stay alive until Close
// or a later Init replaces it.
bool CEzuMediaPlayer::Init(IEzuMediaPlayerCallback* target) {
    if (target == nullptr || !EnsureOpen()) return false;
    m_pTarget = target;
    return true;
}

// The player passes `this` back as the context, and the static translators cast it to
// CEzuMediaPlayer. The function cast hides the real signature from the compiler, so the callback
// kind and the translator must be kept matched by hand.
bool CEzuMediaPlayer::RegisterEventCallback() {
    return m_pPlayer != nullptr && m_pPlayer->RegisterCallback(EZUPlayerCallback_Event,
                                                               reinterpret_cast<EZUPlayerCallback>(&TranslateEvent),
                                                               this) == 0;
}

bool CEzuMediaPlayer::RegisterFrameCallback() {
    return m_pPlayer != nullptr && m_pPlayer->RegisterCallback(EZUPlayerCallback_Frame,
                                                               reinterpret_cast<EZUPlayerCallback>(&TranslateFrame),
                                                               this) == 0;
}

// This and the two registrations below expect an open player, which Create ensures for a node it
// hands out.
bool CEzuMediaPlayer::RegisterAudioCallback() {
    return m_pPlayer->RegisterCallback(EZUPlayerCallback_Audio, reinterpret_cast<EZUPlayerCallback>(&TranslateAudio),
                                       this) == 0;
}

bool CEzuMediaPlayer::RegisterNoticeCallback() {
    return m_pPlayer->RegisterCallback(EZUPlayerCallback_Notice,
                                       reinterpret_cast<EZUPlayerCallback>(&TranslateNotice), this) == 0;
}

bool CEzuMediaPlayer::RegisterFormatCallback() {
    return m_pPlayer->RegisterCallback(EZUPlayerCallback_Format, reinterpret_cast<EZUPlayerCallback>(&AnswerFormat),
                                       this) == 0;
}

// Checks the planes, strides and sizes for the frame's format and passes on plain values. Once a
// record is accepted the answer is 0, even if the target then drops the picture, because the
// target's own result is not looked at.
int CEzuMediaPlayer::TranslateFrame(void* context, const EZUPlayerVideoFrame* frame) {
    auto* self = static_cast<CEzuMediaPlayer*>(context);
    IEzuMediaPlayerCallback* target = self->m_pTarget;
    if (frame == nullptr || target == nullptr) return kRefused;
    const bool flag = frame->range == 2;
    // The buffer size is what gets copied, while the rectangle marks the visible part. A 1920x1080
    // picture in a 1920x1088 buffer is copied whole and carries a 1080-row rectangle.
    const TvnSize buffer{frame->bufferWidth, frame->bufferHeight};
    const TvnRect rect{0, 0, static_cast<int32_t>(frame->width), static_cast<int32_t>(frame->height)};
    switch (frame->format) {
        case EZUPlayerFrame_I420:
            // The two chroma strides must be equal. The NV12 case below asks the same of luma and
            // chroma, since OnNv12Frame reads both planes with the luma stride.
            if (frame->plane[0] == nullptr || frame->plane[1] == nullptr || frame->plane[2] == nullptr ||
                frame->stride[1] != frame->stride[2] || !SizeRulesHold(*frame))
                return kRefused;
            target->OnI420Frame(frame->plane[0], frame->plane[1], frame->plane[2], frame->stride[0],
                                frame->stride[1], frame->stride[2], buffer, rect, flag);
            return 0;
        case EZUPlayerFrame_NV12:
            if (frame->plane[0] == nullptr || frame->plane[1] == nullptr || frame->stride[0] != frame->stride[1] ||
                !SizeRulesHold(*frame))
                return kRefused;
            target->OnNv12Frame(frame->plane[0], frame->plane[1], frame->stride[0], frame->stride[1], buffer, rect,
                                flag);
            return 0;
        case EZUPlayerFrame_SharedTexture:
            // No planes or buffer sizes are checked here, because the pixels stay in the texture;
            // the handle, subresource and adapter identify it.
            target->OnSharedTextureFrame(frame->texture.handle, frame->texture.subresource,
                                         frame->texture.adapterLow, frame->texture.adapterHigh,
                                         TvnSize{frame->width, frame->height}, flag);
            return 0;
        default:
            return kRefused;
    }
}

int CEzuMediaPlayer::TranslateEvent(void* context, uint32_t type, const void* data) {
    IEzuMediaPlayerCallback* target = static_cast<CEzuMediaPlayer*>(context)->m_pTarget;
    if (target == nullptr) return 0;
    switch (type) {
        case 1: {
            const uint32_t value = First(data);
            target->OnEvent(Event_Type1, &value, 4);
            break;
        }
        case 2: {
            // A size event without data is dropped, since there is no size to report. The events
            // that carry one or two words go out with zeros instead.
            if (data == nullptr) break;
            EZUPlayerVideoSize event;
            std::memcpy(&event, data, sizeof event);
            // The player's rotation is an index from 1 to 4: 1 gives 0 degrees, 2 gives 90, 3
            // gives 180 and 4 gives 270. Index 0 and anything from 5 up count as unturned.
            const uint32_t degrees[] = {0, 0, 90, 180, 270};
            const VideoSize size{event.width, event.height, event.rotation < 5 ? degrees[event.rotation] : 0, 0};
            target->OnEvent(Event_VideoSize, &size, sizeof size);
            break;
        }
        case 3: {
            uint32_t pair[2] = {0, 0};
            if (data != nullptr) std::memcpy(pair, data, sizeof pair);
            target->OnEvent(Event_Pair, pair, sizeof pair);
            break;
        }
        case 5:
        case 7: {
            const uint32_t value = First(data);
            target->OnEvent(type == 5 ? Event_Type5 : Event_Type7, &value, 4);
            break;
        }
        case 6:
            target->OnEvent(Event_Type6, nullptr, 0);
            break;
        case 10:
            target->OnEvent(Event_Type10, nullptr, 0);
            break;
        case 11:
            target->OnEvent(Event_Type11, nullptr, 0);
            break;
        default:
            break;
    }
    return 0;
}

int CEzuMediaPlayer::TranslateNotice(void* context, const EZUPlayerNotice* notice) {
    IEzuMediaPlayerCallback* target = static_cast<CEzuMediaPlayer*>(context)->m_pTarget;
    if (target != nullptr && notice != nullptr) target->OnNotify(notice->a, notice->b);
    return 0;
}

int CEzuMediaPlayer::TranslateAudio(void* context, const EZUPlayerAudioFrame* audio) {
    auto* self = static_cast<CEzuMediaPlayer*>(context);
    // Only the sample format chosen by SetAudioFormat is taken, the same one that AnswerFormat
    // offers the player.
    if (audio == nullptr || audio->format != self->m_audioFormat) return kRefused;
    // The time is in the player's units: without a positive unit there is no time to give.
    if (audio->unitsPerSecond <= 0) return kRefused;
    IEzuMediaPlayerCallback* target = self->m_pTarget;
    if (target == nullptr) return 0;
    // Samples take two bytes, so a count of 960 with valueB 2 gives 960 * 2 * 2 = 3840 bytes. The
    // product is formed in 64 bits because the target takes a 32-bit size and a larger total has
    // to be refused before it is narrowed.
    const uint64_t bytes = uint64_t(audio->count) * audio->valueB * 2;
    if (bytes > UINT32_MAX || (bytes != 0 && audio->samples == nullptr)) return kRefused;
    // Converts to milliseconds: a time of 96000 at 48000 units per second gives 2000. Multiplying
    // before dividing keeps the precision, and the remainder is cut off.
    const uint64_t timestamp = audio->time * 1000 / uint64_t(audio->unitsPerSecond);
    target->OnAudioFrame(audio->samples, uint32_t(bytes), audio->valueA, audio->valueB, audio->format == 3,
                         timestamp);
    return 0;
}

// The player asks here which format it should deliver. A kind 1 query gets format 1 with its own
// two values repeated, apart from four refused formats; a kind 2 query gets the audio settings
// stored by SetAudioFormat, whatever the query proposed.
int CEzuMediaPlayer::AnswerFormat(void* context, const EZUPlayerFormat* query, EZUPlayerFormat* answer) {
    auto* self = static_cast<CEzuMediaPlayer*>(context);
    if (query == nullptr || answer == nullptr) return kNotAnswered;
    if (query->kind == 1) {
        switch (query->format) {
            case 2:
            case 16:
            case 17:
            case 18:
                return kNotAnswered;
            default:
                answer->kind = 1;
                answer->format = 1;
                answer->value[0] = query->value[0];
                answer->value[1] = query->value[1];
                return 0;
        }
    }
    if (query->kind == 2) {
        answer->kind = 2;
        answer->format = self->m_audioFormat;
        answer->channels = self->m_audioChannels;
        answer->rate = self->m_audioRate;
        // Samples in one frame: 20 ms at a rate of 48000 gives 20 * 48000 / 1000 = 960. The
        // product is 64-bit so that a long frame at a high rate does not wrap.
        answer->frameSamples = uint32_t(uint64_t(self->m_audioFrameMs) * self->m_audioRate / 1000);
        return 0;
    }
    return kNotAnswered;
}

// --- the node ---------------------------------------------------------------------------------

int32_t CEzuMediaPlayer_EZU::Create(IMediaPlayerListener* listener, IMediaPlayer** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* made = new (std::nothrow) CEzuMediaPlayer_EZU();
    if (made == nullptr) return CORVANE_E_OUTOFMEMORY;
    made->AddRef();  // the creation reference, dropped in every case
    const CTvnPtr<CEzuMediaPlayer_EZU> node(made);
    CClockGuard clock;
    if (listener == nullptr || clock.Get() == nullptr) return CORVANE_E_FAIL;
    made->m_pClock = clock.Get();
    // The node keeps its own reference to the clock, because the guard's hold ends with this
    // function. Delivery stamps pictures and audio with this clock.
    made->m_pClock->AddRef();
    // No reference is taken on the listener, so it has to outlive the node.
    made->m_pListener = listener;
    if (!made->EnsureOpen()) return CORVANE_E_FAIL;
    // The target is set before the callbacks are registered, so the first callback already finds
    // somewhere to go; without a target, frames are refused and events are lost.
    made->m_pTarget = made;
    if (!made->RegisterEventCallback() || !made->RegisterFrameCallback()) return CORVANE_E_FAIL;
    void* answer = nullptr;
    // The caller's reference comes from this query. The creation reference goes away on return and
    // leaves the caller as the holder.
    const int32_t queried = made->QueryInterface(IID_IMediaPlayer, &answer);
    *out = static_cast<IMediaPlayer*>(answer);
    return queried;
}

CEzuMediaPlayer_EZU::~CEzuMediaPlayer_EZU() {
    // No callback may reach the node once it starts going.
    Close();
    // The staging texture was made by the shared helper, so it is let go before the helper is.
    m_staging.reset();
    if (m_pSharedHelper != nullptr) m_pSharedHelper->Release();
    if (m_pClock != nullptr) m_pClock->Release();
    for (ITvnUnknown* allocator : {static_cast<ITvnUnknown*>(m_pVideoAllocator), m_pAccelAllocator,
                                   static_cast<ITvnUnknown*>(m_pAudioAllocator)})
        if (allocator != nullptr) allocator->Release();
    m_pListener = nullptr;
    CVideoProcess::Uninit();
}

int32_t CEzuMediaPlayer_EZU::QueryInterface(const TVNGUID& iid, void** out) {
    // Both identifiers are answered with the same IMediaPlayer pointer, so that interface has to
    // serve as the video output too. Audio output is answered by a separate member object.
    if (IsEqualTvnGuid(iid, IID_IMediaPlayer) || IsEqualTvnGuid(iid, IID_IVideoOutput))
        return CopyOut(static_cast<IMediaPlayer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IAudioOutput)) return CopyOut(static_cast<IAudioOutput*>(&m_audio), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// --- IMediaPlayer -----------------------------------------------------------------------------

int32_t CEzuMediaPlayer_EZU::SetWord(uint32_t code, uint32_t value) {
    return Result(m_pPlayer->SetParam(code, &value, 4));
}

int32_t CEzuMediaPlayer_EZU::SetPair(uint32_t code, uint32_t a, uint32_t b) {
    const uint32_t pair[2] = {a, b};
    return Result(m_pPlayer->SetParam(code, pair, sizeof pair));
}

// On failure *out is left untouched, so callers must check the result first. A null out is allowed
// and only tells whether the player could answer.
int32_t CEzuMediaPlayer_EZU::GetFlag(uint32_t code, bool* out) {
    uint32_t value = 0;
    if (m_pPlayer->GetParam(code, &value, 4) != 0) return CORVANE_E_FAIL;
    if (out != nullptr) *out = value != 0;
    return CORVANE_OK;
}

int32_t CEzuMediaPlayer_EZU::SetParam70005(const char* text) {
    if (text == nullptr || *text == '\0') return CORVANE_E_FAIL;
    // The length includes the terminator, so "abc" is sent as 4 bytes. Null or empty text is
    // refused before it reaches the player.
    return Result(m_pPlayer->SetParam(kParam70005, text, uint32_t(std::strlen(text) + 1)));
}

int32_t CEzuMediaPlayer_EZU::RunPlayerOp3(uint32_t value, uint32_t* error, bool flag) {
    const uint16_t code = m_pPlayer->Op3(value, flag ? 1 : 0);
    if (code == 0) return CORVANE_OK;
    // The player's code 3 is reported as 1, 30 as 2, 31 as 3 and any other failure as 4. On
    // success *error is not written.
    if (error != nullptr) *error = code == 3 ? 1 : code == 30 ? 2 : code == 31 ? 3 : 4;
    return CORVANE_E_FAIL;
}

int32_t CEzuMediaPlayer_EZU::SetParam70004(bool flag) {
    // This setting is written as a pair of words but read back by GetParam70004 as a single flag.
    return flag ? SetPair(kParam70004, 2, 1) : SetPair(kParam70004, 0, 0);
}

int32_t CEzuMediaPlayer_EZU::SetParam70001(bool flag) {
    return SetWord(kParam70001, flag ? 1 : 0);
}

int32_t CEzuMediaPlayer_EZU::SetParam70003(bool flag) {
    return SetWord(kParam70003, flag ? 1 : 0);
}

int32_t CEzuMediaPlayer_EZU::SetParam70002(bool flag) {
    if (SetWord(kParam70002, flag ? 1 : 0) != CORVANE_OK) return CORVANE_E_FAIL;
    // The audio callback is registered only when the flag is cleared. If that registration fails,
    // the parameter itself has already been changed.
    if (!flag && !RegisterAudioCallback()) return CORVANE_E_FAIL;
    return CORVANE_OK;
}

int32_t CEzuMediaPlayer_EZU::SetParam70007(uint32_t type) {
    // Types 1 and 2 share mode 1, type 3 gives mode 2 and anything else gives 0. Type 1 also sets
    // a further parameter and registers the notice callback that feeds OnNotify, while the format
    // callback is registered for every type.
    const uint32_t mode = type == 1 || type == 2 ? 1 : type == 3 ? 2 : 0;
    if (SetWord(kParam70007, mode) != CORVANE_OK) return CORVANE_E_FAIL;
    if (type == 1 && (SetWord(kParam70006, 1) != CORVANE_OK || !RegisterNoticeCallback())) return CORVANE_E_FAIL;
    return RegisterFormatCallback() ? CORVANE_OK : CORVANE_E_FAIL;
}

int32_t CEzuMediaPlayer_EZU::SetParam70008(uint32_t a, uint32_t b) {
    return SetPair(kParam70008, a, b);
}

int32_t CEzuMediaPlayer_EZU::SetParam70009(uint32_t a, uint32_t b) {
    return SetPair(kParam70009, a, b);
}

int32_t CEzuMediaPlayer_EZU::SetParam70013(double value) {
    return Result(m_pPlayer->SetParam(kParam70013, &value, sizeof value));
}

int32_t CEzuMediaPlayer_EZU::RunPlayerOp5(bool flag) {
    return Result(m_pPlayer->Op5(flag ? 1 : 0));
}

int32_t CEzuMediaPlayer_EZU::RunPlayerOp7() {
    return Result(m_pPlayer->Op7());
}

int32_t CEzuMediaPlayer_EZU::RunPlayerOp8() {
    return Result(m_pPlayer->Op8());
}

int32_t CEzuMediaPlayer_EZU::RunPlayerOp6(uint32_t a, uint32_t b) {
    return Result(m_pPlayer->Op6(a, b, 1));
}

int32_t CEzuMediaPlayer_EZU::RunPlayerOp9() {
    return Result(m_pPlayer->Op9());
}

// Has to run before the player asks for a format, because AnswerFormat repeats these values and
// TranslateAudio compares against m_audioFormat. Only 16 bits are accepted, which matches the two
// bytes per sample counted there. Layout 1 selects format 3 and any other layout selects format 2.
int32_t CEzuMediaPlayer_EZU::SetAudioFormat(uint32_t rate, uint32_t channels, uint32_t frameMs, uint32_t bits,
                                            uint32_t layout) {
    m_audioRate = rate;
    m_audioChannels = channels;
    m_audioFrameMs = frameMs;
    if (bits != 16) return CORVANE_E_FAIL;
    m_audioFormat = layout == 1 ? 3 : 2;
    return CORVANE_OK;
}

int32_t CEzuMediaPlayer_EZU::SetParam7000A(uint32_t a, uint32_t b) {
    // The fourth word carries nothing the player is known to read.
    const uint32_t record[4] = {a, b, 1000, 0};
    // The player's answer is not passed on: the caller gets CORVANE_OK either way.
    m_pPlayer->SetParam(kParam7000A, record, sizeof record);
    return CORVANE_OK;
}

int32_t CEzuMediaPlayer_EZU::GetReserved(uint32_t* out) {
    if (out != nullptr) *out = 0;
    return CORVANE_OK;
}

int32_t CEzuMediaPlayer_EZU::GetParam7000C(uint8_t out[8]) {
    return Result(m_pPlayer->GetParam(kParam7000C, out, 8));
}

int32_t CEzuMediaPlayer_EZU::GetParam7000B(uint8_t out[8]) {
    return Result(m_pPlayer->GetParam(kParam7000B, out, 8));
}

int32_t CEzuMediaPlayer_EZU::GetParam7000F(bool* out) {
    return GetFlag(kParam7000F, out);
}
int32_t CEzuMediaPlayer_EZU::GetParam7000D(bool* out) {
    return GetFlag(kParam7000D, out);
}
int32_t CEzuMediaPlayer_EZU::GetParam7000E(bool* out) {
    return GetFlag(kParam7000E, out);
}
int32_t CEzuMediaPlayer_EZU::GetParam70010(bool* out) {
    return GetFlag(kParam70010, out);
}
int32_t CEzuMediaPlayer_EZU::GetParam70001(bool* out) {
    return GetFlag(kParam70001, out);
}
int32_t CEzuMediaPlayer_EZU::GetParam70004(bool* out) {
    return GetFlag(kParam70004, out);
}

// --- what the player hands over ---------------------------------------------------------------

void CEzuMediaPlayer_EZU::OnEvent(uint32_t code, const void* data, uint32_t size) {
    IMediaPlayerListener* listener = m_pListener;
    if (listener == nullptr) return;
    // The words start at zero and the copy stops at 16 bytes, so a short or absent record reads as
    // zeros and a long one cannot overrun the array.
    uint32_t words[4] = {0, 0, 0, 0};
    if (data != nullptr) std::memcpy(words, data, std::min<uint32_t>(size, sizeof words));
    switch (code) {
        case Event_VideoSize:
            // Stored before the listener hears of the size. DeliverPlanar reads it for the planar
            // pictures that follow, until the next size event replaces it.
            m_rotation = words[2];
            listener->OnVideoSize(words[0], words[1]);
            break;
        case Event_Pair:
            listener->OnPlayerEvent3(words[0], words[1]);
            break;
        case Event_Type6:
            listener->OnPlayerEvent6();
            break;
        case Event_Type1:
            listener->OnPlayerEvent1(words[0]);
            break;
        case Event_Type5:
            listener->OnPlayerEvent5(words[0]);
            break;
        case Event_Type7:
            listener->OnPlayerEvent7(words[0]);
            break;
        case Event_Type10:
            listener->OnPlayerEvent10();
            break;
        case Event_Type11:
            listener->OnPlayerEvent11();
            break;
        default:
            break;
    }
}

void CEzuMediaPlayer_EZU::OnNotify(uint32_t a, uint32_t b) {
    if (m_pListener != nullptr) m_pListener->OnPlayerNotify(a, b);
}

IMemoryBufferAllocator* CEzuMediaPlayer_EZU::VideoAllocator() {
    return LazyAllocator(&m_pVideoAllocator, "CEzuMediaPlayer_EZU::m_pVAllocator");
}

// Describes one picture in a new container and delivers it. The pixels come either in buffer or in
// accelFrame, and the other is null. Without a rectangle no rotation is set either, which is how
// the texture paths call it. The timestamp is the node's clock at delivery, not a time from the
// player.
void CEzuMediaPlayer_EZU::DeliverPicture(IMemoryBuffer* buffer, uint32_t format, bool flag, TvnSize size,
                                         const TvnRect* rect, uint32_t rotation, ITvnUnknown* accelFrame) {
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return;
    const CTvnPtr<IContainer> frame(made);
    const bool described = (buffer == nullptr || SetVideoFrameBuffer(made, buffer)) &&
                           (accelFrame == nullptr || SetVideoFrameAccelFrame(made, accelFrame)) &&
                           SetVideoFrameFormat(made, format) && SetVideoFrameFormatFlag(made, flag ? 1 : 0) &&
                           SetVideoFrameSize(made, size.width, size.height) &&
                           (rect == nullptr || SetVideoFrameValidRect(made, *rect)) &&
                           SetVideoFrameTimestamp(made, m_pClock->Now()) &&
                           (rect == nullptr || SetVideoFrameRotation(made, rotation));
    // A picture missing one of its attributes is dropped rather than delivered half described.
    // Lock comes after the last attribute is set and before the output sees the container.
    if (!described) return;
    made->Lock();
    CVideoOutput::Deliver(made);
}

namespace {

// The frame's size for a picture of `size`: a turned picture's planes are whole 16-pixel
// blocks, which the turning needs.
TvnSize FrameSize(TvnSize size, uint32_t rotation) {
    if (rotation == 0) return size;
    return {RoundUp16(size.width), RoundUp16(size.height)};
}

TvnRect EvenRect(const TvnRect& rect) {
    return {rect.x, rect.y, EvenExtent(rect.width), EvenExtent(rect.height)};
}

}  // namespace

bool CEzuMediaPlayer_EZU::OnI420Frame(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t strideY,
                                      int32_t strideU, int32_t strideV, TvnSize size, TvnRect rect, bool flag) {
    return DeliverPlanar(size, rect, flag, [&](const I420Planes& into) {
        CopyI420(y, strideY, u, strideU, v, strideV, into.y, into.lumaStride, into.u, into.chromaStride, into.v,
                 into.chromaStride, size.width, size.height);
        return true;
    });
}

bool CEzuMediaPlayer_EZU::OnNv12Frame(const uint8_t* y, const uint8_t* uv, int32_t strideY, int32_t,
                                      TvnSize size, TvnRect rect, bool flag) {
    // Both planes are read with the luma stride; the glue has checked that they agree.
    return DeliverPlanar(size, rect, flag, [&](const I420Planes& into) {
        return ConvertNv12ToI420(y, uv, strideY, into.y, into.u, into.v, into.lumaStride, into.chromaStride,
                                 size.width, size.height);
    });
}

template <class Fill>
bool CEzuMediaPlayer_EZU::DeliverPlanar(TvnSize size, TvnRect rect, bool flag, Fill fill) {
    // Read once, so the frame size and the rotation attribute of one picture agree even if a size
    // event arrives meanwhile.
    const uint32_t rotation = m_rotation.load();
    const TvnSize frameSize = FrameSize(size, rotation);
    const uint64_t luma = uint64_t(frameSize.width) * frameSize.height;
    uint8_t* pixels = nullptr;
    // One buffer holds all three planes: Y, then U, then V. At 640x360 luma is 230400 bytes, so U
    // starts at 230400, V at 288000 and the whole takes 345600.
    const CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(VideoAllocator(), luma * 3 / 2, &pixels);
    if (!buffer) return false;
    const I420Planes planes{pixels, pixels + luma, pixels + luma * 5 / 4, int32_t(frameSize.width),
                            int32_t(frameSize.width / 2)};
    // The fill copies only the source size. With a rotation set, 1920x1080 goes into planes of
    // 1920x1088, and the valid rectangle tells the consumer which part holds the picture.
    if (!fill(planes)) return false;
    const TvnRect valid = EvenRect(rect);
    DeliverPicture(buffer.get(), VideoPixelFormat_I420, flag, frameSize, &valid, rotation, nullptr);
    return true;
}

bool CEzuMediaPlayer_EZU::OnSharedTextureFrame(uint64_t handle, uint32_t subresource, uint32_t adapterLow,
                                               uint32_t adapterHigh, TvnSize size, bool flag) {
    const os::gpu::luid adapter{adapterLow, static_cast<int32_t>(adapterHigh)};
    // The helper belongs to one adapter, so a frame from a different adapter replaces it;
    // otherwise it is reused from frame to frame.
    if (m_pSharedHelper != nullptr) {
        os::gpu::luid held;
        m_pSharedHelper->GetAdapterLuid(&held);
        if (!(held == adapter)) {
            m_pSharedHelper->Release();
            m_pSharedHelper = nullptr;
        }
    }
    bool fresh = false;
    if (m_pSharedHelper == nullptr) {
        if (CreateD3d11SharedHandleHelper(adapter, &m_pSharedHelper) != CORVANE_OK) m_pSharedHelper = nullptr;
        fresh = true;
    }
    if (m_pSharedHelper == nullptr) return false;
    uint32_t mode = 0;
    uint32_t device[2] = {0, 0};
    CVideoOutput::QueryAccelSupport(&mode, device);
    // The texture can be handed on directly only if the output reports mode 3 and names the very
    // adapter the texture lives on. In every other case, including an output that leaves the zeros
    // in place, the pixels are read back.
    if (mode == 3 && device[0] == adapterLow && device[1] == adapterHigh)
        return DeliverAccel(handle, subresource, size, fresh, flag);
    return DeliverStaged(handle, subresource, size, flag);
}

bool CEzuMediaPlayer_EZU::DeliverAccel(uint64_t handle, uint32_t subresource, TvnSize size, bool fresh,
                                       bool flag) {
    std::shared_ptr<os::gpu::texture2d> texture;
    if (m_pSharedHelper->OpenSharedTexture(handle, &texture) != CORVANE_OK || !texture) return false;
    if (fresh && m_pAccelAllocator != nullptr) {
        m_pAccelAllocator->Release();
        m_pAccelAllocator = nullptr;
    }
    const AccelFrameAllocatorHook hook = GetAccelFrameAllocatorHook();
    if (m_pAccelAllocator == nullptr && hook.create != nullptr) {
        std::shared_ptr<os::gpu::device> device;
        m_pSharedHelper->GetDevice(&device);
        if (device) m_pAccelAllocator = hook.create(device);
    }
    // Without a complete hook the picture is dropped; this path does not fall back to staging.
    if (m_pAccelAllocator == nullptr || hook.allocate == nullptr || hook.copy == nullptr) return false;
    const CTvnPtr<ITvnUnknown> accelFrame(hook.allocate(m_pAccelAllocator, texture));
    if (!accelFrame || !hook.copy(texture, subresource, accelFrame.get())) return false;
    DeliverPicture(nullptr, VideoPixelFormat_NV12, flag, size, nullptr, 0, accelFrame.get());
    return true;
}

bool CEzuMediaPlayer_EZU::DeliverStaged(uint64_t handle, uint32_t subresource, TvnSize size, bool flag) {
    // The staging texture is kept between frames and made anew when the picture size changes.
    if (m_staging && (m_stagingWidth != size.width || m_stagingHeight != size.height)) m_staging.reset();
    if (!m_staging) {
        if (m_pSharedHelper->CreateStagingTexture(10, int32_t(size.width), int32_t(size.height), &m_staging) !=
                CORVANE_OK ||
            !m_staging) {
            m_staging.reset();
            return false;
        }
        m_stagingWidth = size.width;
        m_stagingHeight = size.height;
    }
    if (m_pSharedHelper->CopySharedTextureRegion(handle, subresource, nullptr, m_staging) != CORVANE_OK)
        return false;
    const uint64_t luma = uint64_t(size.width) * size.height;
    uint8_t* pixels = nullptr;
    // The buffer is obtained before the texture is mapped, so a failed allocation returns with
    // nothing left to unmap.
    const CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(VideoAllocator(), luma * 3 / 2, &pixels);
    if (!buffer) return false;
    const uint8_t* data = nullptr;
    uint32_t pitch = 0;
    if (m_pSharedHelper->MapTexture(m_staging, &data, &pitch) != CORVANE_OK || data == nullptr) return false;
    // In the mapped texture the chroma plane follows height rows of pitch bytes, while the buffer
    // is packed tightly. At 1280x720 with a pitch of 1536, chroma is read from offset 1105920 and
    // written at 921600.
    CopyNV12(data, int32_t(pitch), data + uint64_t(size.height) * pitch, int32_t(pitch), pixels,
             int32_t(size.width), pixels + luma, int32_t(size.width), size.width, size.height);
    m_pSharedHelper->UnmapTexture(m_staging);
    DeliverPicture(buffer.get(), VideoPixelFormat_NV12, flag, size, nullptr, 0, nullptr);
    return true;
}

void CEzuMediaPlayer_EZU::OnAudioFrame(const int16_t* data, uint32_t size, uint32_t valueA, uint32_t valueB,
                                       bool format3, uint64_t timestamp) {
    uint8_t* samples = nullptr;
    const CTvnPtr<IMemoryBuffer> buffer = AllocateBufferOfLength(
        LazyAllocator(&m_pAudioAllocator, "CEzuMediaPlayer_EZU::m_pAAllocator"), size, &samples);
    if (!buffer) return;
    // The samples are copied because the delivered frame must not depend on the player's memory.
    // An empty frame may come with a null pointer, so the copy is skipped for it.
    if (size != 0) std::memcpy(samples, data, size);
    IContainer* made = nullptr;
    if (!CreateFrameContainer(&made)) return;
    const CTvnPtr<IContainer> frame(made);
    // valueB goes into the first parameter and valueA into the second, the reverse of their order
    // in the call.
    if (!SetAudioFrameBuffer(made, buffer.get()) || !SetAudioFrameParam1(made, valueB) ||
        !SetAudioFrameParam2(made, valueA) || !SetAudioFrameBitsPerSample(made) ||
        !SetAudioFrameParam3(made, format3 ? 1 : 0) || !SetAudioFrameTimestamp(made, m_pClock->Now()) ||
        made->SetPair(AFKEY_EXTRA_PAIR, uint32_t(timestamp), uint32_t(timestamp >> 32)) != CORVANE_OK)
        return;
    made->Lock();
    CAudioOutput::Deliver(made);
}

}  // namespace Corvane
