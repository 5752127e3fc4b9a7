// Comfort-noise decoder and encoder, and the signal half's comfort-noise step.
#include "audio/jitter_buf_cng.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "audio/jitter_buf_expand.h"
#include "audio/jitter_buf_noise_tables.h"
#include "audio/jitter_buf_spl.h"

// Decoder record. Cng_UpdateSid writes the two target fields, and Cng_Generate moves energy and
// refl toward them on each call, so a new descriptor is heard gradually rather than as a jump.
// While initialised is zero, both functions refuse the record.
struct CngDecInst {
    // Handed to the noise generator by address, so that each block carries on the random sequence
    // instead of repeating it.
    uint32_t seed;
    int32_t targetEnergy;
    int32_t energy;
    int16_t targetRefl[kCngMaxOrder];  // Q15
    int16_t refl[kCngMaxOrder];
    // Synthesis filter memory in two parts, kept between calls so that consecutive blocks join
    // without a break.
    int16_t stateHigh[kCngMaxOrder];
    int16_t stateLow[kCngMaxOrder];
    int16_t coefficients;  // of the last descriptor
    // Copy of the last gain, held to 32767 to fit the field. The noise itself is scaled by the
    // wider local value, which may reach 65535.
    int16_t excitationGain;
    // Code of the last failure. A successful update or generate call leaves it standing;
    // Cng_InitDecoder clears it.
    int16_t errorCode;
    int16_t initialised;
};

// Encoder record. energy and refl are running averages that unforced frames update even when no
// descriptor is due, so the one finally sent describes the interval and not just its last frame.
struct CngEncInst {
    int16_t order;
    int16_t rate;
    int16_t sidIntervalMs;
    // Starts at zero, so without force the first descriptor waits a full interval. With 10 ms
    // frames and a 100 ms interval, frames 1 to 10 raise this to 100 and frame 11 sends. It then
    // restarts at 10, because the sending frame counts too.
    int16_t msSinceSid;
    int32_t energy;  // smoothed
    int16_t refl[kCngMaxOrder];
    int16_t errorCode;
    int16_t initialised;
};

namespace {}  // namespace

// round(1081109975 x 10^(-level / 10)), except entries 3 and 10, which are one below it as the
// descriptors in use expect.
const int32_t kCngLevelEnergy[94] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992, 271562548, 215709799, 171344384,
    136103682,  108110997, 85875618,  68213428,  54183852,  43039763,  34187699,  27156255,  21570980,
    17134438,   13610368,  10811100,  8587562,   6821343,   5418385,   4303976,   3418770,   2715625,
    2157098,    1713444,   1361037,   1081110,   858756,    682134,    541839,    430398,    341877,
    271563,     215710,    171344,    136104,    108111,    85876,     68213,     54184,     43040,
    34188,      27156,     21571,     17134,     13610,     10811,     8588,      6821,      5418,
    4304,       3419,      2716,      2157,      1713,      1361,      1081,      859,       682,
    542,        430,       342,       272,       216,       171,       136,       108,       86,
    68,         54,        43,        34,        27,        22,        17,        14,        11,
    9,          7,         5,         4,         3,         3,         2,         2,         1,
    1,          1,         1,         1,
};

