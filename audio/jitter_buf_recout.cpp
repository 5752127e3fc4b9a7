// Frame production, the signal half of the jitter buffer: each call reports the signal state
// to the playout decision, reads the instruction message it writes, decodes the payloads it
// carries, runs the ordered operation on the decoded samples and the speech history, and hands
// exactly one call's worth (10 ms at the current rate) to the caller.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/jitter_buf.h"
#include "audio/jitter_buf_inst.h"
#include "audio/jitter_buf_recout.h"
#include "audio/jitter_buf_spl.h"
#include "audio/jitter_buf_cng.h"
#include "audio/jitter_buf_expand.h"
#include "audio/jitter_buf_stretch.h"

namespace {

// Five times kMaxDecoded, because the length of a decoder's output is known only after it has been
// written: DecodeList can start a payload with just under 240 m samples in place and checks the
// total afterwards.
constexpr int32_t kDecodeSamples = 14400;
// The most that one call may decode, 60 ms at 48 kHz. Run answers a larger total with silence and
// an error.
constexpr int32_t kMaxDecoded = 2880;
constexpr int32_t kMergeUnplayedMax = 1260;
constexpr int16_t kUnity = 16384;  // Q14
// At 10 ms a call this is 30 seconds without voice activity detection before VoiceActivity tries
// to start it again.
constexpr int16_t kVadRestartCalls = 3000;
// An instruction that this code gives itself, when a decoder fails or a codec change is refused.
// It uses the same top four bits as the jbinstr codes, so Operate can dispatch on it like the
// others.
constexpr uint16_t kFade = 0xF000;

int16_t Sat16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

// The high word comes first. Going through uint16_t stops a negative low word from spreading its
// sign into the high half: the words 1 and -1 give 0x0001FFFF, not 0xFFFFFFFF.
uint32_t GetTimestamp(const int16_t* message, int at) {
    return (uint32_t(uint16_t(message[at])) << 16) | uint16_t(message[at + 1]);
}

// --- the DTMF tone generator -----------------------------------------------------------

constexpr int16_t kToneHz[8] = {697, 770, 852, 941, 1209, 1336, 1477, 1633};

// Oscillator coefficient round(2 cos(2 pi f / rate) x 16384) and start value
// round(sin(2 pi f / rate) x 16384) of the eight DTMF frequencies at 8, 16, 32 and 48 kHz, and
// the volume steps round(16141 x 10^(-k/20)) for k = 0..36 dB; computed once.
struct Oscillator {
    // Q14 of a value just below 2. The largest entry, 697 Hz at 48 kHz, is 32632 and still fits 16
    // bits.
    int16_t coefficient;
    int16_t start;
};
struct ToneTables {
    // Indexed by RateIndex first, then by the position of the frequency in kToneHz.
    Oscillator oscillators[4][8];
    int16_t attenuation[37];
};

const ToneTables& Tables() {
    // A function-local static is built on first use, and the language guarantees that concurrent
    // first calls build it once.
    static const ToneTables tables = [] {
        ToneTables t{};
        constexpr double kPi = 3.14159265358979323846;
        const int32_t rates[4] = {8000, 16000, 32000, 48000};
        for (int r = 0; r < 4; ++r) {
            for (int f = 0; f < 8; ++f) {
                const double w = 2 * kPi * kToneHz[f] / rates[r];
                t.oscillators[r][f] = {static_cast<int16_t>(std::lround(2 * std::cos(w) * 16384)),
                                       static_cast<int16_t>(std::lround(std::sin(w) * 16384))};
            }
        }
        // Step 0 gives 16141, step 20 gives 1614 and step 36 gives 256, all in Q14.
        for (int k = 0; k <= 36; ++k)
            t.attenuation[k] = static_cast<int16_t>(std::lround(16141 * std::pow(10.0, -k / 20.0)));
        return t;
    }();
    return tables;
}

// Picks the row frequency, entries 0 to 3 of kToneHz. Event 5 takes index 1 here and index 5 from
// HighIndex, which is 770 Hz plus 1336 Hz. Events 10 and 11 are the star and hash keys, 12 to 15
// the letters A to D.
int LowIndex(int event) {
    switch (event) {
        case 1: case 2: case 3: case 12: return 0;
        case 4: case 5: case 6: case 13: return 1;
        case 7: case 8: case 9: case 14: return 2;
        default: return 3;  // 0, 10, 11, 15
    }
}

int HighIndex(int event) {
    switch (event) {
        case 1: case 4: case 7: case 10: return 4;
        case 2: case 5: case 8: case 0: return 5;
        case 3: case 6: case 9: case 11: return 6;
        default: return 7;  // 12 to 15
    }
}

int RateIndex(int32_t rate) {
    switch (rate) {
        case 8000: return 0;
        case 16000: return 1;
        case 32000: return 2;
        case 48000: return 3;
        default: return -1;
    }
}

// One step of the sine recursion y[n] = 2 cos(w) y[n-1] - y[n-2], with state[0] holding y[n-1] and
// state[1] holding y[n-2]. Adding 8192 rounds the Q14 product. The state carries the phase, so
// consecutive calls continue the wave without a click.
int16_t Oscillate(int16_t* state, int16_t coefficient) {
    const int32_t y = ((int32_t(coefficient) * state[0] + 8192) >> 14) - state[1];
    state[1] = state[0];
    state[0] = Sat16(y);
    return state[0];
}

}  // namespace

// Returns the number of samples written or a negative error. A count of -1 asks for one whole
// call, and 0 writes nothing but still takes up a pending restart. The volume is an attenuation in
// dB, so 0 is the loudest.
int JitterBufTone_Generate(JitterBufToneGenerator* g, int16_t event, int16_t volume, int32_t rate, int32_t count,
                           int16_t* out, int32_t samplesPerCall) {
    if (event < 0 || event > 15 || volume < 0 || volume > 36 || count < -1) return -jbrc::kDtmfParameterError;
    const int r = RateIndex(rate);
    if (r < 0) return -jbrc::kDtmfUnknownRate;
    const ToneTables& t = Tables();
    const Oscillator low = t.oscillators[r][LowIndex(event)];
    const Oscillator high = t.oscillators[r][HighIndex(event)];
    if (g->restart) {
        // y[-1] = sin(w), y[-2] = 0: the first output is sin(2w) scaled, as a sine from 0.
        g->low[0] = low.start;
        g->low[1] = 0;
        g->high[0] = high.start;
        g->high[1] = 0;
        g->restart = 0;
    }
    const int32_t n = count == -1 ? samplesPerCall : count;
    const int32_t a = t.attenuation[volume];
    for (int32_t i = 0; i < n; ++i) {
        const int32_t lo = Oscillate(g->low, low.coefficient);
        const int32_t hi = Oscillate(g->high, high.coefficient);
        // The factor 23171 / 32768 puts the high tone 3 dB below the low one. With both tones at
        // their nominal peak of 16384 the sum is about 27970, and volume 0 scales that to about
        // 27555, within 16 bits.
        out[i] = Sat16(((lo + ((hi * 23171 + 16384) >> 15)) * a + 8192) >> 14);
    }
    return n;
}

int16_t JitterBufTone_Frequency(int index) {
    return index >= 0 && index < 8 ? kToneHz[index] : 0;
}

namespace {

// --- one call --------------------------------------------------------------------------

// The work areas of one call, on the caller's stack.
struct Work {
    // Used in both directions: Run writes the status into it, then JitterBuf_Decide puts its
    // instruction in the same words.
    int16_t message[kJitterBufMessageWords];
    int16_t decoded[kDecodeSamples];
    int16_t fresh[kDecodeSamples];  // the new samples of this call
    // Shared by the operations, one of which runs per call: Normal keeps the concealment's
    // continuation here, Merge the assembled signal and its expansion, Stretch the borrowed
    // history joined to the decoded samples.
    int16_t scratch[kDecodeSamples];
};

// Holds the state of one output call. The timeline it works on is the history speech[0, end)
// followed by the fresh samples: current is the index of the next sample to play, and endTimestamp
// belongs to the end of the history once the fresh samples are in it. Operations that shift the
// history must move current with it.
class Call {
public:
    Call(JitterBufInst* instance, Work& w, JitterBufMasterSlaveInfo* block, int32_t role, bool noDecode)
        : inst_(instance), s_(instance->signal), w_(w), block_(block), role_(role), noDecode_(noDecode) {}

