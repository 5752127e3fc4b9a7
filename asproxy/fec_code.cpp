/*
 * Erasure coding over GF(256): n - k parity blocks are computed from k source blocks, and lost
 * source blocks are rebuilt from k received ones. Log and product tables, built once on first use,
 * feed the field arithmetic, the matrix inversion and the SIMD kernels. NewFecCode builds and
 * caches an n x k matrix whose top k rows are the identity; FecEncode applies the rows below it.
 * For decoding, Prepare inverts the matrix rows of the received blocks, and Rebuild then applies
 * the rows of that inverse that belong to the missing blocks. Both directions end in DotRow, which
 * runs the kernel chosen for the CPU.
 */
#include "asproxy/fec_code.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "codec/util/krv_cpu.h"

namespace Corvane {

namespace {

struct FieldTables {
    uint8_t exp[510];  // alpha^0 .. alpha^254, twice, so that a sum of two logs needs no reduction
    uint8_t log[256];
    uint8_t inverse[256];
    uint8_t mul[256][256];
    // By coefficient c: c x 0 .. c x 15, then c x 0x00, 0x10 .. 0xf0 (the split tables).
    alignas(32) uint8_t split[256][32];

    FieldTables() {
        // The polynomial is text with the lowest power first: character 0 is the coefficient of
        // x^0, character 8 that of x^8.
        uint32_t polynomial = 0;
        for (uint32_t bit = 0; bit <= 8; ++bit)
            if (fec_field::kPolynomial[bit] == '1') polynomial |= 1u << bit;
        uint32_t value = 1;
        for (uint32_t e = 0; e < 255; ++e) {
            exp[e] = exp[e + 255] = static_cast<uint8_t>(value);
            log[value] = static_cast<uint8_t>(e);
            // Doubling is multiplication by alpha, which is 2 here. A result that reaches bit 8 is
            // reduced by XOR with the polynomial, so value fits a byte again before it indexes
            // log.
            value <<= 1;
            if (value & 0x100) value ^= polynomial;
        }
        // Zero has no logarithm and 255 only marks that. exp[255] is 1, so going through the logs
        // with a zero operand would give a wrong nonzero product; this is why mul tests for zero
        // first.
        log[0] = 255;
        // Zero has no inverse either; the entry is a filler. Invert looks up only nonzero pivots.
        inverse[0] = 0;
        for (uint32_t a = 1; a < 256; ++a)
            inverse[a] = exp[255 - log[a]];
        // Two logs add up to at most 254 + 254 = 508, which stays inside the doubled exp table.
        for (uint32_t a = 0; a < 256; ++a)
            for (uint32_t b = 0; b < 256; ++b)
                mul[a][b] = a == 0 || b == 0 ? 0 : exp[log[a] + log[b]];
        // Multiplication distributes over XOR, so c x b is the XOR of the products of b's low and
        // high nibble. For c = 3 and b = 0x12: 3 x 0x02 = 0x06 and 3 x 0x10 = 0x30, together 0x36.
        // Sixteen entries per nibble are what one byte shuffle can look up.
        for (uint32_t c = 0; c < 256; ++c)
            for (uint32_t x = 0; x < 16; ++x) {
                split[c][x] = mul[c][x];
                split[c][16 + x] = mul[c][x << 4];
            }
    }
};

const FieldTables& Tables() {
    static const FieldTables tables;
    return tables;
}

}  // namespace

namespace fec_field {

uint8_t Exp(uint32_t e) {
    // The table holds the 255-step cycle twice, so reducing by 510 keeps the value for any e.
    return Tables().exp[e % 510];
}
uint8_t Log(uint8_t a) {
    return Tables().log[a];
}
uint8_t Inverse(uint8_t a) {
    return Tables().inverse[a];
}
uint8_t Mul(uint8_t a, uint8_t b) {
    return Tables().mul[a][b];
}

// dst ^= c x src over n bytes. It accumulates, so a caller that wants a plain product must clear
// dst first.
void AddMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n) {
    if (c == 0) return;
    size_t i = 0;
    // With c = 1 the product is the source itself, so eight bytes are XORed at a time; memcpy lets
    // dst and src have any alignment.
    if (c == 1) {
        for (; i + 8 <= n; i += 8) {
            uint64_t a, b;
            std::memcpy(&a, dst + i, 8);
            std::memcpy(&b, src + i, 8);
            a ^= b;
            std::memcpy(dst + i, &a, 8);
        }
        for (; i < n; ++i)
            dst[i] ^= src[i];
        return;
    }
    const uint8_t* row = Tables().mul[c];
    for (; i + 8 <= n; i += 8) {
        dst[i] ^= row[src[i]];
        dst[i + 1] ^= row[src[i + 1]];
        dst[i + 2] ^= row[src[i + 2]];
        dst[i + 3] ^= row[src[i + 3]];
        dst[i + 4] ^= row[src[i + 4]];
        dst[i + 5] ^= row[src[i + 5]];
        dst[i + 6] ^= row[src[i + 6]];
        dst[i + 7] ^= row[src[i + 7]];
    }
    for (; i < n; ++i)
        dst[i] ^= row[src[i]];
}

// Gauss-Jordan elimination: each step that turns matrix into the identity is repeated on result,
// which starts as the identity and ends as the inverse. False means the matrix is singular, and it
// is then left partly reduced, so its contents are of no further use.
bool Invert(uint8_t* matrix, uint32_t n) {
    std::vector<uint8_t> result(static_cast<size_t>(n) * n, 0);
    for (uint32_t i = 0; i < n; ++i)
        result[static_cast<size_t>(i) * n + i] = 1;
    const auto row = [n](uint8_t* m, uint32_t r) { return m + static_cast<size_t>(r) * n; };
    for (uint32_t col = 0; col < n; ++col) {
        uint32_t pivot = col;
        // A zero on the diagonal cannot be scaled to 1, so a lower row with a nonzero entry in
        // this column is swapped in. If there is none, the columns are dependent and no inverse
        // exists.
        while (pivot < n && row(matrix, pivot)[col] == 0)
            ++pivot;
        if (pivot == n) return false;
        if (pivot != col) {
            std::swap_ranges(row(matrix, pivot), row(matrix, pivot) + n, row(matrix, col));
            std::swap_ranges(row(result.data(), pivot), row(result.data(), pivot) + n, row(result.data(), col));
        }
        // Scale the pivot row to a leading 1, then clear the column everywhere else.
        const uint8_t scale = Inverse(row(matrix, col)[col]);
        if (scale != 1) {
            const uint8_t* by = Tables().mul[scale];
            for (uint32_t c = 0; c < n; ++c) {
                row(matrix, col)[c] = by[row(matrix, col)[c]];
                row(result.data(), col)[c] = by[row(result.data(), col)[c]];
            }
        }
        for (uint32_t r = 0; r < n; ++r) {
            // The factor is copied because the first AddMul clears this very entry, and the second
            // needs the same value. Adding is also subtracting in this field, so entry ^ factor x
            // 1 becomes 0.
            const uint8_t factor = row(matrix, r)[col];
            if (r == col || factor == 0) continue;
            AddMul(row(matrix, r), row(matrix, col), factor, n);
            AddMul(row(result.data(), r), row(result.data(), col), factor, n);
        }
    }
    std::memcpy(matrix, result.data(), result.size());
    return true;
}

}  // namespace fec_field