namespace {

constexpr int kMaxLevel = 93;

// The encoder's analysis window, first half: 16384 sin^2(pi (i + 1) / 512).
constexpr int16_t kHalfWindow[256] = {
    1,     2,     6,     10,    15,    22,    30,    39,    50,    62,    75,    89,    104,   121,   138,
    157,   178,   199,   222,   246,   271,   297,   324,   353,   383,   413,   446,   479,   513,   549,
    586,   624,   663,   703,   744,   787,   830,   875,   920,   967,   1015,  1064,  1114,  1165,  1218,
    1271,  1325,  1381,  1437,  1494,  1553,  1612,  1673,  1734,  1796,  1859,  1924,  1989,  2055,  2122,
    2190,  2259,  2329,  2399,  2471,  2543,  2617,  2691,  2765,  2841,  2918,  2995,  3073,  3152,  3232,
    3312,  3393,  3475,  3558,  3641,  3725,  3809,  3895,  3980,  4067,  4154,  4242,  4330,  4419,  4509,
    4599,  4689,  4781,  4872,  4964,  5057,  5150,  5244,  5338,  5432,  5527,  5622,  5718,  5814,  5910,
    6007,  6104,  6202,  6299,  6397,  6495,  6594,  6693,  6791,  6891,  6990,  7090,  7189,  7289,  7389,
    7489,  7589,  7690,  7790,  7890,  7991,  8091,  8192,  8293,  8393,  8494,  8594,  8694,  8795,  8895,
    8995,  9095,  9195,  9294,  9394,  9493,  9593,  9691,  9790,  9889,  9987,  10085, 10182, 10280, 10377,
    10474, 10570, 10666, 10762, 10857, 10952, 11046, 11140, 11234, 11327, 11420, 11512, 11603, 11695, 11785,
    11875, 11965, 12054, 12142, 12230, 12317, 12404, 12489, 12575, 12659, 12743, 12826, 12909, 12991, 13072,
    13152, 13232, 13311, 13389, 13466, 13543, 13619, 13693, 13767, 13841, 13913, 13985, 14055, 14125, 14194,
    14262, 14329, 14395, 14460, 14525, 14588, 14650, 14711, 14772, 14831, 14890, 14947, 15003, 15059, 15113,
    15166, 15219, 15270, 15320, 15369, 15417, 15464, 15509, 15554, 15597, 15640, 15681, 15721, 15760, 15798,
    15835, 15871, 15905, 15938, 15971, 16001, 16031, 16060, 16087, 16113, 16138, 16162, 16185, 16206, 16227,
    16246, 16263, 16280, 16295, 16309, 16322, 16334, 16345, 16354, 16362, 16369, 16374, 16378, 16382, 16383,
    16384,
};
// Q15 lag window for the autocorrelation lags 1..12.
constexpr int16_t kLagWindow[kCngMaxOrder] = {32702, 32636, 32570, 32505, 32439, 32374,
                                              32309, 32244, 32179, 32114, 32049, 31985};

// Stores the code and yields the -1 that the caller returns, so that a failing check fits in one
// statement. The record must not be null.
int FailDec(CngDecInst* dec, int16_t code) {
    dec->errorCode = code;
    return -1;
}

int FailEnc(CngEncInst* enc, int16_t code) {
    enc->errorCode = code;
    return -1;
}

// The shift rounds toward minus infinity, so results can sit one below the exact value: 16384 x
// 13107 gives 6553, not 6553.5.
int16_t MulQ15(int16_t a, int16_t b) {
    return static_cast<int16_t>((int32_t(a) * b) >> 15);
}

}  // namespace

int Cng_DecoderSize(int16_t* bytes) {
    if (bytes == nullptr) return -1;
    *bytes = static_cast<int16_t>(sizeof(CngDecInst));
    return 0;
}

// The zeroed record is not ready for use: update and generate calls fail with
// kDecoderNotInitialised until Cng_InitDecoder has run.
int Cng_CreateDecoder(CngDecInst** decoder) {
    if (decoder == nullptr) return -1;
    *decoder = static_cast<CngDecInst*>(std::calloc(1, sizeof(CngDecInst)));
    return *decoder == nullptr ? -1 : 0;
}

// The memory must hold the number of bytes Cng_DecoderSize reports and be aligned for the record.
// Its old contents are cleared, so Cng_InitDecoder has to follow.
int Cng_AssignDecoder(CngDecInst** decoder, void* memory) {
    if (decoder == nullptr || memory == nullptr) return -1;
    auto* dec = new (memory) CngDecInst{};  // in the caller's memory, which the caller owns
    *decoder = dec;
    return 0;
}

// Replaces the whole record, filter memory and error code included. With both energies at zero the
// gain is zero too, so Cng_Generate yields silence until a descriptor arrives.
int Cng_InitDecoder(CngDecInst* decoder) {
    if (decoder == nullptr) return -1;
    *decoder = CngDecInst{};
    decoder->seed = 7777;
    decoder->coefficients = 5;
    decoder->initialised = 1;
    return 0;
}