    int Run(int16_t* out, int16_t* count);

private:
    int Decode(uint16_t* instruction);
    int DecodeList(uint16_t* instruction);
    int DecodeWithoutPayload(uint16_t* instruction);
    void DecodeFailed(uint16_t* instruction);
    void VoiceActivity(uint16_t instruction);
    int Operate(uint16_t instruction, int32_t* fresh);
    int Normal(int16_t* x, int32_t n, int32_t* fresh);
    int Merge(int32_t* fresh);
    int Expand();
    int Stretch(bool accelerate, int32_t* fresh);
    int Fade(int32_t* fresh);
    int Tone(int32_t* fresh);
    int Conceal(int16_t* out, int16_t* length, bool backgroundOnly, bool fromOperation);
    void Ramp(int16_t* x, int32_t n);
    void FadeIn(int16_t* x, const int16_t* e, int32_t n) const;
    int16_t GainFor(const int16_t* reference, int32_t n, int64_t referenceEnergy) const;
    // The mode proper sits in the low byte. The mask drops flags such as
    // kJitterBufRanWithoutDecoding, which Run adds to the same word.
    int32_t Mode() const { return s_.lastMode & 0xFF; }
    void AppendToHistory(const int16_t* x, int32_t n);
    void Cleared(int16_t* out, int16_t* count);

