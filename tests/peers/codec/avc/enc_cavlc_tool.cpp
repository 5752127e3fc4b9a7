// Writes one residual block per input line with the CAVLC macroblock-syntax writer, as the
// peer asks. Input: nC (17 for chroma DC), maxNumCoeff, total_zeros, TotalCoeff, the levels
// (highest frequency first) and the run below each level. Output: the bits as 0/1.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_mb_syntax.h"

int main() {
    std::vector<uint8_t> buffer(4096);
    ns_avc::krvCEncBitstream bits;
    auto syntax = ns_avc::krvCreateCavlcMbSyntax(0, 0);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        int nc = 0, max_coeff = 0, total_zeros = 0, count = 0;
        in >> nc >> max_coeff >> total_zeros >> count;
        std::vector<int16_t> levels(16, 2);
        std::vector<uint8_t> runs(16, 0);
        for (int i = 0; i < count; ++i) {
            int v = 0;
            in >> v;
            levels[i] = static_cast<int16_t>(v);
        }
        for (int i = 0; i < count; ++i) {
            int v = 0;
            in >> v;
            runs[i] = static_cast<uint8_t>(v);
        }
        bits.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        syntax->SetBitWriter(&bits);
        syntax->WriteResidualBlockCavlc(static_cast<uint8_t>(count), nc, max_coeff, total_zeros,
                                        levels.data(), runs.data());
        const uint32_t n = bits.GetBitPos();
        bits.FlushBits();
        std::string text;
        for (uint32_t i = 0; i < n; ++i)
            text += (buffer[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
        std::cout << (text.empty() ? "-" : text) << '\n';
    }
    return 0;
}