int Cng_UpdateSid(CngDecInst* decoder, uint8_t* sid, int16_t length) {
    if (decoder == nullptr) return -1;
    if (decoder->initialised != 1) return FailDec(decoder, cngrc::kDecoderNotInitialised);
    // The level byte is the descriptor's one mandatory field.
    if (sid == nullptr || length < 1) return FailDec(decoder, cngrc::kEmptyInput);
    // Coefficients past the twelfth are ignored, so 13 bytes and 20 bytes both give 12. A lone
    // level byte gives 0, which means a flat target spectrum.
    const int count = length < 14 ? length - 1 : kCngMaxOrder;
    if (sid[0] > kMaxLevel) sid[0] = kMaxLevel;
    const int32_t e = kCngLevelEnergy[sid[0]];
    // Five eighths of the table energy, built from shifts so that no product can overflow. Level
    // 60 has 1081 and gives 540 + 135 = 675.
    decoder->targetEnergy = (e >> 1) + (e >> 3);
    // Covers all twelve slots, so that coefficients from an earlier, longer descriptor are zeroed.
    for (int i = 0; i < kCngMaxOrder; ++i) {
        int32_t k = 0;
        // The byte format depends on the count: signed bytes when there are twelve, otherwise
        // bytes offset by 127. A coefficient of 2560 arrives as 10 in the first form and as 137 in
        // the second. Cng_Encode writes the same two forms.
        if (i < count)
            k = count == kCngMaxOrder ? int32_t(int8_t(sid[i + 1])) * 256 : (int32_t(sid[i + 1]) - 127) * 256;
        decoder->targetRefl[i] = static_cast<int16_t>(k);
    }
    decoder->coefficients = static_cast<int16_t>(count);
    return 0;
}

// Smooths the parameters first, then derives the filter and gain from the smoothed values, and
// last shapes random noise with them. A count of 0 is accepted and still advances the smoothing by
// one step.
int Cng_Generate(CngDecInst* decoder, int16_t* out, int16_t count, int16_t newPeriod) {
    if (decoder == nullptr) return -1;
    if (decoder->initialised != 1) return FailDec(decoder, cngrc::kDecoderNotInitialised);
    if (count > kCngMaxSamples || count < 0) return FailDec(decoder, cngrc::kTooManySamples);
    if (out == nullptr) return -1;
    // Q15 shares for blending the reflection coefficients: about 0.4 new to 0.6 old at the start
    // of a period, then 0.2 to 0.8, so the spectrum adapts faster just after speech. Neither pair
    // sums to more than 1.0.
    const int16_t newShare = newPeriod ? 13107 : 6553;
    const int16_t oldShare = newPeriod ? 19661 : 26214;

    // Energy halves its distance to the target on each call, whatever newPeriod says: from 0
    // toward 1000 it goes 500, 750, 875. Halving both terms before adding keeps the sum within 32
    // bits.
    decoder->energy = (decoder->targetEnergy >> 1) + (decoder->energy >> 1);
    for (int i = 0; i < kCngMaxOrder; ++i) {
        decoder->refl[i] = static_cast<int16_t>(MulQ15(decoder->refl[i], oldShare) +
                                                MulQ15(decoder->targetRefl[i], newShare));
    }
    // The filter order is fixed at 12; shorter descriptors left zeros in the remaining slots, and
    // these add nothing to the filter.
    int16_t a[kCngMaxOrder + 1];
    jbspl::StepUp(a, decoder->refl, kCngMaxOrder);

    // Prediction-error gain of the filter, Q13.
    int32_t h = 8192;
    // Multiplies together 1 - k^2 for each coefficient. Strong coefficients make the filter
    // amplify more, so the excitation has to shrink by this factor for the output to keep the
    // wanted energy.
    for (int16_t k : decoder->refl)
        h = (h * (32767 - ((int32_t(k) * k) >> 15))) >> 15;
    // At most about 55,000 for the loudest level; bounded so that the products below stay
    // within 32 bits.
    int32_t gain = ((jbspl::Sqrt(h) * 96) * jbspl::Sqrt(decoder->energy)) >> 12;
    if (gain > 65535) gain = 65535;
    decoder->excitationGain = static_cast<int16_t>(gain > 32767 ? 32767 : gain);

    int16_t excitation[kCngMaxSamples];
    jbspl::RandNArray(excitation, count, &decoder->seed, jbnoise::kGaussian.data());
    for (int i = 0; i < count; ++i) {
        const int32_t v = ((excitation[i] >> 1) * gain) >> 13;
        excitation[i] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }
    int16_t low[kCngMaxSamples];
    jbspl::SynthesisWithRemainder(a, kCngMaxOrder, excitation, count, decoder->stateHigh, decoder->stateLow,
                                  out, low);
    return 0;
}

int16_t Cng_DecoderError(const CngDecInst* decoder) {
    return decoder == nullptr ? -1 : decoder->errorCode;
}

// Releases with free what Cng_CreateDecoder took with calloc, and accepts null. Memory given to
// Cng_AssignDecoder stays the caller's to release.
int Cng_FreeDecoder(CngDecInst* decoder) {
    std::free(decoder);
    return 0;
}