    JitterBufInst* inst_;
    JitterBufSignalHalf& s_;
    Work& w_;
    JitterBufMasterSlaveInfo* block_;
    int32_t role_;
    bool noDecode_;
    // The rate as a multiple of 8 kHz: 1, 2, 4 or 6. Lengths written as k * m_ therefore last the
    // same time at each rate, for example 240 * m_ is 30 ms.
    int32_t m_ = 1;
    int32_t S_ = 80;
    int pos_ = 3;  // next payload-list word of the message
    int32_t decoded_ = 0;
    bool comfortNoise_ = false;  // the decoder reported comfort noise
    // True while a tone has to be laid over this call's output. Tone clears it, since the samples
    // it makes are already the tone.
    bool dtmf_ = false;
    int16_t event_ = 0;
    int16_t volume_ = 0;
    // An error that doesn't stop the call: audio is still delivered and the code is returned at
    // the end. Errors that do stop it are returned directly by the steps.
    int result_ = 0;
};

int Call::Run(int16_t* out, int16_t* count) {
    m_ = std::max(1, s_.sampleRate / 8000);
    S_ = s_.samplesPerCall;
    s_.masterSlave = block_;
    // Good for the steps before decoding. A codec change in the message can resize the history, so
    // later steps read s_.end again.
    const int32_t end = s_.end;

    // 1-3: the status block.
    const JitterBufCodecEntry& dec = s_.decoder;
    const bool info = dec.decoderInfo != nullptr && dec.decoderInfo(dec.state) > 0;
    if (role_ == 2 && block_ != nullptr && dec.decode != nullptr) {
        // Line the play point up with the master's.
        const uint32_t masterPlay = block_->endTimestamp - uint32_t(int32_t(block_->samplesLeft));
        // The index in this history that carries the master's play timestamp. If the own end is at
        // 10000 and the master plays 9900, the target is end - 100.
        const int32_t target = end + static_cast<int32_t>(masterPlay - s_.endTimestamp);
        const uint32_t ownPlay = s_.endTimestamp - uint32_t(end - s_.current);
        // The signed difference keeps the comparison right when timestamps wrap. A slave that is
        // behind skips forward, but leaves the overlap samples in place. One that is ahead steps
        // back and plays part of its history again.
        if (static_cast<int32_t>(ownPlay - masterPlay) < 0)
            s_.current = std::max(0, std::min(target, end - s_.overlap));
        else
            s_.current = std::max(0, target);
    }
    JitterBufStatus status{};
    status.endTimestamp = s_.endTimestamp;
    // The overlap is not counted as playable, because the operations need it to join new samples
    // on.
    status.samplesLeft = static_cast<uint16_t>(std::clamp(end - s_.current - s_.overlap, 0, 65535));
    status.decoderInfo = info ? 1 : 0;
    // The flags go into a copy, so that s_.lastMode still holds the previous call's mode when the
    // operations read it.
    int32_t mode = s_.lastMode;
    if (dec.decode == nullptr) mode |= kJitterBufNoDecoder;
    // The master puts 3 or 4 into the block while it handles a tone. The slave can see that only
    // if the master's call for the same period ran first.
    if (role_ == 2 && block_ != nullptr && (block_->extra == 3 || block_->extra == 4)) mode |= kJitterBufMasterPlaysDtmf;
    if (role_ != 0) mode |= kJitterBufHasRole;
    status.lastMode = static_cast<int16_t>(mode);
    status.lastFrameLength = s_.lastFrameLength;
    // The master publishes its position before anything moves it, and clears the last round's tone
    // mark and instruction so that the slave doesn't act on old ones. Unlike the status,
    // samplesLeft includes the overlap here.
    if (role_ == 1 && block_ != nullptr) {
        block_->role = 1;
        block_->extra = 0;
        block_->instruction = 0;
        block_->concealLag[0] = 0;
        block_->endTimestamp = s_.endTimestamp;
        block_->samplesLeft = static_cast<int16_t>(end - s_.current);
    }
    JitterBufStatus_Write(w_.message, status);

    // 4: the decision.
    if (const int r = JitterBuf_Decide(inst_, w_.message); r != 0) {
        // This exit comes before out and count are written, so the caller must look at the result
        // before using them.
        s_.lastMode = jbmode::kError;
        return r;
    }

    // 5-10: the message, decoding, voice activity.
    uint16_t instruction = 0;
    if (const int r = Decode(&instruction); r != 0) return r;
    if (decoded_ > kMaxDecoded) {
        Cleared(out, count);
        s_.lastMode = jbmode::kError;
        return -jbrc::kRecoutDecodedTooMuch;
    }
    // Once a call has run without decoding, later ones stay in that state until a message brings
    // something to decode.
    if (decoded_ == 0 && (s_.lastMode & kJitterBufRanWithoutDecoding)) noDecode_ = true;
    VoiceActivity(instruction);
    // Words 1 and 2 of the message are an amount to add to the end timestamp, on top of what
    // decoding has added. Unsigned arithmetic lets it wrap.
    s_.endTimestamp += GetTimestamp(w_.message, 1);
    // Without decoding, decoded_ is merely a count of the samples that the payloads stand for.
    // Filling the buffer here lets the operation treat it like decoded speech.
    if (noDecode_ && decoded_ > 0)
        if (const int r = JitterBuf_ExpandFill(inst_, s_.speech, s_.end, w_.decoded, decoded_); r < 0) return r;

    // 11: the operation.
    int32_t fresh = 0;
    if (const int r = Operate(instruction, &fresh); r != 0) return r;
    const uint16_t op = instruction & 0xF000;
    // After these operations, with no tone laid over them, the next tone must begin from phase
    // zero. The other operations leave the oscillators as they are, so that an interrupted tone
    // can go on.
    switch (op) {
        case jbinstr::kNormal: case jbinstr::kMerge: case jbinstr::kExpand: case jbinstr::kAccelerate:
        case jbinstr::kPreemptiveExpand: case jbinstr::kComfortNoise: case jbinstr::kDecodeNoPayload:
            if (!dtmf_) s_.tone.restart = 1;
            break;
        default:
            break;
    }

    // 12-13: the output.
    const bool underrun = fresh + s_.end - s_.overlap - s_.current < S_;
    if (!underrun) {
        // The play point may lie in the history or past it. With end - 5 as the play point and 80
        // samples per call, 5 samples come from the history and 75 from the start of the fresh
        // ones.
        const int32_t fromHistory = std::clamp(s_.end - std::max(0, s_.current), 0, int32_t(S_));
        std::memcpy(out, s_.speech + std::max(0, s_.current), sizeof(int16_t) * size_t(fromHistory));
        std::memcpy(out + fromHistory, w_.fresh, sizeof(int16_t) * size_t(S_ - fromHistory));
        // Positions before toneEnd already hold tone from an earlier call. Generation starts
        // behind them, so the oscillators continue where that stretch stopped.
        if (dtmf_) {
            const int32_t from = std::clamp(s_.toneEnd - s_.current, 0, int32_t(S_));
            JitterBufTone_Generate(&s_.tone, event_, volume_, s_.sampleRate, S_ - from, out + from, S_);
        }
    }

    // 14: the history.
    if (op != jbinstr::kExpand) {
        // Expand is excluded because it has already shifted its samples into the history itself.
        // When there are more fresh samples than the history can hold, the newest are kept.
        const int32_t k = std::min(fresh, s_.end);
        AppendToHistory(w_.fresh + (fresh - k), k);
        // After a tone operation the history is tone right up to its end. Otherwise the mark moves
        // left with the samples it points at.
        s_.toneEnd = op == jbinstr::kDtmf ? s_.end : s_.toneEnd - k;
        // The operation has just set this mode. For the listed modes, and when nothing was really
        // decoded, the history is not handed to the background noise update. The numbers have to
        // stay in step with jbmode.
        switch (Mode()) {
            case 1: case 2: case 3: case 6: case 7: case 10: case 12: case 13:
                break;
            default:
                if (!noDecode_) JitterBuf_BgnUpdate(inst_, s_.speech, s_.end);
        }
    }

    // 15-16: positions and the playout timestamp.
    s_.current = std::max(s_.current - fresh, -int32_t(S_));
    // The count of samples made by Merge, Expand and Fade is dropped once it exceeds one call's
    // worth and the current operation is none of these three.
    if (s_.samplesAhead > S_ && op != jbinstr::kMerge && op != jbinstr::kExpand && op != kFade) s_.samplesAhead = 0;
    // During expansion and comfort noise the playout timestamp runs on by one call at a time.
    // Otherwise it is the timestamp of the first sample played in this call, and it moves forward
    // only: the signed comparison ignores a step back.
    if (Mode() == jbmode::kExpand || Mode() == jbmode::kComfortNoise)
        s_.playoutTimestamp += uint32_t(S_);
    else if (const uint32_t at = uint32_t(s_.current) + s_.endTimestamp - uint32_t(s_.end);
             static_cast<int32_t>(at - s_.playoutTimestamp) > 0)
        s_.playoutTimestamp = at;
    // Comes after the timestamp, which needs the play point at the start of this call. In the
    // steady case 80 fresh samples move current from end - 5 to end - 85, and this brings it back
    // to end - 5.
    s_.current += S_;
    // History, positions and timestamps have already been updated at this point. Just the output
    // is replaced by silence.
    if (underrun) {
        Cleared(out, count);
        s_.lastMode = jbmode::kError;
        return -jbrc::kRecoutSampleUnderrun;
    }
    *count = S_;
    // Added after the operation has set the mode. The next call reads it to decide whether to stay
    // without decoding, and JitterBuf_GetSpeechOutputType reads it as well.
    if (noDecode_) s_.lastMode = static_cast<int16_t>(s_.lastMode | kJitterBufRanWithoutDecoding);
    return result_;
}

void Call::Cleared(int16_t* out, int16_t* count) {
    std::fill(out, out + S_, int16_t{0});
    *count = S_;
}

// Reads the message's header items, then decodes what it carries.
int Call::Decode(uint16_t* instruction) {
    int16_t* msg = w_.message;
    const uint16_t word0 = uint16_t(msg[0]);
    *instruction = word0 & 0xF000;
    if (role_ == 1 && block_ != nullptr) block_->instruction = static_cast<int16_t>(word0);
    // Word 0 is the instruction with its flags and words 1 and 2 the timestamp advance, so the
    // optional items begin at word 3. They must be taken in this order, since each moves pos_ on
    // to where the next begins.
    pos_ = 3;
    if (word0 & jbinstr::kDtmfFollows) {
        event_ = msg[4];
        volume_ = msg[5];
        dtmf_ = true;
        pos_ = 6;
        if (role_ == 1 && block_ != nullptr) block_->extra = 3;
    }
    const uint16_t flags = word0 & 0x0F00;
    if (flags == jbinstr::kNewCodec) {
        JitterBufCodecRecord record{};
        // memcpy is needed because the message is aligned for 16-bit words only. The record is
        // preceded by one word that is skipped.
        std::memcpy(&record, msg + pos_ + 1, sizeof record);
        pos_ += 1 + int(sizeof record / 2);
        s_.decoder = record.codec;
        // Setting the rate resets the whole signal half, including the decoder entry, which is why
        // the entry is stored again below. The timestamps follow for the same reason. A rate of 0
        // keeps the current set-up and history.
        if (record.codec.sampleRate != 0) {
            if (const int r = JitterBufSignal_Init(inst_, record.codec.sampleRate); r != 0) {
                *instruction = kFade;
                result_ = r;
            }
            s_.decoder = record.codec;
            m_ = std::max(1, s_.sampleRate / 8000);
            // The lengths cached at the start of Run belong to the old rate and have to be
            // refreshed before anything is decoded.
            S_ = s_.samplesPerCall;
        }
        s_.endTimestamp = record.startTimestamp;
        s_.playoutTimestamp = record.startTimestamp;
        s_.startTimestamp = record.startTimestamp;
        if (s_.decoder.init != nullptr) s_.decoder.init(s_.decoder.state);
        void* cng = nullptr;
        // The pointer to the comfort noise decoder travels inside the message as raw bytes behind
        // one skipped word. Null is valid and leaves the codec without one.
        std::memcpy(&cng, msg + pos_ + 1, sizeof cng);
        pos_ += 1 + int(sizeof(void*) / 2);
        s_.cngDecoder = cng;
        if (cng != nullptr) Cng_InitDecoder(static_cast<CngDecInst*>(cng));
    } else if (flags == jbinstr::kResetDecoder) {
        if (s_.decoder.init != nullptr) s_.decoder.init(s_.decoder.state);
        if (s_.cngDecoder != nullptr) Cng_InitDecoder(static_cast<CngDecInst*>(s_.cngDecoder));
    }
    // Only these operations use decoded samples. For the others, and for a fade after a refused
    // codec change, the payload list is left unread here; comfort noise reads its own payload in
    // Operate.
    switch (*instruction) {
        case jbinstr::kNormal: case jbinstr::kMerge: case jbinstr::kAccelerate: case jbinstr::kPreemptiveExpand:
            return DecodeList(instruction);
        case jbinstr::kDecodeNoPayload:
            return DecodeWithoutPayload(instruction);
        default:
            return 0;
    }
}

// Decodes the payload list into one run of samples. An entry is a word with the redundancy flag in
// bit 15 and the byte length below it, then the bytes padded to whole words. 0x8005 means a
// redundant payload of 5 bytes, which takes 4 words in all. A zero word ends the list.
int Call::DecodeList(uint16_t* instruction) {
    const JitterBufCodecEntry dec = s_.decoder;
    int16_t* msg = w_.message;
    // Called for its effect on the decoder's state. What it writes is overwritten by the first
    // payload, as decoded_ is still 0.
    if (*instruction == jbinstr::kMerge && dec.conceal != nullptr && !noDecode_) dec.conceal(dec.state, w_.decoded, 1);
    int16_t speechType = 1;
    bool failed = false;
    // Stops taking payloads once 30 ms are there. The payload that crosses this mark is still
    // decoded whole.
    while (pos_ < kJitterBufMessageWords && msg[pos_] != 0 && decoded_ < 240 * m_) {
        const auto word = uint16_t(msg[pos_]);
        const bool redundant = (word & 0x8000) != 0;
        const auto length = static_cast<int16_t>(word & 0x7FFF);
        const int words = 1 + (length + 1) / 2;
        // An entry that would reach the end of the message ends the list, so a payload is read
        // only when it lies completely inside.
        if (pos_ + words >= kJitterBufMessageWords) break;
        const auto* payload = reinterpret_cast<const uint8_t*>(msg + pos_ + 1);
        pos_ += words;
        int n = 0;
        if (noDecode_) {
            // The payload isn't opened, so its length is taken to be that of the last frame
            // decoded.
            n = s_.lastFrameLength;
        } else if (dec.decode == nullptr) {
            continue;
        } else {
            // Redundant copies go to their own decoder when the codec has one.
            JitterBufDecodeFn fn = dec.decode;
            if (redundant && dec.decodeRedundant != nullptr) {
                fn = dec.decodeRedundant;
                ++s_.counters.redundantDecodes;
            }
            n = fn(dec.state, payload, length, w_.decoded + decoded_, &speechType);
            // The self pointer is checked after the codec has run. If it has changed, the instance
            // was overwritten and nothing in it can be used any more.
            if (s_.self != inst_) return -jbrc::kCorruptInstance;
            if (speechType == 2) comfortNoise_ = true;
        }
        if (n < 0) {
            failed = true;
            break;
        }
        if (n > 0) {
            // A result of 0 leaves the last length alone, because it serves as the estimate for
            // frames whose length can't be learned.
            s_.lastFrameLength = static_cast<int16_t>(std::min(n, 32767));
            decoded_ += n;
        }
        // Leaves before another payload is written. Run sees the excess in decoded_ and reports
        // it.
        if (decoded_ > kMaxDecoded) return 0;
    }
    // Comfort noise from the codec doesn't move the end timestamp here. After a failure the frames
    // decoded before it are counted first, and DecodeFailed then adds the failed one: two good
    // frames of 160 and a bad one add 480.
    if (!comfortNoise_) s_.endTimestamp += uint32_t(decoded_);
    if (failed) DecodeFailed(instruction);
    return 0;
}

// Calls the decoder with a null payload so that it makes a frame from its own state. Here 0
// samples count as a failure, unlike in DecodeList. Having no decoder at all ends the same way, in
// a fade.
int Call::DecodeWithoutPayload(uint16_t* instruction) {
    const JitterBufCodecEntry dec = s_.decoder;
    int16_t speechType = 1;
    int n = s_.lastFrameLength;
    if (!noDecode_) {
        n = dec.decode != nullptr ? dec.decode(dec.state, nullptr, 0, w_.decoded, &speechType) : 0;
        if (s_.self != inst_) return -jbrc::kCorruptInstance;
        comfortNoise_ = speechType == 2;
    }
    if (n > kMaxDecoded) {
        decoded_ = n;
        return 0;
    }
    if (!comfortNoise_ && n > 0) s_.endTimestamp += uint32_t(n);
    if (n <= 0) {
        if (dec.init != nullptr) dec.init(dec.state);
        DecodeFailed(instruction);
        return 0;
    }
    decoded_ = n;
    return 0;
}

// A failing decoder: its own error code (or the generic one) is the call's result, and the
// call fades to background noise instead of playing what it decoded.
void Call::DecodeFailed(uint16_t* instruction) {
    const JitterBufCodecEntry& dec = s_.decoder;
    // The lost frame still takes up time, so the timeline moves on by the last known frame length.
    s_.endTimestamp += uint32_t(int32_t(s_.lastFrameLength));
    const int16_t code = dec.decoderError != nullptr ? dec.decoderError(dec.state) : 0;
    // The negative form is what Finish expects: a decoder's code 7 becomes -7 here and is stored
    // as 7 in lastError.
    result_ = code != 0 ? -code : -jbrc::kRecoutErrorDecoding;
    *instruction = kFade;
    decoded_ = 0;
}

// Updates the speech flag from the newly decoded samples. Comfort noise and rates above 16 kHz
// switch the detector off, and the flag then stays at 1, so the signal counts as speech.
void Call::VoiceActivity(uint16_t instruction) {
    const bool cngPayload = instruction == jbinstr::kComfortNoise && w_.message[pos_] != 0;
    if (comfortNoise_ || cngPayload || s_.sampleRate > 16000) {
        s_.lastVadDecision = 1;
        s_.vadEnabled = 0;
    } else if (!s_.vadEnabled) {
        // The count stops at the limit and can't overflow. While it stands there, each call that
        // finds the detector off tries to start it.
        if (s_.callsWithoutVad < kVadRestartCalls) ++s_.callsWithoutVad;
        if (s_.callsWithoutVad >= kVadRestartCalls) JitterBufSignal_StartVad(inst_);
    }
    if (decoded_ <= 0 || !s_.vadEnabled || s_.sampleRate > 16000) return;
    if (s_.vadDetect == nullptr) {
        s_.lastVadDecision = 1;
        s_.vadEnabled = 0;
        return;
    }
    s_.lastVadDecision = 0;
    const int32_t ms10 = 80 * m_;
    int32_t at = 0;
    // Covers the samples with the longest blocks that fit, 30, 20 and then 10 ms. 400 samples at 8
    // kHz are tested as 240 and 160, and a rest below 10 ms is not tested. The first active block
    // settles the result.
    for (const int32_t block : {3 * ms10, 2 * ms10, ms10}) {
        while (decoded_ - at >= block) {
            const int active = s_.vadDetect(s_.vadState, s_.sampleRate, w_.decoded + at, static_cast<int16_t>(block));
            at += block;
            if (active != 0) {
                s_.lastVadDecision = 1;
                return;
            }
        }
    }
}

// On entry Mode() is still the mode of the previous call, which Normal, Tone and comfort noise use
// to choose their transition. The new mode must therefore be written after the operation has run.
int Call::Operate(uint16_t instruction, int32_t* fresh) {
    const JitterBufCodecEntry dec = s_.decoder;
    switch (instruction) {
        case jbinstr::kNormal: {
            const int r = Normal(w_.decoded, decoded_, fresh);
            if (comfortNoise_) s_.lastMode = jbmode::kCodecComfortNoise;
            return r;
        }
        case jbinstr::kMerge: {
            const int r = Merge(fresh);
            if (comfortNoise_) s_.lastMode = jbmode::kCodecComfortNoise;
            return r;
        }
        case jbinstr::kExpand:
            return Expand();
        case jbinstr::kAccelerate:
        case jbinstr::kPreemptiveExpand: {
            const int r = Stretch(instruction == jbinstr::kAccelerate, fresh);
            if (comfortNoise_) s_.lastMode = jbmode::kCodecComfortNoise;
            return r;
        }
        case jbinstr::kComfortNoise: {
            auto* cng = static_cast<CngDecInst*>(s_.cngDecoder);
            const auto word = uint16_t(w_.message[pos_]);
            int r = 0;
            // A payload brings new noise parameters. A zero word means that the noise goes on with
            // those the decoder already has.
            if (word != 0 && cng != nullptr && !noDecode_) {
                auto* sid = reinterpret_cast<uint8_t*>(w_.message + pos_ + 1);
                if (Cng_UpdateSid(cng, sid, static_cast<int16_t>(word & 0x7FFF)) != 0) r = -Cng_DecoderError(cng);
            }
            // Failures of the noise decoder are kept in result_ and the call goes on with silence,
            // so the output and the timeline stay in step.
            if (r < 0) {
                result_ = r;
                std::fill(w_.fresh, w_.fresh + S_, int16_t{0});
            } else if (noDecode_ || cng == nullptr) {
                if (const int f = JitterBuf_ExpandFill(inst_, s_.speech, s_.end, w_.fresh, S_); f < 0) return f;
            } else {
                int16_t n = 0;
                if (const int p = JitterBuf_PlayComfortNoise(cng, s_.sampleRate, static_cast<int16_t>(Mode()), s_.speech,
                                                             s_.end, w_.fresh, &n);
                    p < 0) {
                    result_ = p;
                    std::fill(w_.fresh, w_.fresh + S_, int16_t{0});
                }
            }
            *fresh = S_;
            // Set on the failure paths too, so the playout timestamp advances by one call either
            // way.
            s_.lastMode = jbmode::kComfortNoise;
            return 0;
        }
        case jbinstr::kDtmf:
            return Tone(fresh);
        case jbinstr::kDecodeNoPayload: {
            const int r = Normal(w_.decoded, decoded_, fresh);
            s_.lastMode = jbmode::kDecodeNoPayload;
            return r;
        }
        case jbinstr::kCodecComfortNoise: {
            int16_t speechType = 1;
            int n = 0;
            if (dec.decode == nullptr || noDecode_) {
                if (const int r = JitterBuf_ExpandFill(inst_, s_.speech, s_.end, w_.decoded, S_); r < 0) return r;
                n = S_;
            } else {
                // A negative count is treated as 0. Normal then yields no fresh samples, and Run
                // has to manage with what is left in the history.
                n = std::clamp(dec.decode(dec.state, nullptr, 0, w_.decoded, &speechType), 0, kMaxDecoded);
                if (s_.self != inst_) return -jbrc::kCorruptInstance;
            }
            const int r = Normal(w_.decoded, n, fresh);
            s_.lastMode = jbmode::kCodecComfortNoise;
            return r;
        }
        case jbinstr::kCodecConceal:
        case jbinstr::kCodecConcealAdvance: {
            int n = S_;
            // The codec writes its concealment straight into the fresh samples and may return more
            // or fewer than one call needs.
            if (dec.conceal != nullptr && !noDecode_) {
                n = std::clamp(dec.conceal(dec.state, w_.fresh, 1), 0, kMaxDecoded);
                if (s_.self != inst_) return -jbrc::kCorruptInstance;
                ++s_.counters.codecConcealCalls;
            } else {
                std::fill(w_.fresh, w_.fresh + S_, int16_t{0});
            }
            if (instruction == jbinstr::kCodecConcealAdvance) s_.endTimestamp += uint32_t(n);
            *fresh = n;
            // Without an advance the timeline waits, as during expansion.
            s_.lastMode = instruction == jbinstr::kCodecConceal ? jbmode::kExpand : jbmode::kNormal;
            return 0;
        }
        case jbinstr::kRepeat:
        case jbinstr::kRepeatAdvance:
            std::memcpy(w_.fresh, s_.speech + s_.end - S_, sizeof(int16_t) * size_t(S_));
            if (instruction == jbinstr::kRepeatAdvance) s_.endTimestamp += uint32_t(S_);
            *fresh = S_;
            // Ending in expand mode also makes the next Normal leave through the concealment's
            // continuation, just as after a real expansion.
            s_.lastMode = instruction == jbinstr::kRepeat ? jbmode::kExpand : jbmode::kNormal;
            return 0;
        case kFade:
            return Fade(fresh);
        default:
            s_.lastMode = jbmode::kError;
            return -jbrc::kFaultyInstruction;
    }
}

// The gain (Q14) that brings x's energy down to the reference energy per sample, 16384 when
// it is not above it.
int16_t Call::GainFor(const int16_t* x, int32_t n, int64_t referenceEnergy) const {
    if (n <= 0) return kUnity;
    int scale = 0;
    // Energy returns a scaled 32-bit sum, so the shift restores its size in 64 bits before the
    // mean is taken.
    const int64_t energy = (int64_t(jbspl::Energy(x, n, &scale)) << scale) / n;
    if (referenceEnergy >= energy || energy == 0) return kUnity;
    // The quotient is Q28, so its square root is Q14. A reference of 100 against an energy of 400
    // gives 2^26, whose root is 8192, a gain of one half.
    const int64_t ratio = (referenceEnergy << 28) / energy;  // below 2^28
    return static_cast<int16_t>(std::min<int32_t>(jbspl::Sqrt(static_cast<int32_t>(ratio)), kUnity));
}

// The mute factor on x, rising by 64 / m per sample back to unity.
void Call::Ramp(int16_t* x, int32_t n) {
    // Rising from 0 to unity takes 256 samples at 8 kHz, which is 32 ms, and 1639 at 48 kHz, about
    // 34 ms. The value reached is stored, so the rise continues in the next call if the samples
    // run out first.
    const int32_t step = 64 / m_;
    int32_t mute = s_.muteFactor;
    for (int32_t i = 0; i < n && mute < kUnity; ++i) {
        x[i] = static_cast<int16_t>((int32_t(x[i]) * mute + 8192) >> 14);
        mute = std::min<int32_t>(kUnity, mute + step);
    }
    s_.muteFactor = static_cast<int16_t>(mute);
}

// One Expand call continuing the history; `fromOperation` while normal or merge leave a loss
// through it, which then neither fades it further nor counts it as concealment.
int Call::Conceal(int16_t* out, int16_t* length, bool backgroundOnly, bool fromOperation) {
    // The flag is up just for this one call and is taken down on failure as well, so that a later
    // expansion isn't mistaken for one made by an operation.
    s_.conceal.calledFromOperation = fromOperation ? 1 : 0;
    const int r = JitterBuf_Expand(inst_, s_.speech, s_.end, out, length, backgroundOnly);
    s_.conceal.calledFromOperation = 0;
    return r;
}

// Cross-fades the first n samples of x in from e in 1/32 steps of 4, 2, 1 and 1 by rate.
void Call::FadeIn(int16_t* x, const int16_t* e, int32_t n) const {
    // At 8 kHz the weights run 4, 8, up to 32, so the eighth sample is purely the new signal. The
    // callers pass at most 8 m samples, which is long enough to reach the full weight at the other
    // rates too.
    const int step = 4 >> (m_ == 1 ? 0 : m_ < 4 ? 1 : 2);
    int w = step;
    for (int32_t i = 0; i < n; ++i) {
        x[i] = static_cast<int16_t>((int32_t(x[i]) * w + int32_t(e[i]) * (32 - w) + 8) >> 5);
        w = std::min(32, w + step);
    }
}

int Call::Normal(int16_t* x, int32_t n, int32_t* fresh) {
    // Nothing to play leaves the mode and the mute factor untouched, so the transition out of a
    // loss is still made when samples arrive.
    if (n <= 0) {
        *fresh = 0;
        return 0;
    }
    const int32_t m0 = Mode();
    if (m0 == jbmode::kExpand || m0 == jbmode::kFade) {
        // Leave the concealment through its continuation, at the level the signal allows.
        int16_t length = 0;
        int16_t* e = w_.scratch;
        if (const int r = Conceal(e, &length, m0 == jbmode::kFade, true); r < 0) return r;
        s_.conceal.consecutiveExpands = 0;
        s_.muteFactor =
            m0 == jbmode::kFade
                ? 0
                : static_cast<int16_t>((int32_t(s_.muteFactor) * s_.conceal.muteFactor + 8192) >> 14);
        // Looks at the first 8 ms. The gain brings them down to the background level, so a signal
        // no louder than the background gives unity and isn't muted at all. The larger of both
        // gains is used.
        const int16_t g = GainFor(x, std::min(64 * m_, n), JitterBuf_BgnEnergy(inst_));
        s_.muteFactor = std::max(s_.muteFactor, g);
        // The ramp must come before the cross-fade, since it applies to the new signal and not to
        // the continuation, which already has its own level.
        Ramp(x, n);
        FadeIn(x, e, std::min({8 * m_, n, int32_t(length)}));
    } else if (m0 == jbmode::kComfortNoise) {
        s_.muteFactor = kUnity;
        int16_t* e = w_.scratch;
        constexpr int32_t kCngFade = 32;
        // Without a noise decoder the signal is faded with itself, which leaves it unchanged. If
        // the generator fails, the signal fades in from silence instead.
        if (s_.cngDecoder == nullptr)
            std::memcpy(e, x, sizeof(int16_t) * size_t(std::min(kCngFade, n)));
        else if (Cng_Generate(static_cast<CngDecInst*>(s_.cngDecoder), e, kCngFade, 0) != 0)
            std::fill(e, e + kCngFade, int16_t{0});
        FadeIn(x, e, std::min({8 * m_, n, kCngFade}));
    } else if (s_.muteFactor < kUnity) {
        Ramp(x, n);
    }
    if (x != w_.fresh) std::memcpy(w_.fresh, x, sizeof(int16_t) * size_t(n));
    *fresh = n;
    s_.lastMode = jbmode::kNormal;
    return 0;
}

// Joins decoded speech to a concealed stretch: the unplayed history and its continuation form one
// assembled signal, a correlation finds where the decoded signal fits best, and the two are
// cross-faded there. The result overwrites the unplayed history, and what goes beyond it becomes
// the fresh samples.
int Call::Merge(int32_t* fresh) {
    int16_t* x = w_.decoded;
    const int32_t n = decoded_;
    int32_t unplayed = std::max(0, s_.end - s_.current);
    if (unplayed > kMergeUnplayedMax) {
        // Only the newest unplayed samples take part; the older ones play as they are.
        s_.current += unplayed - kMergeUnplayedMax;
        unplayed = kMergeUnplayedMax;
    }
    // The unplayed samples followed by their continuation, repeated until 202 m are filled.
    // The decimation filters reach up to two samples before their input: zeros there.
    constexpr int kHeadroom = 8;
    std::fill(w_.scratch, w_.scratch + kHeadroom, int16_t{0});
    int16_t* assembled = w_.scratch + kHeadroom;
    int16_t* expansion = w_.scratch + 2048;
    int16_t length = 0;
    if (const int r = Conceal(expansion, &length, false, true); r < 0) return r;
    const int32_t want = 202 * m_;
    std::memcpy(assembled, s_.speech + s_.end - unplayed, sizeof(int16_t) * size_t(unplayed));
    for (int32_t at = unplayed; at < std::max(want, unplayed + int32_t(length));) {
        const int32_t take = std::min<int32_t>(length, std::max(want, unplayed + int32_t(length)) - at);
        if (take <= 0) break;
        std::memcpy(assembled + at, expansion, sizeof(int16_t) * size_t(take));
        at += take;
    }
    const int32_t assembledLength = std::max(want, unplayed + int32_t(length));

    s_.muteFactor = static_cast<int16_t>((int32_t(s_.muteFactor) * s_.conceal.muteFactor + 8192) >> 14);
    {
        const int32_t k = std::min(64 * m_, n);
        int scaleA = 0;
        // Compares the first 8 ms of the decoded signal with the assembled one, so the merged
        // speech doesn't start louder than what it follows. The gain applies only if it is above
        // the remaining mute factor.
        const int64_t ea = k > 0 ? int64_t(jbspl::Energy(assembled, k, &scaleA)) << scaleA : 0;
        const int16_t g = GainFor(x, k, ea / std::max(1, k));
        if (g > s_.muteFactor) s_.muteFactor = g;
    }

    // The lag at which the decoded signal continues the assembled one best. A call merges or
    // stretches, never both, so the block's time-stretch lag carries it to the slave.
    int32_t lag = 0;
    // The slave takes the master's lag instead of searching, which keeps both channels joined at
    // the same place. It depends on the master having merged before it in the same round.
    if (role_ == 2) {
        if (block_ == nullptr) return -jbrc::kMasterSlaveError;
        lag = block_->stretchLag;
    } else {
        jbspl::DecimationFilter filter{};
        jbspl::DecimationFilterFor(s_.sampleRate, &filter);
        int16_t a4[100];
        int16_t x4[40];
        int16_t paddedArea[kHeadroom + 14400 / 4] = {};
        int16_t* padded = paddedArea + kHeadroom;
        // The input samples that 40 decimated ones need. The buffer starts out zeroed, so a
        // shorter decoded signal is followed by silence.
        const int32_t xNeed = filter.delay + filter.factor * 40 + filter.count;
        std::memcpy(padded, x, sizeof(int16_t) * size_t(std::min(n, xNeed)));
        jbspl::Decimate(a4, 100, assembled, assembledLength, filter.taps, filter.count, filter.factor, filter.delay);
        jbspl::Decimate(x4, 40, padded, xNeed, filter.taps, filter.count, filter.factor, filter.delay);
        const int32_t lags = std::min<int32_t>(60, s_.conceal.maxLag / (2 * m_) + 1);
        // Forty products below 26843547 add up to at most 1073741840, which fits 32 bits, so those
        // signals are correlated with 0 as the scaling argument and louder ones with 3.
        const int32_t peakProduct = int32_t(jbspl::PeakMagnitude(a4, 100)) * jbspl::PeakMagnitude(x4, 40);
        int32_t c32[60];
        jbspl::CrossCorrelation(c32, x4, a4, 40, lags, peakProduct >= 26843547 ? 3 : 0, 1);
        int16_t c16[60] = {};
        const int shift = std::max(0, 16 - jbspl::Norm(jbspl::PeakMagnitude32(c32, lags)));
        jbspl::Shift32To16(c16, c32, lags, shift);
        // The earliest lag at which the result still covers the unplayed samples and one call plus
        // the overlap. At 8 kHz with 5 unplayed samples, 40 decoded ones give 85 - 40 = 45, and
        // 160 give 0.
        const int32_t start = std::max(0, std::max(s_.overlap + S_, unplayed) - n);
        const int32_t first = start / (2 * m_);
        int16_t window[60] = {};
        // Moves the permitted lags to the front of the window, from where the peak position is
        // counted. Places past the last lag stay 0.
        for (int32_t i = 0; i < lags && first + i < lags; ++i)
            window[i] = c16[first + i];
        int16_t position = 0;
        int32_t value = 0;
        JitterBuf_PeakSearch(window, lags, 1, m_, &position, &value);
        lag = position + start;
        if (role_ == 1 && block_ != nullptr) block_->stretchLag = static_cast<int16_t>(lag);
    }
    while (lag + n < s_.overlap + S_ || lag + n < unplayed) lag += length > 0 ? length : 1;
    // Beyond this length the assembled buffer holds nothing valid, and the copy below reads lag
    // samples from it.
    lag = std::min(lag, assembledLength);

    // Cross-fade from the assembled signal to the decoded one over the mix length.
    const int32_t mix = std::max<int32_t>(0, std::min({60 * m_, 202 * m_ - lag, n, assembledLength - lag}));
    if (s_.muteFactor < kUnity)
        s_.muteFactor = jbspl::RisingGain(x, x, n, s_.muteFactor, 4194 / m_);
    int16_t* out = w_.fresh;
    std::memcpy(out, assembled, sizeof(int16_t) * size_t(lag));
    // Dividing by mix + 1 keeps both ends of the fade mixed. For 60 samples the step is 268, and
    // the old signal's weight falls from 16116 to 304. With a mix of 0 the loop doesn't run.
    const int16_t step = static_cast<int16_t>(16384 / (mix + 1));
    int32_t weight = 16384 - step;
    for (int32_t i = 0; i < mix; ++i) {
        out[lag + i] = static_cast<int16_t>((int32_t(assembled[lag + i]) * weight + int32_t(x[i]) * (16384 - weight) + 8192) >> 14);
        weight -= step;
    }
    std::memcpy(out + lag + mix, x + mix, sizeof(int16_t) * size_t(n - mix));

    // The first `unplayed` outputs replace the unplayed history; the rest are new.
    const int32_t total = lag + n;
    const int32_t replace = std::min(unplayed, total);
    std::memcpy(s_.speech + s_.end - unplayed, out, sizeof(int16_t) * size_t(replace));
    const int32_t added = total - replace;
    std::memmove(out, out + replace, sizeof(int16_t) * size_t(added));
    // Counts what the merge added to the decoded signal. A lag of 100, 160 decoded and 85 unplayed
    // samples make 260 in total: 85 replace history, 175 are fresh and 15 are extra.
    const int32_t extra = std::max(0, added - n);
    s_.samplesAhead = static_cast<int16_t>(std::min(32767, s_.samplesAhead + extra));
    s_.counters.expandedSamples += uint32_t(extra);
    if (s_.lastVadDecision)
        s_.counters.concealVoiceSamples += uint32_t(extra);
    else
        s_.counters.concealSilentSamples += uint32_t(extra);
    *fresh = added;
    s_.lastMode = jbmode::kMerge;
    return 0;
}

int Call::Expand() {
    const int32_t limit = 256 * m_;
    // Repeats until one call can be played from the history alone, the same test that Run uses for
    // an underrun. The samples go straight into the history, so the operation reports no fresh
    // ones.
    while (s_.end - s_.overlap - s_.current < S_) {
        int16_t length = 0;
        if (const int r = Conceal(w_.fresh, &length, false, false); r < 0) return r;
        // A length of 0 would keep the loop from ending, and one above the limit would leave a gap
        // between the moved block and the new samples.
        if (length > limit || length <= 0) return -1;
        // Only the newest part of the history moves: its oldest part holds the concealment state.
        int16_t* tail = s_.speech + s_.end - limit;
        std::memmove(tail - length, tail, sizeof(int16_t) * size_t(limit));
        std::memcpy(s_.speech + s_.end - length, w_.fresh, sizeof(int16_t) * size_t(length));
        s_.samplesAhead = static_cast<int16_t>(std::min(32767, s_.samplesAhead + length));
        // The recent samples have moved left, so the play point and the tone mark move with them.
        s_.current -= length;
        s_.toneEnd -= length;
    }
    s_.lastMode = jbmode::kExpand;
    return 0;
}

int Call::Stretch(bool accelerate, int32_t* fresh) {
    const int32_t full = 240 * m_;
    // The stretching needs 30 ms to work on. At 8 kHz 160 decoded samples borrow the newest 80 of
    // the history, and the result has to be split again afterwards.
    const int32_t borrowed = decoded_ < full ? std::min(full - decoded_, s_.end) : 0;
    int16_t* x = w_.scratch;
    int32_t n = decoded_;
    if (borrowed > 0) {
        std::memcpy(x, s_.speech + s_.end - borrowed, sizeof(int16_t) * size_t(borrowed));
        std::memcpy(x + borrowed, w_.decoded, sizeof(int16_t) * size_t(decoded_));
        n = borrowed + decoded_;
    } else {
        std::memcpy(x, w_.decoded, sizeof(int16_t) * size_t(decoded_));
    }
    int16_t* out = w_.fresh;
    int16_t outCount = 0;
    int16_t mode = 0;
    const auto length = static_cast<int16_t>(n);
    // Preemptive expansion is also told how many of the borrowed samples have already been played:
    // with 80 borrowed and the play point at end - 5 that is 75.
    const int r = accelerate ? JitterBuf_Accelerate(inst_, x, length, out, &outCount, &mode, noDecode_)
                             : JitterBuf_PreemptiveExpand(inst_, x, length,
                                                          static_cast<int16_t>(std::max(0, s_.current + borrowed - s_.end)),
                                                          out, &outCount, &mode, noDecode_);
    s_.lastMode = mode;
    // The result -1000 isn't passed on as an error; the output that came with it is used like any
    // other.
    if (r < 0 && r != -1000) return r;
    if (borrowed == 0) {
        *fresh = outCount;
        return 0;
    }
    // The first part returns to the place it was borrowed from, and only the rest is new. With 80
    // borrowed and 180 samples out, 100 are fresh.
    if (outCount >= borrowed) {
        std::memcpy(s_.speech + s_.end - borrowed, out, sizeof(int16_t) * size_t(borrowed));
        std::memmove(out, out + borrowed, sizeof(int16_t) * size_t(outCount - borrowed));
        *fresh = outCount - borrowed;
        return 0;
    }
    // Fewer than were borrowed: the history shrinks by the shortfall.
    const int32_t shortfall = borrowed - outCount;
    // With 80 borrowed and 50 returned, the older history moves up by 30 and the 50 go to the end.
    // The play point then moves up by the same 30 to stay on its sample.
    std::memmove(s_.speech + shortfall, s_.speech, sizeof(int16_t) * size_t(s_.end - borrowed));
    std::memcpy(s_.speech + s_.end - outCount, out, sizeof(int16_t) * size_t(outCount));
    s_.current += shortfall;
    *fresh = 0;
    return 0;
}

// After a decoding error: the unplayed history fades into background noise, which continues
// for one frame's worth.
int Call::Fade(int32_t* fresh) {
    const int32_t frame = std::max<int32_t>(0, s_.lastFrameLength);
    const int32_t f = std::max(0, std::min({s_.end - s_.current, int32_t(S_), kDecodeSamples - frame}));
    int16_t* b = w_.decoded;
    int16_t length = static_cast<int16_t>(S_ + s_.overlap);
    if (const int r = Conceal(b, &length, true, false); r < 0) return r;
    const int32_t want = std::min(frame + f, kDecodeSamples);
    // Noise beyond what Conceal returned repeats with that length as its period, until the fade
    // and one frame are covered.
    for (int32_t at = length; length > 0 && at < want; ++at)
        b[at] = b[at - length];
    // A power of two as fade length makes the step a whole number. For f = 80, q is 64 and d is
    // 256, so the history's weight falls from 16384 to 256, and the last 16 samples are pure
    // noise.
    int32_t q = 1;
    while (q * 2 <= f) q *= 2;
    const int32_t d = 16384 / q;
    for (int32_t i = 0; i < q && i < f; ++i) {
        const int32_t to = s_.current + i;
        const int32_t from = s_.end - f + i;
        if (to < 0 || to >= s_.end) continue;
        s_.speech[to] = static_cast<int16_t>((int32_t(s_.speech[from]) * (16384 - i * d) + int32_t(b[i]) * i * d) >> 14);
    }
    for (int32_t i = q; i < f; ++i)
        s_.speech[s_.end - f + i] = b[i];
    // The fresh samples start in the noise where the fade stopped, so there is no seam between the
    // history and them.
    const int32_t n = std::max(0, std::min(frame, want - f));
    std::memcpy(w_.fresh, b + f, sizeof(int16_t) * size_t(n));
    s_.samplesAhead = static_cast<int16_t>(std::min(32767, s_.samplesAhead + n));
    *fresh = n;
    s_.lastMode = jbmode::kFade;
    return 0;
}

int Call::Tone(int32_t* fresh) {
    // A message without a tone item continues the tone of the last one, whose event and volume are
    // kept in the instance.
    if (!dtmf_) {
        event_ = s_.toneEvent;
        volume_ = s_.toneVolume;
    }
    s_.toneEvent = event_;
    s_.toneVolume = volume_;
    // The restart flag is clear here when, for example, the last call laid a tone over speech. The
    // oscillators then run on through the unplayed samples. With the flag set, the speech still
    // waiting is played first and the tone follows it.
    if (Mode() != jbmode::kDtmf && !s_.tone.restart) {
        // The tone starts at the play point: the unplayed history becomes tone too.
        const int32_t from = std::max(0, s_.current);
        if (const int r = JitterBufTone_Generate(&s_.tone, event_, volume_, s_.sampleRate, s_.end - from,
                                                 s_.speech + from, S_);
            r < 0)
            return r;
    }
    const int r = JitterBufTone_Generate(&s_.tone, event_, volume_, s_.sampleRate, -1, w_.fresh, S_);
    if (r < 0) return r;
    s_.endTimestamp += uint32_t(S_);
    s_.tone.restart = 0;
    s_.lastMode = jbmode::kDtmf;
    if (role_ == 1 && block_ != nullptr) block_->extra = 4;
    // Keeps Run from generating the same tone a second time over the output.
    dtmf_ = false;
    *fresh = S_;
    return 0;
}

void Call::AppendToHistory(const int16_t* x, int32_t n) {
    if (n <= 0) return;
    // The oldest n samples drop out at the front. n must not exceed s_.end, which Run ensures by
    // limiting it.
    std::memmove(s_.speech, s_.speech + n, sizeof(int16_t) * size_t(s_.end - n));
    std::memcpy(s_.speech + s_.end - n, x, sizeof(int16_t) * size_t(n));
}

// Records a failure the way every entry point does: the magnitude, -1 as 1000.
int Finish(JitterBufInst* instance, int result) {
    if (result == 0) return 0;
    instance->lastError = static_cast<int16_t>(result == -1 ? jbrc::kInnerFailure : -result);
    return -1;
}

// Work takes more than 86,000 bytes of stack, so the calling thread needs a stack that can hold
// it.
int Produce(JitterBufInst* instance, int16_t* out, int16_t* samples, JitterBufMasterSlaveInfo* block, int32_t role,
            bool noDecode) {
    // Without a role the operations still keep their lags in a block, one of this call's own.
    JitterBufMasterSlaveInfo own{};
    // With a role set, a missing block stays null. That happens in JitterBuf_RecOutNoDecode, and
    // it is why the role steps in Call test the block before they touch it.
    if (block == nullptr && role == 0) block = &own;
    Work work;
    Call call(instance, work, block, role, noDecode);
    return Finish(instance, call.Run(out, samples));
}

bool Intact(JitterBufInst* instance) {
    if (JitterBuf_Intact(instance)) return true;
    instance->lastError = -jbrc::kCorruptInstance;
    return false;
}

}  // namespace

