/*
 * Runs an audio output device together with the feeder attached to it as its buffer, behind one
 * engine interface. Init obtains the device from a factory and connects the two; packets then pass
 * through InsertPacketAt into the feeder, while the start, stop and selection calls drive the
 * device. lock_ serialises the control calls, and device_lock_ guards the device pointer for calls
 * that do not take lock_; where both are needed, lock_ comes first. SetMode registers the built-in
 * decoders for jitter-buffer mode, and their entries must leave the feeder before the decoder
 * states are freed.
 */
#include "audio/sarvo_playback.h"

#include <opus/opus.h>

#include <cstring>

#include "audio/audio_device_core.h"
#include "audio/audio_device_dummy.h"
#include "audio/audio_device_wave.h"
#include "audio/pcm_convert.h"
#include "common/platform/util/log.h"
#include "common/platform/util/log_control.h"
#include "common/platform/util/thread_mgr.h"

namespace {

constexpr uint32_t kLogModule = 8;
constexpr const char* kLogModuleName = "AUDIOSDK";
constexpr const char* kGroupedDeviceName = "USB audio CODEC";
constexpr uint32_t kMaxVolumeLevel = 255;

// The built-in decoders of jitter-buffer mode.
constexpr int32_t kSilkPayloadType = 112;
constexpr int32_t kSilkRate = 32000;
constexpr int32_t kOpusPayloadType = 113;
constexpr int32_t kOpusRate = 48000;

// The context is ignored, so the format can be reported even when no decoder state exists.
int SilkFormat(void*, int32_t* rate, int32_t* channels) {
    *rate = kSilkRate;
    *channels = 1;
    return 0;
}

int OpusFormat(void*, int32_t* rate, int32_t* channels) {
    *rate = kOpusRate;
    *channels = 1;
    return 0;
}

// The mono decoder: capacity counts samples of its one channel.
int OpusDirectDecode(void* ctx, const uint8_t* payload, int length, int16_t* out, int capacity) {
    if (ctx == nullptr || out == nullptr) return -1;
    // The final 0 asks Opus for the packet's own audio, not for the redundancy it may carry for
    // the frame before.
    return opus_decode(static_cast<JitterBufOpusState*>(ctx)->decoder(), payload, length, out, capacity, 0);
}

// The SILK decode adapter on the direct path: a payload longer than the adapter takes decodes
// to nothing, and the output must hold five frames of 20 ms at 48 kHz.
int SilkDirectDecode(void* ctx, const uint8_t* payload, int length, int16_t* out, int capacity) {
    constexpr int kMostSamples = 5 * 960;
    // The decode call below takes no capacity, so the room has to be checked here: 5 * 960 = 4800
    // samples.
    if (out == nullptr || capacity < kMostSamples) return -1;
    // The adapter takes a 16-bit length; without this test 40000 would reach it as -25536.
    if (length > INT16_MAX) return 0;
    int16_t speechType = 0;
    return JitterBufSilk_Decode(ctx, payload, static_cast<int16_t>(length), out, &speechType);
}

// Payload types of related streams that the engine plays as one of its own.
int32_t EnginePayloadType(int32_t payloadType) {
    if (payloadType == 110 || payloadType == 111) return 112;
    if (payloadType == 114) return 113;
    return payloadType;
}

// Fixed rates of the payload types the engine knows without a registration.
int32_t KnownRate(int32_t payloadType) {
    // Types 110, 111 and 114 are looked up as the caller names them. InsertPacketAt passes 110 on
    // as 112, but its timestamps still convert here at 16000.
    switch (payloadType) {
        case 110:
            return 16000;
        case 111:
            return 8000;
        case 112:
            return 32000;
        case 113:
        case 114:
            return 48000;
        default:
            return 0;
    }
}

}  // namespace

// The dummy request wins over everything else; the wave device is the fallback when Core Audio is
// not available.
std::unique_ptr<AudioDeviceGeneric> CSarvoPlayback::ChooseOutputDevice(bool dummy) {
    if (dummy) return std::make_unique<AudioDeviceDummy>(0);
    if (CoreAudioAvailable()) return std::make_unique<AudioDeviceWindowsCore>(0);
    return std::make_unique<AudioDeviceWindowsWave>(0);
}

CSarvoPlayback::CSarvoPlayback() : CSarvoPlayback(&CSarvoPlayback::ChooseOutputDevice) {}

CSarvoPlayback::CSarvoPlayback(DeviceFactory factory, PlayoutFeeder::TickFn tick)
    : feeder_(std::make_shared<PlayoutFeeder>(tick)), factory_(std::move(factory)) {}