int Cng_EncoderSize(int16_t* bytes) {
    if (bytes == nullptr) return -1;
    *bytes = static_cast<int16_t>(sizeof(CngEncInst));
    return 0;
}

int Cng_CreateEncoder(CngEncInst** encoder) {
    if (encoder == nullptr) return -1;
    *encoder = static_cast<CngEncInst*>(std::calloc(1, sizeof(CngEncInst)));
    return *encoder == nullptr ? -1 : 0;
}

// Same terms as for the decoder: enough aligned memory, contents cleared, and Cng_InitEncoder
// still to be called.
int Cng_AssignEncoder(CngEncInst** encoder, void* memory) {
    if (encoder == nullptr || memory == nullptr) return -1;
    *encoder = new (memory) CngEncInst{};  // in the caller's memory, which the caller owns
    return 0;
}

// The checks come before the reset, so a refused order or rate changes only the error code and an
// earlier setup stays in force.
int Cng_InitEncoder(CngEncInst* encoder, int32_t rate, int16_t sidIntervalMs, int16_t order) {
    if (encoder == nullptr) return -1;
    if (order > kCngMaxOrder || order < 0) return FailEnc(encoder, cngrc::kInvalidOrder);
    if (rate <= 0) return FailEnc(encoder, cngrc::kInvalidRate);
    *encoder = CngEncInst{};
    encoder->rate = static_cast<int16_t>(rate);
    encoder->sidIntervalMs = sidIntervalMs;
    encoder->order = order;
    encoder->initialised = 1;
    return 0;
}

// Measures the frame's energy and spectrum, merges them into the averages, then writes a
// descriptor if one is due or forced. A return of 0 with *sidLength at 0 is a success with nothing
// to send.
int Cng_Encode(CngEncInst* encoder, const int16_t* speech, int16_t count, uint8_t* sid, int16_t* sidLength,
               int16_t force) {
    if (encoder == nullptr) return -1;
    if (encoder->initialised != 1) return FailEnc(encoder, cngrc::kEncoderNotInitialised);
    if (count > kCngMaxSamples) return FailEnc(encoder, cngrc::kTooManySamples);
    // A frame of no samples has no mean energy.
    if (count <= 0 || speech == nullptr) return FailEnc(encoder, cngrc::kEmptyInput);
    if (sid == nullptr || sidLength == nullptr) return -1;
    *sidLength = 0;
    const int order = encoder->order;

    int scale = 0;
    const int32_t energy = jbspl::Energy(speech, count, &scale);
    // The energy sum comes back scaled down by `scale` bits. Dividing first and undoing the shift
    // in 64 bits avoids overflow, and the result is then capped to fit 32 bits.
    int64_t mean = int64_t(energy / count) << scale;
    if (mean > INT32_MAX) mean = INT32_MAX;
    const auto f = static_cast<int32_t>(mean);

    int16_t refl[kCngMaxOrder] = {};
    // For a nearly silent frame, or order 0, the analysis is skipped and refl stays zero, which
    // describes a flat spectrum.
    if (f >= 2 && order > 0) {
        int16_t window[kCngMaxSamples];
        // Rounded up so that an odd count has its middle sample covered: with 5 samples, half is 3
        // and the mirror loop writes index 2 onto itself.
        const int half = (count + 1) / 2;
        jbspl::WindowFromTable(window, half, kHalfWindow);
        for (int i = 0; i < half; ++i)
            window[count - 1 - i] = window[i];
        int16_t windowed[kCngMaxSamples];
        jbspl::Product(windowed, speech, window, count, 14);
        int32_t r[kCngMaxOrder + 1] = {};
        int rScale = 0;
        jbspl::AutoCorrelation(windowed, count, order, r, &rScale);
        // The recursion below divides by the zero-lag value, so it must not be zero.
        if (r[0] == 0) r[0] = 32767;
        // Damps higher lags slightly more, from about 0.998 at lag 1 to 0.976 at lag 12, which
        // smooths sharp spectral peaks. Lag 0 is left alone.
        for (int k = 1; k <= order; ++k)
            r[k] = static_cast<int32_t>((int64_t(r[k]) * kLagWindow[k - 1]) >> 15);
        int16_t a[kCngMaxOrder + 1];
        // Returns before the averages and the timer change, so such a frame has no influence on
        // later descriptors.
        if (jbspl::LevinsonDurbin(r, a, refl, order) == 0) return 0;  // unstable: no descriptor
    }

    if (force) {
        for (int i = 0; i < order; ++i)
            encoder->refl[i] = refl[i];
        encoder->energy = f;
    } else {
        // About 0.4 of this frame to 0.6 of the average so far.
        for (int i = 0; i < order; ++i)
            encoder->refl[i] = static_cast<int16_t>(MulQ15(refl[i], 13107) + MulQ15(encoder->refl[i], 19661));
        // Three quarters old to one quarter new: 1000 followed by a frame of 200 gives 500 + 250 +
        // 50 = 800.
        encoder->energy = (encoder->energy >> 1) + (encoder->energy >> 2) + (f >> 2);
    }
    if (encoder->energy < 1) encoder->energy = 1;

    const auto frameMs = static_cast<int16_t>(int32_t(count) * 1000 / encoder->rate);
    if (!force && encoder->msSinceSid < encoder->sidIntervalMs) {
        encoder->msSinceSid = static_cast<int16_t>(encoder->msSinceSid + frameMs);
        return 0;
    }
    // The table falls with the index, so the first entry below the energy gives the level: 1000
    // lies under 1081 (60) and above 859 (61), giving 61. An energy of 1 matches no entry and
    // leaves 94, which Cng_UpdateSid reads as 93.
    int level = 94;
    for (int i = 1; i <= 92; ++i) {
        if (kCngLevelEnergy[i] < encoder->energy) {
            level = i;
            break;
        }
    }
    sid[0] = static_cast<uint8_t>(level);
    for (int i = 0; i < order; ++i) {
        // Rounds Q15 to the nearest multiple of 256: 2560 becomes 10, sent as 10 at order 12 and
        // as 137 at lower orders.
        const int32_t byte = (int32_t(encoder->refl[i]) + 128) >> 8;
        sid[i + 1] = static_cast<uint8_t>(order == kCngMaxOrder ? byte : byte + 127);
    }
    *sidLength = static_cast<int16_t>(order + 1);
    encoder->msSinceSid = frameMs;
    return 0;
}