// --- set-up of the signal half ---------------------------------------------------------

int JitterBufSignal_Init(JitterBufInst* instance, int32_t rate) {
    // An unsupported rate is refused before any state changes, so the old set-up stays usable.
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -jbrc::kCodecDbUnsupportedFs;
    JitterBufSignalHalf& s = instance->signal;
    // Clears the signal half and puts back just the members listed below. The decoder entry, the
    // timestamps and the speech history are not among them, so a caller that needs them has to set
    // them again, as Decode does.
    const JitterBufSignalHalf kept = s;
    s = JitterBufSignalHalf{};
    s.self = kept.self;
    s.msPerCall = kept.msPerCall;
    s.cngDecoder = kept.cngDecoder;
    s.vadState = kept.vadState;
    s.vadInit = kept.vadInit;
    s.vadSetMode = kept.vadSetMode;
    s.vadDetect = kept.vadDetect;
    s.vadMode = kept.vadMode;
    s.callsWithoutVad = kept.callsWithoutVad;
    s.bgnMode = kept.bgnMode;
    s.counters = kept.counters;
    s.masterSlave = kept.masterSlave;

    const int32_t m = rate / 8000;
    s.sampleRate = rate;
    s.samplesPerCall = static_cast<int16_t>(rate / 1000 * s.msPerCall);
    s.end = kJitterBufHistoryPerRate * m;
    s.overlap = static_cast<int16_t>(5 * m);
    // Just the overlap remains in front of the play point, which is how an empty buffer looks.
    s.current = s.end - s.overlap;
    // An assumed frame of three calls, 30 ms, until a decoder has shown its real length.
    s.lastFrameLength = static_cast<int16_t>(3 * s.samplesPerCall);
    s.muteFactor = kUnity;
    s.tone.restart = 1;
    JitterBuf_ConcealmentInit(instance);
    if (s.cngDecoder != nullptr) Cng_InitDecoder(static_cast<CngDecInst*>(s.cngDecoder));
    s.lastVadDecision = 1;
    // The voice detector is the last step, so an error from it is returned although the rest of
    // the state is already set up for the new rate.
    return JitterBufSignal_StartVad(instance);
}

