// The jitter buffer's set-up, codec-table, error and identity entry points.
#include <cstring>
#include <new>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_codec_db.h"
#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_recout.h"
#include "audio/jitter_buf_stats.h"

namespace {

constexpr int32_t kStartRate = 8000;
constexpr int16_t kMsPerCall = 10;
constexpr int16_t kPrefillPackets = 10;
constexpr int32_t kMinBufferBytes = 300;
constexpr int32_t kMinSlots = 2;
constexpr int32_t kMaxSlots = 600;
constexpr int32_t kMaxExtraDelayMs = 5000;
constexpr int32_t kMaxPlayoutMode = jbplayout::kStreaming;
constexpr int32_t kPerPacketOverheadBytes = 16;
constexpr char kVersion[] = "3.3.0";
constexpr int16_t kDtmfTolerance = 560;  // 70 ms at 8 kHz

// Records a code (either sign as given) as the instance's last error and fails.
int Fail(JitterBufInst* instance, int code) {
    // Callers pass the positive jbrc constants, the largest of which, 7004, fits the 16-bit field.
    instance->lastError = static_cast<int16_t>(code);
    return -1;
}

// Records the magnitude of an inner routine's negative result; a plain -1 counts as 1000.
int FailInner(JitterBufInst* instance, int result) {
    // An inner result of -5001 is recorded as 5001, and -1 as 1000, so a plain failure is not
    // mistaken for kOtherError, which is 1.
    return Fail(instance, result == -1 ? jbrc::kInnerFailure : -result);
}

// The integrity check of the entry points that work on a live instance.
bool Corrupt(JitterBufInst* instance) {
    if (JitterBuf_Intact(instance)) return false;
    // Stored as -1005, while Fail is given positive codes here; JitterBuf_GetErrorName goes by the
    // magnitude, so the sign does not change the name found.
    instance->lastError = -jbrc::kCorruptInstance;
    return true;
}

bool SupportedRate(int32_t rate) {
    return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

// Both halves keep their own copy of the rate and call length, so the two must be written
// together. A rate of 48000 gives 48 * 10 = 480 samples per call, and 8000 gives 80.
void SetCallLength(JitterBufInst* instance, int32_t rate) {
    instance->signal.sampleRate = rate;
    instance->signal.msPerCall = kMsPerCall;
    instance->signal.samplesPerCall = static_cast<int16_t>(rate / 1000 * kMsPerCall);
    instance->decision.sampleRate = rate;
    instance->decision.timestampsPerCall = static_cast<int16_t>(rate / 1000 * kMsPerCall);
}

void ClearDecoder(JitterBufInst* instance) {
    instance->signal.decoder = JitterBufCodecEntry{};
}

// Network types: how many times the largest codec's needs the buffer should hold.
int32_t NetworkFactor(int32_t networkType) {
    switch (networkType) {
        case 0:
        case 5:
            return 1;
        case 1:
        case 2:
            return 4;
        case 3:
            return 8;
        case 4:
            return 20;
        default:
            // No known type has factor 0, so JitterBuf_GetRecommendedBufferSize takes it as the
            // mark of an unknown type.
            return 0;
    }
}

// Both bounds are inclusive and compared with the code's magnitude.
struct ErrorName {
    int32_t low;
    int32_t high;
    const char* name;
};
// The ranges do not overlap, so the order of rows does not matter. Neighbouring codes may share a
// name: 5002 to 5005 all read CODEC_DB_NOT_EXIST. The 1000 that FailInner records has no row and
// reads UNKNOWN_ERROR.
constexpr ErrorName kErrorNames[] = {
    {1, 1, "OTHER_ERROR"},
    {1001, 1001, "FAULTY_INSTRUCTION"},
    {1002, 1002, "FAULTY_NETWORK_TYPE"},
    {1003, 1003, "FAULTY_DELAYVALUE"},
    {1004, 1004, "FAULTY_PLAYOUTMODE"},
    {1005, 1005, "CORRUPT_INSTANCE"},
    {1006, 1006, "ILLEGAL_MASTER_SLAVE_SWITCH"},
    {1007, 1007, "MASTER_SLAVE_ERROR"},
    {2001, 2001, "UNKNOWN_BUFSTAT_DECISION"},
    {2002, 2002, "RECOUT_ERROR_DECODING"},
    {2003, 2003, "RECOUT_ERROR_SAMPLEUNDERRUN"},
    {2004, 2004, "RECOUT_ERROR_DECODED_TOO_MUCH"},
    {3001, 3001, "RECIN_CNG_ERROR"},
    {3002, 3002, "RECIN_UNKNOWNPAYLOAD"},
    {3003, 3003, "RECIN_BUFFERINSERT_ERROR"},
    {4001, 4001, "PBUFFER_INIT_ERROR"},
    {4002, 4006, "PBUFFER_INSERT_ERROR1"},
    {4007, 4007, "UNKNOWN_G723_HEADER"},
    {4008, 4008, "PBUFFER_NONEXISTING_PACKET"},
    {4009, 4009, "PBUFFER_NOT_INITIALIZED"},
    {4010, 4010, "AMBIGUOUS_ILBC_FRAME_SIZE"},
    {5001, 5001, "CODEC_DB_FULL"},
    {5002, 5005, "CODEC_DB_NOT_EXIST"},
    {5006, 5006, "CODEC_DB_UNKNOWN_CODEC"},
    {5007, 5007, "CODEC_DB_PAYLOAD_TAKEN"},
    {5008, 5008, "CODEC_DB_UNSUPPORTED_CODEC"},
    {5009, 5009, "CODEC_DB_UNSUPPORTED_FS"},
    {6001, 6001, "DTMF_DEC_PARAMETER_ERROR"},
    {6002, 6002, "DTMF_INSERT_ERROR"},
    {6003, 6003, "DTMF_GEN_UNKNOWN_SAMP_FREQ"},
    {6004, 6004, "DTMF_NOT_SUPPORTED"},
    {6010, 6810, "iSAC ERROR"},
    {7001, 7002, "RED_SPLIT_ERROR"},
    {7003, 7003, "RTP_TOO_SHORT_PACKET"},
    {7004, 7004, "RTP_CORRUPT_PACKET"},
};

}  // namespace

// --- set-up ----------------------------------------------------------------------------

int JitterBuf_AssignSize(int32_t* size) {
    // The caller provides this many bytes, aligned for JitterBufInst, and passes them to
    // JitterBuf_Assign.
    if (size == nullptr) return -1;
    *size = static_cast<int32_t>(sizeof(JitterBufInst));
    return 0;
}

int JitterBuf_Assign(JitterBufInst** instance, void* memory) {
    if (instance == nullptr || memory == nullptr) return -1;
    // The record holds pointers: memory that cannot hold one is refused rather than misused.
    if (reinterpret_cast<uintptr_t>(memory) % alignof(JitterBufInst) != 0) return -1;
    auto* inst = new (memory) JitterBufInst{};  // in the caller's memory, which the caller owns
    // Each half holds the address of the record it lies in, so a record copied to other memory
    // would still point at the old one.
    inst->signal.self = inst;
    inst->decision.self = inst;
    JitterBufCodecDb_Reset(&inst->decision.codecs);
    SetCallLength(inst, kStartRate);
    // Table types start at 1, so -1 matches no codec.
    inst->decision.currentCodecType = -1;
    inst->decision.currentPayloadType = -1;
    inst->decision.prefillPackets = kPrefillPackets;
    // No packet slots exist yet, hence 0; JitterBuf_Init runs this again with the real slot count.
    JitterBufEstimator_Init(&inst->decision.estimator, 0);
    JitterBufDtmf_Reset(&inst->decision.dtmf, kStartRate, kDtmfTolerance);
    JitterBufSignal_Init(inst, kStartRate);
    JitterBufQuality_Init(&inst->decision.quality, JitterBufStats_NowMs());
    *instance = inst;
    return 0;
}

int JitterBuf_GetRecommendedBufferSize(JitterBufInst* instance, const int32_t* codecTypes, int32_t count,
                                       int32_t networkType, int32_t* packets, int32_t* bytes) {
    if (instance == nullptr) return -1;
    if (packets == nullptr || bytes == nullptr || (codecTypes == nullptr && count > 0)) return -1;
    // The two maxima are taken separately and may come from different codecs. With needs of 1000
    // bytes in 10 packets and 500 bytes in 20, network type 1 gives 20 * 4 = 80 packets and (1000
    // + 16 * 20) * 4 = 5280 bytes. An empty list succeeds with zeros, which JitterBuf_AssignBuffer
    // refuses.
    int32_t mostBytes = 0;
    int32_t mostPackets = 0;
    for (int32_t i = 0; i < count; ++i) {
        int32_t b = 0;
        int32_t p = 0;
        if (!JitterBufCodecDb_BufferNeeds(codecTypes[i], &b, &p))
            return Fail(instance, jbrc::kCodecDbUnknownCodec);
        if (b > mostBytes) mostBytes = b;
        if (p > mostPackets) mostPackets = p;
    }
    const int32_t factor = NetworkFactor(networkType);
    // The outputs are written only after this last check, so a failure leaves them as they were.
    if (factor == 0) return Fail(instance, jbrc::kFaultyNetworkType);
    *packets = mostPackets * factor;
    *bytes = (mostBytes + kPerPacketOverheadBytes * mostPackets) * factor;
    return 0;
}

// The packet buffer keeps pointers into this memory, which stays the caller's and must outlive the
// instance's use of it. Call it before JitterBuf_Init, which passes the slot count to the delay
// estimator.
int JitterBuf_AssignBuffer(JitterBufInst* instance, int32_t packets, void* memory, int32_t bytes) {
    if (instance == nullptr) return -1;
    if (memory == nullptr || bytes < kMinBufferBytes || packets < kMinSlots || packets > kMaxSlots)
        return Fail(instance, jbrc::kPbufferInitError);
    if (JitterBufPacketBuffer_Assign(&instance->decision.packets, packets, memory, bytes) != 0)
        return Fail(instance, jbrc::kPbufferInitError);
    return 0;
}

int JitterBuf_Init(JitterBufInst* instance, int32_t sampleRate, int32_t histogramFlag) {
    if (instance == nullptr) return -1;
    // Refused before anything but the last error changes.
    if (!SupportedRate(sampleRate)) return Fail(instance, jbrc::kCodecDbUnsupportedFs);
    SetCallLength(instance, sampleRate);
    JitterBufSignalHalf& sig = instance->signal;
    // The detector is dropped here, so JitterBuf_SetVadInstance has to follow each call of this
    // function.
    sig.vadState = nullptr;
    sig.vadInit = nullptr;
    sig.vadSetMode = nullptr;
    sig.vadDetect = nullptr;
    sig.vadEnabled = 0;
    sig.lastVadDecision = 1;
    sig.bgnMode = 0;
    sig.counters = JitterBufSignalCounters{};
    sig.callsWithoutVad = 0;
    ClearDecoder(instance);
    if (const int r = JitterBufSignal_Init(instance, sampleRate); r != 0) return FailInner(instance, r);
    JitterBufDecisionHalf& d = instance->decision;
    // Packets queued before this call are lost; without an assigned buffer the flush does nothing.
    JitterBufPacketBuffer_Flush(&d.packets);
    d.currentCodecType = -1;
    d.currentPayloadType = -1;
    d.resetFlag = 1;
    // A delay set earlier is dropped here and in the estimator's copy below, so
    // JitterBuf_SetExtraDelay has an effect only when called afterwards.
    d.extraDelayMs = 0;
    d.waiting = 1;
    d.prefillPackets = kPrefillPackets;
    d.firstPacket = 1;
    d.playoutTimestamp = 0;
    d.scaling = JitterBufScaling{};
    JitterBufDtmf_Reset(&d.dtmf, sampleRate, kDtmfTolerance);
    JitterBufRtcp_Init(&d.rtcp, 0);
    d.estimator.extraDelayMs = 0;
    JitterBufEstimator_SetShortHistogram(&d.estimator, static_cast<uint8_t>(histogramFlag != 0));
    // Uses the current slot count, which JitterBuf_SetPlayoutMode may have lowered since the
    // buffer was assigned.
    JitterBufEstimator_Init(&d.estimator, d.packets.slots);
    JitterBufStats_Reset(instance);
    d.stats = JitterBufDecisionStats{};
    d.lead = JitterBufLeadStats{};
    JitterBufQuality_Init(&d.quality, JitterBufStats_NowMs());
    instance->histogramFlag = static_cast<uint8_t>(histogramFlag != 0);
    // Cleared near the end, so a successful set-up also wipes a code recorded by an earlier call.
    instance->lastError = 0;
    instance->role = 0;
    return 0;
}

int JitterBuf_SetPlayoutMode(JitterBufInst* instance, int32_t mode, int32_t packets) {
    if (instance == nullptr) return -1;
    if (mode < 0 || mode > kMaxPlayoutMode) return Fail(instance, jbrc::kFaultyPlayoutMode);
    instance->decision.playoutMode = mode;
    if (mode == jbplayout::kNormal) {
        // Normal playout never holds more than one and a half times what was asked for.
        JitterBufPacketBuffer& buffer = instance->decision.packets;
        // Summed in 64 bits, so a large count cannot overflow. Half is rounded down: 40 packets
        // allow 60 slots, 5 allow 7. The other modes ignore the count.
        const int64_t usable = int64_t(packets) + packets / 2;
        // The count is only ever lowered, because the slot arrays were laid out for the assigned
        // number and a higher index would run into the next array. Getting slots back takes a new
        // JitterBuf_AssignBuffer. Call this while the buffer is empty, since a flush visits only
        // the slots below the new count.
        if (usable >= 0 && usable < buffer.slots) buffer.slots = static_cast<int32_t>(usable);
    }
    return 0;
}

int JitterBuf_SetExtraDelay(JitterBufInst* instance, int32_t ms) {
    if (instance == nullptr) return -1;
    if (ms < 0 || ms > kMaxExtraDelayMs) return Fail(instance, jbrc::kFaultyDelayValue);
    // The decision half and its estimator each hold the delay and must agree; the limit of 5000
    // keeps the value within the estimator's 16 bits.
    instance->decision.extraDelayMs = ms;
    instance->decision.estimator.extraDelayMs = static_cast<int16_t>(ms);
    return 0;
}

int JitterBuf_SetBgnMode(JitterBufInst* instance, int32_t mode) {
    if (instance == nullptr) return -1;
    if (Corrupt(instance)) return -1;
    instance->signal.bgnMode = mode;
    return 0;
}

int JitterBuf_GetBgnMode(JitterBufInst* instance, int32_t* mode) {
    if (instance == nullptr || mode == nullptr) return -1;
    *mode = instance->signal.bgnMode;
    return 0;
}

int JitterBuf_SetDtmfPlayout(JitterBufInst* instance, int32_t on) {
    if (instance == nullptr) return -1;
    instance->decision.dtmfPlayout = static_cast<uint8_t>(on != 0);
    return 0;
}

int JitterBuf_SetVadInstance(JitterBufInst* instance, void* state, JitterBufVadInitFn init,
                             JitterBufVadSetModeFn setMode, JitterBufVadDetectFn detect) {
    if (instance == nullptr) return -1;
    JitterBufSignalHalf& s = instance->signal;
    s.vadState = state;
    s.vadInit = init;
    s.vadSetMode = setMode;
    s.vadDetect = detect;
    // An incomplete set is stored but not initialised, and still counts as success.
    if (state == nullptr || init == nullptr || setMode == nullptr || detect == nullptr) return 0;
    const int initResult = init(state);
    // Runs even when init failed, so that the returned OR covers both results.
    const int modeResult = setMode(state, s.vadMode);
    if (initResult != 0 || modeResult != 0) {
        // Clearing the state is enough to keep JitterBuf_SetVadMode from calling the detector that
        // failed.
        s.vadState = nullptr;
        return initResult | modeResult;
    }
    // Turned on at 8000 and 16000 only; at 32000 and 48000 the detector is installed but stays
    // off. The rate comes from JitterBuf_Init, another reason to call that first.
    s.vadEnabled = static_cast<uint8_t>(s.sampleRate <= 16000);
    return 0;
}

int JitterBuf_SetVadMode(JitterBufInst* instance, int32_t mode) {
    if (instance == nullptr) return -1;
    JitterBufSignalHalf& s = instance->signal;
    // Stored before the detector is asked, so the mode is kept even if the detector refuses it,
    // and JitterBuf_SetVadInstance hands it to the next one.
    s.vadMode = mode;
    if (s.vadState != nullptr && s.vadSetMode != nullptr) return s.vadSetMode(s.vadState, mode);
    return 0;
}

// --- the codec table -------------------------------------------------------------------

int JitterBuf_CodecDbAdd(JitterBufInst* instance, const JitterBufCodecDef* codec) {
    if (instance == nullptr || codec == nullptr) return -1;
    const int r = JitterBufCodecDb_Add(&instance->decision.codecs, *codec);
    return r == 0 ? 0 : FailInner(instance, r);
}

int JitterBuf_CodecDbRemove(JitterBufInst* instance, int32_t codecType) {
    if (instance == nullptr) return -1;
    // The signal half must not keep calling a decoder whose state may go with it.
    if (codecType == instance->decision.currentCodecType) ClearDecoder(instance);
    const int r = JitterBufCodecDb_Remove(&instance->decision.codecs, codecType);
    return r == 0 ? 0 : FailInner(instance, r);
}

int JitterBuf_CodecDbReset(JitterBufInst* instance) {
    if (instance == nullptr) return -1;
    JitterBufCodecDb_Reset(&instance->decision.codecs);
    // Unconditional, unlike in JitterBuf_CodecDbRemove, because the whole table is reset and the
    // signal half's entry may refer to any codec of it.
    ClearDecoder(instance);
    return 0;
}

int JitterBuf_CodecDbGetSizeInfo(JitterBufInst* instance, int16_t* used, int16_t* capacity) {
    if (instance == nullptr || used == nullptr || capacity == nullptr) return -1;
    *used = instance->decision.codecs.count;
    *capacity = kJitterBufCodecCapacity;
    return 0;
}

int JitterBuf_CodecDbGetCodecInfo(JitterBufInst* instance, int16_t position, int32_t* codecType) {
    if (instance == nullptr || codecType == nullptr) return -1;
    const JitterBufCodecDb& db = instance->decision.codecs;
    if (position < 0 || position >= db.count) return Fail(instance, jbrc::kCodecDbNotExist);
    // The table maps type to position, so the reverse lookup scans the types, from 1 because 0 is
    // not a codec type. If position[5] is 0, asking for position 0 answers 5. Asking for 0 up to
    // the used count less one walks the whole table.
    for (int type = 1; type < kJitterBufCodecTypes; ++type) {
        if (db.position[type] == position) {
            *codecType = type;
            return 0;
        }
    }
    return Fail(instance, jbrc::kCodecDbNotExist);
}

// --- small queries -------------------------------------------------------------------

int JitterBuf_GetMasterSlaveInfoSize() {
    return static_cast<int>(sizeof(JitterBufMasterSlaveInfo));
}

int JitterBuf_GetWaitState(JitterBufInst* instance, uint8_t* waiting) {
    if (instance == nullptr || waiting == nullptr) return -1;
    *waiting = instance->decision.waiting;
    return 0;
}

int JitterBuf_GetFrameConstants(int16_t* samples, uint8_t* flag) {
    // Either pointer may be null; the other value is still written.
    if (samples != nullptr) *samples = 240;
    if (flag != nullptr) *flag = 1;
    return 0;
}

int JitterBuf_GetReservedPair(JitterBufInst* instance, int16_t* first, int16_t* second) {
    if (instance == nullptr || first == nullptr || second == nullptr) return -1;
    *first = instance->decision.reserved[0];
    *second = instance->decision.reserved[1];
    return 0;
}

// --- errors and identity ---------------------------------------------------------------

int JitterBuf_GetErrorCode(JitterBufInst* instance) {
    // The code stays after it is read, and JitterBuf_Init clears it. A negative answer need not
    // mean a null instance, as a corrupt one records -1005.
    return instance == nullptr ? -1 : instance->lastError;
}

int JitterBuf_GetErrorName(int32_t code, char* text, int32_t length) {
    if (text == nullptr || length <= 0) return -1;
    // Widened first, because the lowest 32-bit value has no positive counterpart in 32 bits.
    const int64_t magnitude = code < 0 ? -int64_t(code) : int64_t(code);
    const char* name = "UNKNOWN_ERROR";
    int result = -1;
    for (const ErrorName& e : kErrorNames) {
        if (magnitude >= e.low && magnitude <= e.high) {
            name = e.name;
            result = 0;
            break;
        }
    }
    // The terminator counts: OTHER_ERROR needs 12 bytes. The result says only whether the code is
    // known, so a known name that does not fit gives 0 with an empty text.
    const size_t need = std::strlen(name) + 1;
    if (need <= static_cast<size_t>(length))
        std::memcpy(text, name, need);
    else
        text[0] = '\0';
    return result;
}

int JitterBuf_GetVersion(char* text) {
    if (text == nullptr) return -1;
    // The copy includes the terminator, and with no length argument the caller has to provide the
    // room.
    std::memcpy(text, kVersion, sizeof kVersion);
    return 0;
}

// --- the packet buffer's memory --------------------------------------------------------

int JitterBufPacketBuffer_Assign(JitterBufPacketBuffer* buffer, int32_t slots, void* memory, int32_t bytes) {
    // Slot arrays first (pointers, then 32-bit, then 16-bit fields), payload memory behind them.
    auto* start = static_cast<uint8_t*>(memory);
    // Bytes to skip so that the pointer array is aligned. With 8-byte pointers, an address 4 past
    // a multiple of 8 skips 4; the outer remainder turns a full 8 into 0 for an aligned one.
    const size_t skew =
        (alignof(const uint8_t*) - reinterpret_cast<uintptr_t>(start) % alignof(const uint8_t*)) %
        alignof(const uint8_t*);
    const size_t n = static_cast<size_t>(slots);
    // With 8-byte pointers a slot takes 8 + 4 + 4 * 2 = 20 bytes, so 100 slots take 2000. Going
    // from the widest fields to the narrowest keeps every array aligned without padding between
    // them.
    const size_t arrays = skew + n * (sizeof(const uint8_t*) + sizeof(uint32_t) + 4 * sizeof(int16_t));
    // At least one whole 16-bit word of payload must remain beyond the two bytes compared here or
    // a part of them: with 2000 bytes of arrays, 2002 is refused and 2003 accepted.
    if (static_cast<size_t>(bytes) <= arrays + sizeof(int16_t)) return -1;
    uint8_t* at = start + skew;
    // Starts from an empty record, so the counts of an earlier layout do not reach the flush
    // below.
    JitterBufPacketBuffer b{};
    b.payloads = reinterpret_cast<const uint8_t**>(at);
    at += n * sizeof(const uint8_t*);
    b.timestamps = reinterpret_cast<uint32_t*>(at);
    at += n * sizeof(uint32_t);
    b.sequenceNumbers = reinterpret_cast<uint16_t*>(at);
    at += n * sizeof(uint16_t);
    b.payloadTypes = reinterpret_cast<int16_t*>(at);
    at += n * sizeof(int16_t);
    b.payloadLengths = reinterpret_cast<int16_t*>(at);
    at += n * sizeof(int16_t);
    b.redundancyLevels = reinterpret_cast<int16_t*>(at);
    at += n * sizeof(int16_t);
    b.payloadMemory = reinterpret_cast<int16_t*>(at);
    // Counted in 16-bit words; an odd last byte is left unused.
    b.payloadWords = static_cast<int32_t>((static_cast<size_t>(bytes) - arrays) / sizeof(int16_t));
    b.slots = slots;
    *buffer = b;
    // Set here because JitterBufPacketBuffer_FreeSlot, which the flush relies on for the other
    // fields, leaves the redundancy level alone.
    for (int32_t i = 0; i < slots; ++i)
        b.redundancyLevels[i] = 0;
    JitterBufPacketBuffer_Flush(buffer);
    return 0;
}

void JitterBufPacketBuffer_Flush(JitterBufPacketBuffer* buffer) {
    if (buffer->payloadMemory == nullptr) return;
    // Must come before packetsHeld is zeroed, or the dropped packets would go uncounted.
    buffer->flushedTotal += buffer->packetsHeld;
    for (int32_t i = 0; i < buffer->slots; ++i)
        JitterBufPacketBuffer_FreeSlot(buffer, i);
    buffer->packetsHeld = 0;
    buffer->primaryPacketsHeld = 0;
    // With no slot in use, the whole payload memory is free again, so writing restarts at its
    // beginning.
    buffer->writePosition = buffer->payloadMemory;
    buffer->lastSlotWritten = 0;
}

void JitterBufPacketBuffer_FreeSlot(JitterBufPacketBuffer* buffer, int32_t slot) {
    // Type -1 marks a slot as empty. The held counts are not touched here, so callers adjust them:
    // the flush zeroes them and JitterBufPacketBuffer_Release lowers them.
    buffer->payloadTypes[slot] = -1;
    buffer->payloadLengths[slot] = 0;
    buffer->sequenceNumbers[slot] = 0;
    buffer->timestamps[slot] = 0;
    // An empty slot points at the start of the payload memory, not at null, so the length of 0 or
    // the type tells that it holds nothing.
    buffer->payloads[slot] = reinterpret_cast<const uint8_t*>(buffer->payloadMemory);
}

void JitterBufPacketBuffer_Release(JitterBufPacketBuffer* buffer, int32_t slot) {
    // Releasing an empty slot does nothing, so a second release cannot lower the counts twice.
    if (buffer->payloadTypes[slot] == -1) return;
    // Level 0 marks a primary packet; redundant copies count only in packetsHeld. The write
    // position does not move back, so releasing a slot by itself does not rewind the payload
    // memory.
    if (buffer->redundancyLevels[slot] == 0) --buffer->primaryPacketsHeld;
    --buffer->packetsHeld;
    JitterBufPacketBuffer_FreeSlot(buffer, slot);
}