CSarvoPlayback::~CSarvoPlayback() {
    // After an explicit Terminate this runs it once more, but device_ is then empty and
    // base_started_ false, so the base library is not shut down twice.
    if (initialised_.load()) {
        Terminate();
    } else if (base_started_) {
        tvn::util_uninit();  // an Init that found no device still started the base library
    }
    // SetMode does not require Init, so built-in decoders can exist even when Terminate did not
    // run.
    ReleaseBuiltInDecoders();
}

int32_t CSarvoPlayback::Init(IDataSink* source, bool dummy, bool adaptive) {
    SysLockGuard g(lock_);
    // A second Init would leave the first device playing with nobody to stop it.
    if (device_) return -1;
    // base_started_ pairs util_init with util_uninit. It stays set when Init fails below, so
    // another attempt does not start the library a second time.
    if (!base_started_) {
        tvn::util_init();
        base_started_ = true;
    }
    tvn::register_log_module(kLogModule, kLogModuleName);
    dummy_ = dummy;
    std::unique_ptr<AudioDeviceGeneric> device = factory_ ? factory_(dummy) : nullptr;
    if (!device || device->Init() != 0) {
        TVN_LOG(ERROR, "CSarvoPlayback::Init no output device, dummy = " << dummy << ", this = "
                                                                         << static_cast<void*>(this));
        return -1;
    }
    device->UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice);
    bool available = false;
    device->SpeakerAvailable(&available);
    device->OpenSpeaker();
    feeder_->SetSource(source);
    // Adaptive mode is only ever switched off here; passing true leaves the feeder's setting as it
    // is.
    if (!adaptive) feeder_->SetAdaptive(false);
    device->AttachDeviceBuffer(feeder_.get());
    {
        // The device is published only once it is set up. GetPlayoutTime and SetVolume take
        // device_lock_ alone, so changing the pointer needs it even with lock_ held.
        SysLockGuard d(device_lock_);
        device_ = std::move(device);
    }
    initialised_.store(true);
    return 0;
}

int32_t CSarvoPlayback::Terminate() {
    if (!initialised_.load()) return -1;
    SysLockGuard g(lock_);
    feeder_->SetSource(nullptr);  // nothing reaches the source any more
    std::unique_ptr<AudioDeviceGeneric> device;
    {
        // The pointer is moved out under device_lock_ but the device is destroyed after the lock
        // is released, so volume and time queries wait only for the move and then find no device.
        SysLockGuard d(device_lock_);
        device = std::move(device_);
    }
    device.reset();  // a playing device stops its thread first
    ReleaseBuiltInDecoders();
    if (base_started_) {
        tvn::util_uninit();
        base_started_ = false;
    }
    return 0;
}

void CSarvoPlayback::ReleaseBuiltInDecoders() {
    // SetMode fills in silk_entry_ even when a decoder could not be created, so its payload type
    // shows that entries were registered although opus_ is null. Clearing both entries makes a
    // second call return here.
    if (opus_ == nullptr && silk_entry_.payloadType == 0) return;
    // Out of the feeder's table (and the jitter buffer's) before the state goes.
    feeder_->RemoveDecoder(silk_entry_);
    feeder_->RemoveDecoder(opus_entry_);
    silk_entry_ = PlayoutDecoderEntry{};
    opus_entry_ = PlayoutDecoderEntry{};
    opus_.reset();
    JitterBufSilk_FreeDecoder(silk_);
    silk_ = nullptr;
}

int32_t CSarvoPlayback::InsertPacket(uint32_t sequence, int32_t timeMs, int32_t payloadType,
                                     const uint8_t* payload, int32_t length, uint16_t extra) {
    return InsertPacketAt(sequence, int64_t(timeMs), payloadType, payload, length, extra);
}

int32_t CSarvoPlayback::InsertPacketAt(uint32_t sequence, int64_t timeMs, int32_t payloadType,
                                       const uint8_t* payload, int32_t length, uint16_t extra) {
    // Lengths from 1 to kMaxPayloadBytes pass, so the cast to unsigned below cannot turn a
    // negative length into a huge one.
    if (!initialised_.load() || payload == nullptr || length < 1 || length > kMaxPayloadBytes) return -1;
    PlayoutPacket packet;
    packet.payloadType = EnginePayloadType(payloadType);
    // Only the low 16 bits count: 65537 becomes 1.
    packet.sequence = static_cast<uint16_t>(sequence);
    packet.timeMs = timeMs;
    packet.payload = payload;
    packet.length = static_cast<uint32_t>(length);
    packet.extra = extra;
    return feeder_->InsertPacket(packet);
}