namespace {

void DotPlain(const uint8_t* coefficients, uint32_t k, const uint8_t* const* src, uint8_t* dst, size_t n) {
    if (n == 0) return;
    // AddMul only accumulates, so the output is cleared first; with k = 0 it stays all zero.
    std::memset(dst, 0, n);
    for (uint32_t j = 0; j < k; ++j)
        fec_field::AddMul(dst, src[j], coefficients[j], n);
}

// Bytes from `i` on, by the tables one at a time: the tails of the SIMD forms.
void DotTail(const uint8_t* coefficients, uint32_t k, const uint8_t* const* src, uint8_t* dst, size_t i,
             size_t n) {
    for (; i < n; ++i) {
        uint8_t sum = 0;
        for (uint32_t j = 0; j < k; ++j)
            sum ^= Tables().mul[coefficients[j]][src[j][i]];
        dst[i] = sum;
    }
}

// Multiplies 16 bytes by one coefficient with two shuffles. The aligned loads rely on the
// alignment of FieldTables::split, whose 32-byte rows put both halves on 16-byte boundaries.
__attribute__((target("ssse3"))) inline __m128i MulSsse3(const uint8_t* split, __m128i bytes, __m128i low) {
    const __m128i lo =
        _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(split)), _mm_and_si128(bytes, low));
    // The shift works on 64-bit lanes and pulls in bits of the neighbouring byte; the mask removes
    // them. It also keeps the top bit of each index clear, which would make the shuffle return 0.
    const __m128i hi = _mm_shuffle_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(split + 16)),
                                        _mm_and_si128(_mm_srli_epi64(bytes, 4), low));
    return _mm_xor_si128(lo, hi);
}

