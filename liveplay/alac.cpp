#include "liveplay/alac.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "os/byte_order.h"

namespace ns_liveplay {
namespace {

constexpr uint32_t kSingleChannel = 0;
constexpr uint32_t kChannelPair = 1;
constexpr uint32_t kMaxOrder = 31;  // 5 bits; order 31 means plain first-order prediction

// The Rice coder keeps a running mean of the magnitudes scaled by 512 (the history).
constexpr unsigned kHistoryShift = 9;
constexpr uint32_t kRunHistory = 128;       // below this mean, runs of zeros are coded
constexpr uint32_t kHistoryClamp = 0xffff;  // the mean after a value above it
constexpr uint32_t kMaxPrefix = 9;          // this many ones: the value follows verbatim
constexpr unsigned kRunEscapeBits = 16;
constexpr uint32_t kLongRun = 65535;  // a run this long is not followed by a biased value

// Bits of a frame, most significant first. Reads past the end see zeros and are noticed
// by overrun(), so a frame never leads to a read outside its bytes.
class bit_reader {
public:
    bit_reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    // The 32 bits from the read position.
    uint32_t peek32() const {
        const uint64_t byte = position_ >> 3;
        uint64_t window = 0;
        if (byte + 5 <= size_) {
            for (int i = 0; i < 5; ++i)
                window = (window << 8) | data_[byte + i];
        } else {
            for (uint64_t i = 0; i < 5; ++i)
                window = (window << 8) | (byte + i < size_ ? data_[byte + i] : 0);
        }
        return static_cast<uint32_t>(window >> (8 - (position_ & 7)));
    }
    // n from 0 to 32.
    uint32_t read(unsigned n) {
        if (n == 0) return 0;
        const uint32_t value = peek32() >> (32 - n);
        position_ += n;
        return value;
    }
    void skip(uint64_t n) { position_ += n; }
    bool overrun() const { return position_ > uint64_t(size_) * 8; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t position_ = 0;
};

int32_t sign_extend(uint32_t value, unsigned bits) {
    const unsigned shift = 32 - bits;
    return static_cast<int32_t>(value << shift) >> shift;
}

int32_t sign_of(int32_t value) {
    return (value > 0) - (value < 0);
}

// One adaptive Golomb-Rice value with parameter k (1 and up) and modulus m: a unary prefix
// below 9 and a k-bit remainder, where remainders 0 and 1 take only k - 1 bits; nine ones
// escape to a verbatim value of `escape_bits`.
uint32_t read_rice(bit_reader& in, uint32_t k, uint32_t m, unsigned escape_bits) {
    const auto prefix = static_cast<uint32_t>(std::countl_one(in.peek32()));
    if (prefix >= kMaxPrefix) {
        in.skip(kMaxPrefix);
        return in.read(escape_bits);
    }
    in.skip(prefix + 1);
    const uint32_t remainder = in.peek32() >> (32 - k);
    if (remainder >= 2) {
        in.skip(k);
        return prefix * m + remainder - 1;
    }
    in.skip(k - 1);
    return prefix * m;
}

// The residuals of one channel: signed values folded to unsigned (even positive, odd
// negative), with the Rice parameter following the running mean, and runs of zeros coded
// as one count while the mean is low. `multiplier` is the history multiplier scaled by the
// channel's factor.
int read_residuals(bit_reader& in, int32_t* out, uint32_t samples, uint32_t multiplier, uint32_t initial_history,
                   uint32_t rice_limit, unsigned sample_bits) {
    const uint32_t limit_mask = rice_limit >= 32 ? 0xffffffffu : (1u << rice_limit) - 1;
    uint32_t history = initial_history;
    uint32_t run_bias = 0;  // 1 right after a run of zeros
    uint32_t c = 0;
    while (c < samples) {
        const uint32_t mean = history >> kHistoryShift;
        const uint32_t k = std::min<uint32_t>(31 - std::countl_zero(mean + 3), rice_limit);
        const uint32_t n = read_rice(in, k, (1u << k) - 1, sample_bits);
        const uint32_t folded = n + run_bias;
        const uint32_t magnitude = (folded + 1) >> 1;
        out[c++] = static_cast<int32_t>((folded & 1) ? 0u - magnitude : magnitude);
        history = multiplier * folded + history - ((multiplier * history) >> kHistoryShift);
        if (n > kHistoryClamp) history = kHistoryClamp;
        run_bias = 0;

        if (history < kRunHistory && c < samples) {
            const uint32_t run_k = std::countl_zero(history) - 24 + ((history + 16) >> 6);
            const uint32_t run = read_rice(in, run_k, ((1u << run_k) - 1) & limit_mask, kRunEscapeBits);
            if (run > samples - c) return alac_error::malformed;
            std::fill_n(out + c, run, 0);
            c += run;
            run_bias = run >= kLongRun ? 0 : 1;
            history = 0;
        }
        if (in.overrun()) return alac_error::malformed;
    }
    return 0;
}

// The adaptive FIR predictor: each sample is its residual plus a prediction from the
// `order` samples before it, relative to the one before those; after each sample the
// coefficients move by one step towards a smaller residual. Values wrap to `bits` bits.
void predict(const int32_t* residual, int32_t* out, uint32_t samples, int16_t* coefs, uint32_t order, unsigned bits,
             unsigned den_shift) {
    if (samples == 0) return;
    out[0] = residual[0];
    if (order == 0) {
        std::copy(residual + 1, residual + samples, out + 1);
        return;
    }
    const uint32_t warm_up = order == kMaxOrder ? samples : std::min(order + 1, samples);
    for (uint32_t j = 1; j < warm_up; ++j)
        out[j] = sign_extend(static_cast<uint32_t>(residual[j]) + static_cast<uint32_t>(out[j - 1]), bits);
    if (order == kMaxOrder) return;

    const int32_t half = den_shift > 0 ? int32_t{1} << (den_shift - 1) : 0;
    for (uint32_t j = order + 1; j < samples; ++j) {
        const int32_t* recent = out + j - 1;  // recent[-k]: k samples before the newest
        const int32_t base = out[j - order - 1];
        uint32_t sum = 0;  // wraps like the coder's 32-bit arithmetic
        for (uint32_t k = 0; k < order; ++k)
            sum += static_cast<uint32_t>(coefs[k]) * static_cast<uint32_t>(recent[-int32_t(k)] - base);
        const int32_t prediction = static_cast<int32_t>(sum + static_cast<uint32_t>(half)) >> den_shift;
        const int32_t error = residual[j];
        out[j] = sign_extend(static_cast<uint32_t>(error) + static_cast<uint32_t>(base) +
                                 static_cast<uint32_t>(prediction),
                             bits);

        const int32_t direction = sign_of(error);
        if (direction == 0) continue;
        int64_t left = error;
        for (int32_t k = int32_t(order) - 1; k >= 0; --k) {
            const int32_t difference = base - recent[-k];
            const int32_t step = sign_of(difference) * direction;
            coefs[k] = static_cast<int16_t>(coefs[k] - step);
            left -= int64_t(int32_t(order) - k) * ((step * difference) >> den_shift);
            if (direction > 0 ? left <= 0 : left >= 0) break;
        }
    }
}

// One channel's predictor header.
struct channel_header {
    uint32_t mode = 0;
    uint32_t den_shift = 0;
    uint32_t pb_factor = 0;
    uint32_t order = 0;
    int16_t coefs[kMaxOrder] = {};
};

}  // namespace

alac_decoder::alac_decoder(const alac_config& config) : config_(config) {}

bool alac_decoder::supported(const alac_config& config) {
    return config.bit_depth == 16 && config.channels == 2 && config.frame_length >= 1 &&
           config.frame_length <= kMaxFrameLength && config.rice_limit >= 1;
}

std::unique_ptr<alac_decoder> alac_decoder::create(const alac_config& config) {
    if (!supported(config)) return nullptr;
    // The constructor is private; `made` owns the decoder and each of its arrays, null without memory.
    std::unique_ptr<alac_decoder> made(new (std::nothrow) alac_decoder(config));
    if (!made) return nullptr;
    const size_t n = config.frame_length;
    made->predictor_.reset(new (std::nothrow) int32_t[n]);
    made->mix_u_.reset(new (std::nothrow) int32_t[n]);
    made->mix_v_.reset(new (std::nothrow) int32_t[n]);
    made->shifted_.reset(new (std::nothrow) uint16_t[2 * n]);
    if (!made->predictor_ || !made->mix_u_ || !made->mix_v_ || !made->shifted_) return nullptr;
    return made;
}

int alac_decoder::decode(const uint8_t* data, size_t size, uint8_t* out, size_t room) {
    if (data == nullptr && size > 0) return alac_error::malformed;
    bit_reader in(data, size);
    const uint32_t element = in.read(3);
    if (element != kSingleChannel && element != kChannelPair) return alac_error::malformed;
    const uint32_t channels = element == kChannelPair ? 2 : 1;
    in.skip(4 + 12);  // element instance, unused
    const bool has_size = in.read(1) != 0;
    const uint32_t shift_bytes = in.read(2);
    const bool verbatim = in.read(1) != 0;
    const uint32_t samples = has_size ? in.read(32) : config_.frame_length;
    if (samples > config_.frame_length || uint64_t(samples) * kBytesPerSampleFrame > room)
        return alac_error::malformed;

    int32_t mix_bits = 0;
    int32_t mix_weight = 0;
    uint32_t shift = 0;  // low bits per sample carried outside the prediction
    if (verbatim) {
        for (uint32_t i = 0; i < samples; ++i) {
            mix_u_[i] = sign_extend(in.read(config_.bit_depth), config_.bit_depth);
            if (channels == 2) mix_v_[i] = sign_extend(in.read(config_.bit_depth), config_.bit_depth);
        }
    } else {
        mix_bits = static_cast<int32_t>(in.read(8));
        mix_weight = static_cast<int8_t>(in.read(8));
        channel_header headers[2];
        for (uint32_t ch = 0; ch < channels; ++ch) {
            channel_header& h = headers[ch];
            const uint32_t mode = in.read(8);
            h.mode = mode >> 4;
            h.den_shift = mode & 0xf;
            const uint32_t order = in.read(8);
            h.pb_factor = order >> 5;
            h.order = order & 0x1f;
            for (uint32_t i = 0; i < h.order; ++i)
                h.coefs[i] = static_cast<int16_t>(in.read(16));
        }
        for (uint32_t ch = 0; ch < channels; ++ch)
            if (headers[ch].mode != 0) return alac_error::unsupported_mode;

        shift = shift_bytes * 8;
        if (shift >= config_.bit_depth) return alac_error::malformed;
        const unsigned bits = config_.bit_depth - shift + (channels - 1);
        const bit_reader shifted_bits = in;
        in.skip(uint64_t(shift) * channels * samples);
        for (uint32_t ch = 0; ch < channels; ++ch) {
            channel_header& h = headers[ch];
            const uint32_t multiplier = (uint32_t{config_.history_multiplier} * h.pb_factor) / 4;
            const int r = read_residuals(in, predictor_.get(), samples, multiplier, config_.initial_history,
                                         config_.rice_limit, bits);
            if (r < 0) return r;
            predict(predictor_.get(), ch == 0 ? mix_u_.get() : mix_v_.get(), samples, h.coefs, h.order, bits,
                    h.den_shift);
        }
        if (shift > 0) {
            bit_reader low = shifted_bits;
            for (uint32_t i = 0; i < samples; ++i)
                for (uint32_t ch = 0; ch < channels; ++ch)
                    shifted_[2 * i + ch] = static_cast<uint16_t>(low.read(shift));
        }
    }
    if (in.overrun()) return alac_error::malformed;

    // Undo the decorrelation: u carries the weighted mix, v the difference.
    const int32_t mix_shift = std::min(mix_bits, 31);
    for (uint32_t i = 0; i < samples; ++i) {
        int32_t left = mix_u_[i];
        int32_t right = 0;
        if (channels == 2) {
            const int32_t v = mix_v_[i];
            if (mix_weight != 0) {
                left = mix_u_[i] + v - ((mix_weight * v) >> mix_shift);
                right = left - v;
            } else {
                right = v;
            }
        }
        if (shift > 0) {
            left = static_cast<int32_t>((static_cast<uint32_t>(left) << shift) | shifted_[2 * i]);
            if (channels == 2)
                right = static_cast<int32_t>((static_cast<uint32_t>(right) << shift) | shifted_[2 * i + 1]);
        }
        os::store_le16(out + size_t(i) * kBytesPerSampleFrame, static_cast<uint16_t>(left));
        os::store_le16(out + size_t(i) * kBytesPerSampleFrame + 2, static_cast<uint16_t>(right));
    }
    return static_cast<int>(samples);
}

}  // namespace ns_liveplay