int32_t CSarvoPlayback::GetPlayoutTimeLow(uint32_t* ms) {
    int64_t time = 0;
    const int32_t r = GetPlayoutTime(&time);
    // Keeps the low 32 bits, so the value starts again from 0 after 4294967295 ms.
    if (r == 0 && ms != nullptr) *ms = static_cast<uint32_t>(time);
    return r;
}

int32_t CSarvoPlayback::GetPlayoutTime(int64_t* ms) {
    if (!initialised_.load() || ms == nullptr) return -1;
    int64_t clock = 0;
    // A missing feeder clock gives -2, which lets callers tell it from the other failures, all -1.
    if (feeder_->GetPlayoutClock(&clock) != 0) return -2;
    uint16_t delay = 0;
    {
        SysLockGuard d(device_lock_);
        if (!device_ || device_->GetOutputDelay(&delay) != 0) return -1;
    }
    // The delay is sound handed over but not yet heard: a clock of 1000 with a delay of 120 gives
    // 880. A clock of 100 would give a time before the start, so it fails, and a successful result
    // is at least 1.
    if (clock <= delay) return -1;
    *ms = clock - delay;
    return 0;
}

int32_t CSarvoPlayback::GetOutputLevel(uint32_t* level) {
    if (level != nullptr) *level = static_cast<uint32_t>(feeder_->OutputLevel());
    return 0;
}

int32_t CSarvoPlayback::AddDecoder(const PlayoutDecoderEntry* entry) {
    if (!initialised_.load() || entry == nullptr) return -1;
    return feeder_->AddDecoder(*entry);
}

int32_t CSarvoPlayback::RemoveDecoder(const PlayoutDecoderEntry* entry) {
    if (!initialised_.load() || entry == nullptr) return -1;
    return feeder_->RemoveDecoder(*entry);
}

int32_t CSarvoPlayback::SelectOutputDevice(int32_t index) {
    // The upper limit is there because the device calls take a 16-bit index.
    if (!initialised_.load() || index < AudioDeviceGeneric::kDefaultDevice || index > INT16_MAX) return -1;
    SysLockGuard g(lock_);
    if (dummy_ || !device_) return -1;
    RebuildDeviceList();
    // Remembered before the stop, because only a device that was playing is started again on the
    // new output. If a later step fails, playback stays stopped.
    const bool playing = device_->IsPlaying();
    if (playing && device_->StopOutput() == -1) return -1;
    int32_t r;
    if (index < 0) {
        r = device_->UseDefaultOutputDevice(static_cast<int16_t>(index));
    } else {
        // The index counts list entries, not devices. With devices speaker, USB audio CODEC, USB
        // audio CODEC, headset, the list has three entries and index 2 means device 3. An index
        // past the list is passed on as a device number.
        const int32_t device = index < device_count_ ? devices_[index].deviceIndex : index;
        r = device_->UseOutputDevice(static_cast<int16_t>(device));
    }
    if (r != 0) return -1;
    if (playing &&
        (device_->OpenSpeaker() != 0 || device_->PrepareOutput() != 0 || device_->StartOutput() != 0))
        return -1;
    return 0;
}

// All devices whose name says "USB audio CODEC" count as one entry, pointed at one member:
// the first such device of a rebuild when no identifier is remembered (its identifier is
// then remembered), else the member with the remembered identifier. A rebuild that did not
// remember one forgets the identifier afterwards.
void CSarvoPlayback::RebuildDeviceList() {
    devices_ = {};
    device_count_ = 0;
    const int16_t count = device_->OutputDeviceCount();
    bool stored = false;
    int group = -1;
    for (int16_t i = 0; i < count; ++i) {
        char name[AudioDeviceGeneric::kNameBytes] = {};
        char id[AudioDeviceGeneric::kNameBytes] = {};
        device_->OutputDeviceName(i, name, id);
        // Both strings are terminated here whatever the device wrote, since strstr and strcmp
        // below read up to the terminator.
        name[sizeof name - 1] = 0;
        id[sizeof id - 1] = 0;
        if (std::strstr(name, kGroupedDeviceName) == nullptr) {
            // Devices beyond kMaxDeviceEntries are left out of the list.
            if (device_count_ < kMaxDeviceEntries) devices_[device_count_++] = {i, false, 1};
            continue;
        }
        if (group < 0) {
            if (device_count_ >= kMaxDeviceEntries) continue;
            group = device_count_;
            devices_[device_count_++] = {i, true, 1};
            if (remembered_id_[0] == 0) {
                std::memcpy(remembered_id_.data(), id, sizeof id);
                stored = true;
            }
        } else {
            ++devices_[group].members;
        }
        // When no member has the remembered identifier, the entry keeps pointing at the first one
        // found.
        if (!stored && remembered_id_[0] != 0 && std::strcmp(id, remembered_id_.data()) == 0)
            devices_[group].deviceIndex = i;
    }
    if (!stored) remembered_id_ = {};
}