// Bytes from `i` on.
__attribute__((target("ssse3"))) void DotSsse3From(const uint8_t* coefficients, uint32_t k,
                                                   const uint8_t* const* src, uint8_t* dst, size_t i,
                                                   size_t n) {
    const FieldTables& t = Tables();
    const __m128i low = _mm_set1_epi8(0x0f);
    // The sums over all k blocks stay in registers and dst is written once per step. For 50 bytes
    // from i = 0: one step of 32, one of 16, and 2 bytes in DotTail.
    for (; i + 32 <= n; i += 32) {
        __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
        for (uint32_t j = 0; j < k; ++j) {
            const uint8_t* split = t.split[coefficients[j]];
            const auto* bytes = reinterpret_cast<const __m128i*>(src[j] + i);
            a = _mm_xor_si128(a, MulSsse3(split, _mm_loadu_si128(bytes), low));
            b = _mm_xor_si128(b, MulSsse3(split, _mm_loadu_si128(bytes + 1), low));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    }
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_setzero_si128();
        for (uint32_t j = 0; j < k; ++j)
            a = _mm_xor_si128(a,
                              MulSsse3(t.split[coefficients[j]],
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[j] + i)), low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
    }
    DotTail(coefficients, k, src, dst, i, n);
}

__attribute__((target("ssse3"))) void DotSsse3(const uint8_t* coefficients, uint32_t k,
                                               const uint8_t* const* src, uint8_t* dst, size_t n) {
    DotSsse3From(coefficients, k, src, dst, 0, n);
}

// The 256-bit shuffle looks up within each 128-bit half separately, so both tables must hold the
// same 16 entries in both halves; the caller broadcasts them.
__attribute__((target("avx2"))) inline __m256i MulAvx2(__m256i lo_table, __m256i hi_table, __m256i bytes,
                                                       __m256i low) {
    const __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(bytes, low));
    const __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi64(bytes, 4), low));
    return _mm256_xor_si256(lo, hi);
}

__attribute__((target("avx2"))) void DotAvx2(const uint8_t* coefficients, uint32_t k,
                                             const uint8_t* const* src, uint8_t* dst, size_t n) {
    const FieldTables& t = Tables();
    const __m256i low = _mm256_set1_epi8(0x0f);
    size_t i = 0;
    // 64 bytes a step: each coefficient's tables are loaded once for two registers of bytes.
    for (; i + 64 <= n; i += 64) {
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        for (uint32_t j = 0; j < k; ++j) {
            const uint8_t* split = t.split[coefficients[j]];
            const __m256i lo =
                _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(split)));
            const __m256i hi =
                _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(split + 16)));
            const auto* bytes = reinterpret_cast<const __m256i*>(src[j] + i);
            a = _mm256_xor_si256(a, MulAvx2(lo, hi, _mm256_loadu_si256(bytes), low));
            b = _mm256_xor_si256(b, MulAvx2(lo, hi, _mm256_loadu_si256(bytes + 1), low));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
    }
    DotSsse3From(coefficients, k, src, dst, i, n);  // under 64 bytes left
}

}  // namespace