int JitterBufSignal_StartVad(JitterBufInst* instance) {
    JitterBufSignalHalf& s = instance->signal;
    s.lastVadDecision = 1;
    // Having no complete detector isn't an error. The decision set above stays, and the signal
    // counts as speech.
    if (s.vadState == nullptr || s.vadInit == nullptr || s.vadSetMode == nullptr || s.vadDetect == nullptr) return 0;
    const int initResult = s.vadInit(s.vadState);
    const int modeResult = s.vadSetMode(s.vadState, s.vadMode);
    if (initResult != 0 || modeResult != 0) {
        // Dropping the state makes later attempts end at the check above instead of failing again.
        s.vadState = nullptr;
        return initResult | modeResult;
    }
    s.vadEnabled = static_cast<uint8_t>(s.sampleRate <= 16000);
    return 0;
}

// Empties the history and puts the play point where JitterBufSignal_Init puts it. Timestamps,
// decoder and concealment state are left as they are.
void JitterBufSignal_Flush(JitterBufInst* instance) {
    JitterBufSignalHalf& s = instance->signal;
    std::fill(s.speech, s.speech + kJitterBufHistoryMax, int16_t{0});
    s.current = s.end - s.overlap;
}

// --- entry points ----------------------------------------------------------------------

int JitterBuf_RecOut(JitterBufInst* instance, int16_t* out, int16_t* samples) {
    if (instance == nullptr || out == nullptr || samples == nullptr) return -1;
    if (!Intact(instance)) return -1;
    return Produce(instance, out, samples, nullptr, 0, false);
}