int32_t CSarvoPlayback::StartPlayout() {
    if (!initialised_.load()) return -1;
    SysLockGuard g(lock_);
    if (!device_) return -1;
    // Starting while already playing succeeds without touching the device; otherwise the output
    // must be prepared before it starts.
    if (device_->IsPlaying()) return 0;
    if (device_->PrepareOutput() != 0 || device_->StartOutput() != 0) return -1;
    return 0;
}

int32_t CSarvoPlayback::StopPlayout() {
    if (!initialised_.load()) return -1;
    SysLockGuard g(lock_);
    if (!device_) return -1;
    if (device_->IsPlaying() && device_->StopOutput() == -1) return -1;
    return 0;
}

int32_t CSarvoPlayback::SetPayloadFormat(int32_t payloadType, int32_t sampleRate, int32_t channels) {
    if (!initialised_.load()) return -1;
    return feeder_->SetPayloadFormat(payloadType, sampleRate, channels);
}

int32_t CSarvoPlayback::ResetBuffering(bool reset) {
    if (!initialised_.load()) return -1;
    // Passing false does nothing and still returns 0.
    if (reset) feeder_->ResetBuffering();
    return 0;
}

int32_t CSarvoPlayback::SetVolume(uint32_t level) {
    if (!initialised_.load() || level > kMaxVolumeLevel) return -1;
    SysLockGuard d(device_lock_);
    if (!device_) return -1;
    uint32_t maximum = kMaxVolumeLevel;  // when the device leaves it unchanged
    device_->GetMaxVolume(&maximum);
    // Scales 0..255 to the device's range: level 128 with a maximum of 65535 gives 32896. The
    // product is 64-bit because at level 255 a maximum above 16843009 would overflow 32 bits.
    return device_->SetVolume(static_cast<uint32_t>(uint64_t(level) * maximum / kMaxVolumeLevel));
}

int32_t CSarvoPlayback::GetDeviceVolume(uint32_t* volume) {
    if (!initialised_.load()) return -1;
    SysLockGuard d(device_lock_);
    if (!device_) return -1;
    return device_->GetVolume(volume);
}

int32_t CSarvoPlayback::ConvertToPcm16(const void* src, int32_t srcBytes, void* dst, int32_t dstCapacity,
                                       int32_t format, int32_t channels) {
    // The leading :: reaches the free function; without it the method would call itself.
    return ::ConvertToPcm16(src, srcBytes, dst, dstCapacity, format, channels);
}

int32_t CSarvoPlayback::SetLastSequence(uint32_t sequence) {
    if (!initialised_.load()) return -1;
    feeder_->SetLastSequence(static_cast<uint16_t>(sequence));
    return 0;
}

int32_t CSarvoPlayback::ToPresentationTime(int64_t baseMs, uint32_t rtpDelta, int32_t payloadType,
                                           uint64_t* out) {
    if (out == nullptr) return -1;
    int32_t rate = KnownRate(payloadType);
    // Types without a fixed rate need a format registered through SetPayloadFormat or known to the
    // feeder otherwise.
    if (rate == 0 && feeder_->GetPayloadFormat(payloadType, &rate, nullptr) != 0) return -1;
    if (rate <= 0) return -1;
    // For type 113, a base of 1000 ms and a delta of 4800 give 1000 + 4800 * 1000 / 48000 = 1100.
    // A negative base is accepted as long as the sum is not below 0; fractions of a millisecond
    // are cut off.
    const double time = double(baseMs) + double(rtpDelta) * 1000.0 / rate;
    // Only a time that an unsigned 64-bit count holds converts.
    if (!(time >= 0.0) || time >= 18446744073709551616.0) return -1;
    *out = static_cast<uint64_t>(time);
    return 0;
}

int32_t CSarvoPlayback::SetBufferingLimits(int32_t minMs, int32_t maxMs) {
    return feeder_->SetBufferingLimits(minMs, maxMs);
}