// The widest form is tested last and so wins when both flags are set. The forms give the same
// bytes and differ only in speed.
FecKernels SelectFecKernels(uint32_t cpuFlags) {
    FecKernels kernels{DotPlain};
    if (cpuFlags & ns_util::krv_cpu::ssse3) kernels.dot = DotSsse3;
    if (cpuFlags & ns_util::krv_cpu::avx2) kernels.dot = DotAvx2;
    return kernels;
}

const FecKernels& ActiveFecKernels() {
    // Chosen at the first call and kept, so a later change of the CPU flags has no effect.
    static const FecKernels kernels = SelectFecKernels(ns_util::g_krvCpuFlags);
    return kernels;
}

namespace {

// Row 0 is (1, 0, ..., 0) and row r + 1 is alpha^(r c) in column c: the Vandermonde matrix of
// the points 0, 1, alpha, alpha^2, ... Its top k rows are then made the identity by
// multiplying the rest with the inverse of the top, so that the source blocks pass unchanged.
std::unique_ptr<FecCode> BuildCode(uint32_t n, uint32_t k) {
    auto code = std::unique_ptr<FecCode>(new (std::nothrow) FecCode);  // owned by `code`; null without memory
    if (!code) return nullptr;
    code->n = n;
    code->k = k;
    std::vector<uint8_t> vandermonde(static_cast<size_t>(n) * k, 0);
    if (k > 0) vandermonde[0] = 1;
    // Row r + 1 belongs to the point alpha^r. With n at most 256, r reaches 254, the last exponent
    // before the powers repeat, so no point occurs twice. The exponent is reduced modulo 255, the
    // length of the cycle.
    for (uint32_t r = 0; r + 1 < n; ++r)
        for (uint32_t c = 0; c < k; ++c)
            vandermonde[static_cast<size_t>(r + 1) * k + c] = fec_field::Exp((r * c) % 255);

    std::vector<uint8_t> top(vandermonde.begin(), vandermonde.begin() + static_cast<ptrdiff_t>(k) * k);
    if (!fec_field::Invert(top.data(), k)) return nullptr;
    code->matrix.assign(static_cast<size_t>(n) * k, 0);
    for (uint32_t i = 0; i < k; ++i)
        code->matrix[static_cast<size_t>(i) * k + i] = 1;
    // Each parity row is its Vandermonde row times the inverse of the top. For n = 3, k = 2 the
    // Vandermonde rows are (1, 0), (1, 1), (1, 2) and the inverse of the top is (1, 0), (1, 1).
    // The parity row becomes 1 x (1, 0) ^ 2 x (1, 1) = (3, 2).
    for (uint32_t r = k; r < n; ++r) {
        uint8_t* out = code->matrix.data() + static_cast<size_t>(r) * k;
        const uint8_t* in = vandermonde.data() + static_cast<size_t>(r) * k;
        for (uint32_t l = 0; l < k; ++l)
            fec_field::AddMul(out, top.data() + static_cast<size_t>(l) * k, in[l], k);
    }
    return code;
}

// out = XOR over j of row[j] x blocks[j], each block `lengths[j]` (or `common`) bytes long and
// read as if zero-extended to out_length: the kernel over what every block has, the rest by
// the plain form.
void DotRow(const uint8_t* row, uint32_t k, const uint8_t* const* blocks, const uint32_t* lengths,
            uint32_t common, uint8_t* out, uint32_t out_length) {
    const auto length_of = [&](uint32_t j) {
        return std::min(lengths != nullptr ? lengths[j] : common, out_length);
    };
    uint32_t shortest = out_length;
    for (uint32_t j = 0; j < k; ++j)
        shortest = std::min(shortest, length_of(j));
    // The kernel overwrites its output, so only the part beyond the shortest block needs clearing
    // below. With lengths 100 and 60 and out_length 100, it covers bytes 0 to 59, and bytes 60 to
    // 99 come from the first block alone.
    ActiveFecKernels().dot(row, k, blocks, out, shortest);
    if (shortest == out_length) return;
    std::memset(out + shortest, 0, out_length - shortest);
    for (uint32_t j = 0; j < k; ++j)
        if (length_of(j) > shortest)
            fec_field::AddMul(out + shortest, blocks[j] + shortest, row[j], length_of(j) - shortest);
}

}  // namespace

