// Decodes one residual block per input line with the CAVLC syntax object, as the peer
// writer asks. Input: the hex of the block's bits (with a stop bit), nC and maxNumCoeff
// (4 for chroma DC). Output: the coefficients in storage order, then "| last count bits",
// last as "-" for an empty block; a failing block prints its code.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_mb_syntax.h"

int main() {
    ns_avc::krvCDecBitstream reader;
    auto syntax = ns_avc::krvCAVLCDecMBSyntax::Create(0);
    syntax->bits = &reader;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string hex;
        int nc = 0, max_coeff = 0;
        in >> hex >> nc >> max_coeff;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        reader.Init(bytes.data(), static_cast<int32_t>(bytes.size()));
        int16_t coeffs[16] = {};
        ns_avc::krvCoeffBlock block{coeffs, 0, 0};
        const uint32_t rc = max_coeff == 4 ? syntax->ReadChromaDcCavlc(&block)
                                           : syntax->ReadResidualBlockCavlc(&block, nc, max_coeff);
        if (rc) {
            std::printf("error %08x\n", rc);
            continue;
        }
        std::ostringstream out;
        const int n = max_coeff == 4 ? 4 : 16;
        for (int i = 0; i < n; ++i)
            out << (i ? " " : "") << coeffs[i];
        out << " | ";
        if (block.count)
            out << int(block.last);
        else
            out << "-";
        out << " " << int(block.count) << " " << reader.BitsConsumed();
        std::puts(out.str().c_str());
    }
    return 0;
}
