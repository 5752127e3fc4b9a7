// The erasure code of the share stream's FEC: a systematic Reed-Solomon code over GF(2^8)
// built on a Vandermonde matrix, as the share sender uses it. Any k of the n = k + m blocks
// of a group give back the k source blocks.
//
// The field (polynomial x^8 + x^4 + x^3 + x^2 + 1) and its tables are process-wide and built
// once; codes are built once per (n, k) and kept for the life of the process. Both are safe to
// use from any thread. Single products go through the full 256 x 256 multiplication table;
// the block products of encoding and rebuilding go through FecKernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Corvane {

// The field's tables, for the code and its tests.
namespace fec_field {
inline constexpr char kPolynomial[] = "101110001";  // coefficients of x^0 .. x^8

uint8_t Exp(uint32_t e);  // alpha^e, e below 510
uint8_t Log(uint8_t a);   // 255 for 0
uint8_t Inverse(uint8_t a);  // 0 for 0
uint8_t Mul(uint8_t a, uint8_t b);
// dst[i] ^= c x src[i] for i below n.
void AddMul(uint8_t* dst, const uint8_t* src, uint8_t c, size_t n);
// Inverts the n x n matrix in place by Gauss-Jordan elimination with pivot search; false
// (contents undefined) when it is singular.
bool Invert(uint8_t* matrix, uint32_t n);
}  // namespace fec_field

// The block product behind encoding and rebuilding, in a plain form and SIMD forms that give
// the plain form's bytes for every input. The SIMD forms multiply by split tables: c x b is
// c x (low nibble of b) XOR c x (high nibble of b) << 4, two 16-entry lookups that a byte
// shuffle does for a whole register at once. The set is chosen once from the processor's
// feature word (ns_util::krv_cpu bits); tests ask for any level's set by its flags.
struct FecKernels {
    // dst[i] = XOR over j below k of coefficients[j] x src[j][i], for i below n.
    void (*dot)(const uint8_t* coefficients, uint32_t k, const uint8_t* const* src, uint8_t* dst, size_t n);
};
FecKernels SelectFecKernels(uint32_t cpuFlags);  // 0 gives the plain set
const FecKernels& ActiveFecKernels();

// An (n, k) code: the n x k encoding matrix whose top k rows are the identity.
struct FecCode {
    uint32_t n = 0;
    uint32_t k = 0;
    std::vector<uint8_t> matrix;  // n rows of k

    const uint8_t* Row(uint32_t index) const { return matrix.data() + static_cast<size_t>(index) * k; }
};

// The cached code for (n, k), made on first use; null when n or k is above 256 or n is
// below k (or memory runs out).
const FecCode* NewFecCode(uint32_t n, uint32_t k);

// The n - k FEC blocks of k source blocks. With `lengths`, each source block has its own
// length and is read as if zero-extended to the longest, which is the length of every output
// block; without, every block is `common_length` long. 0, or 1 for a null code or block.
int FecEncode(const FecCode* code, const uint8_t* const* blocks, const uint32_t* lengths, uint32_t common_length,
              uint8_t* const* out);

// Rebuilds lost source blocks of one group: the decode matrix of the k received block
// indexes, inverted once, then any number of block sets run through it (the data blocks and
// the length blocks of a group share one matrix).
class FecDecoder {
public:
    // False for a null code, an index of n or more, or a singular matrix.
    bool Prepare(const FecCode* code, const uint32_t* received);
    // out[q] = the source block `missing[q]` (below k), each `out_length` bytes long; received
    // block j is `lengths[j]` bytes (at most `out_length`), read as if zero-extended.
    void Rebuild(const uint8_t* const* blocks, const uint32_t* lengths, const uint32_t* missing, uint32_t count,
                 uint8_t* const* out, uint32_t out_length) const;

private:
    uint32_t k_ = 0;
    std::vector<uint8_t> inverse_;  // k x k
};

// Prepare and Rebuild in one call: 0, or 1 when the matrix cannot be built or inverted.
int FecDecodeBlocks(const FecCode* code, const uint8_t* const* blocks, const uint32_t* lengths,
                    const uint32_t* received, const uint32_t* missing, uint32_t missing_count, uint8_t* const* out,
                    uint32_t out_length);

}  // namespace Corvane