int16_t Cng_EncoderError(const CngEncInst* encoder) {
    return encoder == nullptr ? -1 : encoder->errorCode;
}

int Cng_FreeEncoder(CngEncInst* encoder) {
    std::free(encoder);
    return 0;
}

int Cng_Version(char* text) {
    if (text == nullptr) return -1;
    std::memcpy(text, "1.2.0\n", 7);
    return 0;
}

// A null decoder or a history shorter than the overlap also gives -1000, even when lastMode is 5
// and the history is not touched.
int JitterBuf_PlayComfortNoise(CngDecInst* decoder, int32_t rate, int16_t lastMode, int16_t* history,
                               int32_t historyLength, int16_t* out, int16_t* count) {
    int16_t fadeStart = 0, fadeStep = 0;
    if (!JitterBuf_OverlapFade(rate, &fadeStart, &fadeStep)) return -1000;
    const int m = rate / 8000;
    // 10 ms of output plus a short overlap. At 16 kHz m is 2, so these are 160 and 10 samples.
    const int samples = 80 * m, overlap = 5 * m;
    if (decoder == nullptr || historyLength < overlap) return -1000;
    if (lastMode == 5) {
        if (Cng_Generate(decoder, out, static_cast<int16_t>(samples), 0) != 0)
            return -Cng_DecoderError(decoder);
        *count = static_cast<int16_t>(samples);
        return 0;
    }
    int16_t noise[kCngMaxSamples];
    // Generated into a local buffer first, so a failure leaves the history, the output and the
    // count as they were.
    if (Cng_Generate(decoder, noise, static_cast<int16_t>(samples + overlap), 1) != 0)
        return -Cng_DecoderError(decoder);
    int16_t* tail = history + historyLength - overlap;
    int32_t oldWeight = fadeStart, newWeight = fadeStep;
    for (int i = 0; i < overlap; ++i) {
        // The two weights move by the same step in opposite directions, so their sum stays
        // constant along the fade. Adding 16384 rounds the Q15 result.
        tail[i] = static_cast<int16_t>((tail[i] * oldWeight + noise[i] * newWeight + 16384) >> 15);
        oldWeight -= fadeStep;
        newWeight += fadeStep;
    }
    // Starts after the overlap, because those samples already sound in the faded history tail and
    // would otherwise be heard twice.
    std::memcpy(out, noise + overlap, sizeof(int16_t) * samples);
    *count = static_cast<int16_t>(samples);
    return 0;
}