int JitterBuf_RecOutMasterSlave(JitterBufInst* instance, int16_t* out, int16_t* samples,
                                JitterBufMasterSlaveInfo* info, int16_t isMaster) {
    if (instance == nullptr || out == nullptr || samples == nullptr) return -1;
    if (!Intact(instance)) return -1;
    if (info == nullptr) {
        instance->lastError = -jbrc::kInnerFailure;
        return -1;
    }
    if (isMaster != 0) {
        // An instance that has become a slave can't act as a master, and the reverse holds below.
        if (instance->role == 2) {
            instance->lastError = -jbrc::kIllegalMasterSlaveSwitch;
            return -1;
        }
        info->role = 1;
        const int r = Produce(instance, out, samples, info, 1, false);
        // The master role is recorded only after a call that succeeded, while the slave role is
        // recorded before its call runs.
        if (r == 0) instance->role = 1;
        return r;
    }
    if (instance->role == 1) {
        instance->lastError = -jbrc::kIllegalMasterSlaveSwitch;
        return -1;
    }
    instance->role = 2;
    info->role = 2;
    return Produce(instance, out, samples, info, 2, false);
}

int JitterBuf_RecOutNoDecode(JitterBufInst* instance, int16_t* out, int16_t* samples) {
    if (instance == nullptr || out == nullptr || samples == nullptr) return -1;
    if (!Intact(instance)) return -1;
    // The role is the one recorded earlier, but no block comes with it, so nothing is exchanged
    // with the other channel in this call.
    return Produce(instance, out, samples, nullptr, instance->role, true);
}