// Null for sizes the field cannot serve or when building fails. The cache owns the code and drops
// no entry, so callers share the pointer and must not delete it.
const FecCode* NewFecCode(uint32_t n, uint32_t k) {
    if (n > 256 || k > 256 || n < k) return nullptr;
    static std::mutex lock;
    static std::map<uint32_t, std::unique_ptr<FecCode>> cache;
    Tables();  // the tables are built before any code, under their own guard
    std::lock_guard<std::mutex> hold(lock);
    // n needs at most 9 bits, so it cannot run into k at bit 16 and each pair has its own key. A
    // failed build leaves the slot null, and the next call tries again.
    auto& slot = cache[n | k << 16];
    if (!slot) slot = BuildCode(n, k);
    return slot.get();
}

// Returns 0, or 1 for a null argument or block. Given lengths replace common_length; every parity
// block is as long as the longest source block, and shorter ones count as padded with zeros. Each
// out[i] needs room for that length.
int FecEncode(const FecCode* code, const uint8_t* const* blocks, const uint32_t* lengths, uint32_t common_length,
              uint8_t* const* out) {
    if (code == nullptr || blocks == nullptr || out == nullptr) return 1;
    uint32_t longest = common_length;
    if (lengths != nullptr) {
        longest = 0;
        for (uint32_t j = 0; j < code->k; ++j)
            longest = std::max(longest, lengths[j]);
    }
    for (uint32_t j = 0; j < code->k; ++j)
        if (blocks[j] == nullptr) return 1;
    for (uint32_t i = 0; i < code->n - code->k; ++i) {
        // Checked as the loop goes, so the parity blocks before a null entry have already been
        // written when this returns 1.
        if (out[i] == nullptr) return 1;
        DotRow(code->Row(code->k + i), code->k, blocks, lengths, common_length, out[i], longest);
    }
    return 0;
}

// received[j] is the code row of the block later passed as blocks[j]: below k a source block, from
// k on parity. With k = 2, {2, 1} means the first parity block, then source block 1. An index of n
// or more fails, and so does a repeated one, because two equal rows cannot be inverted. After
// false the decoder must not be used for Rebuild.
bool FecDecoder::Prepare(const FecCode* code, const uint32_t* received) {
    if (code == nullptr || received == nullptr) return false;
    k_ = code->k;
    inverse_.assign(static_cast<size_t>(k_) * k_, 0);
    for (uint32_t j = 0; j < k_; ++j) {
        uint8_t* row = inverse_.data() + static_cast<size_t>(j) * k_;
        if (received[j] < k_)
            row[received[j]] = 1;
        else if (received[j] < code->n)
            std::memcpy(row, code->Row(received[j]), k_);
        else
            return false;
    }
    return fec_field::Invert(inverse_.data(), k_);
}

// Row i of the inverse gives source block i as a combination of the received blocks. Blocks and
// lengths must be in the order given to Prepare, and each missing index must be below k, as it is
// not checked here. Lengths must be given: without them every block would count as empty, since
// the common length is 0.
void FecDecoder::Rebuild(const uint8_t* const* blocks, const uint32_t* lengths, const uint32_t* missing,
                         uint32_t count, uint8_t* const* out, uint32_t out_length) const {
    for (uint32_t q = 0; q < count; ++q)
        DotRow(inverse_.data() + static_cast<size_t>(missing[q]) * k_, k_, blocks, lengths, 0, out[q],
               out_length);
}

int FecDecodeBlocks(const FecCode* code, const uint8_t* const* blocks, const uint32_t* lengths,
                    const uint32_t* received, const uint32_t* missing, uint32_t missing_count, uint8_t* const* out,
                    uint32_t out_length) {
    FecDecoder decoder;
    if (!decoder.Prepare(code, received)) return 1;
    // Rebuild uses these as row numbers of a k x k matrix, so they are all checked before any
    // output is written.
    for (uint32_t q = 0; q < missing_count; ++q)
        if (missing[q] >= code->k) return 1;
    decoder.Rebuild(blocks, lengths, missing, missing_count, out, out_length);
    return 0;
}

}  // namespace Corvane