int32_t CSarvoPlayback::SetMode(int32_t mode) {
    // The feeder checks the mode first; a refused mode, or one other than jitter-buffer, returns
    // without creating decoders.
    const int32_t r = feeder_->SetMode(mode);
    if (r != 0 || mode != PlayoutFeeder::kModeJitterBuffer) return r;
    SysLockGuard g(lock_);
    // States are created once and kept, so choosing the mode again reuses them and only rebuilds
    // and adds the entries. A failed creation is tried again on the next call.
    if (opus_ == nullptr) {
        int error = 0;
        opus_ = JitterBufOpusState::Create(1, &error);
        if (opus_ == nullptr)
            TVN_LOG(ERROR, "CSarvoPlayback::SetMode no Opus decoder, error = " << error << ", this = "
                                                                               << static_cast<void*>(this));
    }
    if (silk_ == nullptr && JitterBufSilk_CreateDecoder(&silk_) != 0) {
        // Keeps the context passed on below null after a failure. The warning is given once per
        // engine, however often the mode is set.
        silk_ = nullptr;
        if (!silk_missing_told_)
            TVN_LOG(WARNING,
                    "CSarvoPlayback::SetMode no SILK decoder in this build: SILK streams play as "
                    "silence, this = "
                        << static_cast<void*>(this));
        silk_missing_told_ = true;
    }
    // Without a SILK state the adapters decode nothing and conceal nothing.
    silk_entry_ = PlayoutDecoderEntry{};
    silk_entry_.directDecode = &SilkDirectDecode;
    silk_entry_.decode = &JitterBufSilk_Decode;
    silk_entry_.conceal = &JitterBufSilk_Conceal;
    silk_entry_.init = &JitterBufSilk_Init32k;
    silk_entry_.formatQuery = &SilkFormat;
    silk_entry_.ctx = silk_;
    silk_entry_.sampleRate = kSilkRate;
    silk_entry_.channels = 1;
    silk_entry_.payloadType = kSilkPayloadType;
    // A recovered FEC copy carries the lost frame in the next packet's redundancy: it must be
    // decoded as FEC, or the next packet's own audio would play twice.
    opus_entry_ = PlayoutDecoderEntry{};
    opus_entry_.directDecode = &OpusDirectDecode;
    opus_entry_.decode = &JitterBufOpus_DecodeFirst;
    opus_entry_.decodeRedundant = &JitterBufOpus_FecDecodeFirst;
    opus_entry_.conceal = &JitterBufOpus_ConcealFirst;
    opus_entry_.init = &JitterBufOpus_InitMono;
    opus_entry_.formatQuery = &OpusFormat;
    // The entry only borrows the state, which opus_ owns. It may be null here, in which case
    // OpusDirectDecode returns -1.
    opus_entry_.ctx = opus_.get();
    opus_entry_.sampleRate = kOpusRate;
    opus_entry_.channels = 1;
    opus_entry_.payloadType = kOpusPayloadType;
    feeder_->AddDecoder(silk_entry_);
    feeder_->AddDecoder(opus_entry_);
    return r;
}

int32_t CSarvoPlayback::GetPayloadFormat(int32_t payloadType, int32_t* sampleRate, int32_t* channels) {
    if (!initialised_.load()) return -1;
    return feeder_->GetPayloadFormat(payloadType, sampleRate, channels);
}

int32_t CSarvoPlayback::GetPlayoutState(int8_t* state) {
    if (!initialised_.load() || state == nullptr) return -1;
    *state = feeder_->DisturbanceState();
    return 0;
}

void CSarvoPlayback::OnDeviceChanged(int32_t flag) {
    // Only flag 0 moves playback, and only while a device is playing.
    if (flag != 0 || !initialised_.load()) return;
    SysLockGuard g(lock_);
    if (!device_ || !device_->IsPlaying()) return;
    // The steps run in this order and end at the first failure, which leaves playback stopped. The
    // output goes to the default device, even if SelectOutputDevice had chosen another.
    if (device_->StopOutput() == 0 &&
        device_->UseDefaultOutputDevice(AudioDeviceGeneric::kDefaultDevice) == 0 &&
        device_->OpenSpeaker() == 0 && device_->PrepareOutput() == 0)
        device_->StartOutput();
}

int32_t CreateSarvoPlayback(ISimpleSarvoPlayback** out) {
    // Ownership passes to the caller, who gives the engine back through DestroySarvoPlayback. With
    // a null out no engine is created, and the result is still 0.
    if (out != nullptr) *out = std::make_unique<CSarvoPlayback>().release();
    return 0;
}

int32_t DestroySarvoPlayback(ISimpleSarvoPlayback* engine) {
    // Takes ownership back, so the engine is deleted on return; a null pointer deletes nothing.
    std::unique_ptr<ISimpleSarvoPlayback> owned(engine);
    return 0;
}