// Empties both halves: the packets waiting for the decision and the speech already decoded. The
// two flags are set on the decision side along with it.
int JitterBuf_FlushBuffers(JitterBufInst* instance) {
    if (instance == nullptr) return -1;
    JitterBufPacketBuffer_Flush(&instance->decision.packets);
    instance->decision.resetFlag = 1;
    instance->decision.firstPacket = 1;
    JitterBufSignal_Flush(instance);
    return 0;
}

int JitterBuf_GetSpeechOutputType(JitterBufInst* instance, int32_t* type) {
    if (instance == nullptr || type == nullptr) return -1;
    const JitterBufSignalHalf& s = instance->signal;
    const int32_t mode = s.lastMode & 0xFF;
    // The order of the tests matters. A call without decoding gives 3 whatever its mode, and an
    // expansion while the detector reports no speech gives 4 and not 1. An expansion that has been
    // muted completely gives 3, the same as no decoding.
    if (s.lastMode & kJitterBufRanWithoutDecoding)
        *type = 3;
    else if (mode == jbmode::kComfortNoise || mode == jbmode::kCodecComfortNoise)
        *type = 2;
    else if (!s.lastVadDecision)
        *type = 4;
    else if (mode == jbmode::kExpand)
        *type = s.conceal.muteFactor > 0 ? 1 : 3;
    else
        *type = 0;
    return 0;
}
