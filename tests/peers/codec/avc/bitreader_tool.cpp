// Reads syntax elements with the codec's bit reader as a peer script asks. Each input line
// is the hex of an RBSP, then the elements: u:n (1..32), ue, se, te:range, k:order. Each
// output line holds the values read, then the bits consumed.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_bitstream.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string hex;
        in >> hex;
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        ns_avc::krvCDecBitstream reader;
        reader.Init(bytes.data(), static_cast<int32_t>(bytes.size()));
        std::string op;
        std::ostringstream out;
        while (in >> op) {
            const auto colon = op.find(':');
            const std::string kind = op.substr(0, colon);
            const int arg = colon == std::string::npos ? 0 : std::stoi(op.substr(colon + 1));
            if (kind == "u") {
                uint64_t v;
                if (arg == 32) {
                    v = reader.Read32();
                } else if (arg > 16) {
                    v = static_cast<uint64_t>(reader.ReadBits(arg - 16)) << 16;
                    v |= reader.ReadBits(16);
                } else {
                    v = reader.ReadBits(arg);
                }
                out << v << ' ';
            } else if (kind == "ue") {
                out << reader.ReadUeLong() << ' ';
            } else if (kind == "se") {
                out << reader.ReadSeLong() << ' ';
            } else if (kind == "te") {
                out << reader.ReadTe(arg) << ' ';
            } else if (kind == "k") {
                int used = 0;
                out << reader.ReadExpGolombK(arg, &used) << ' ' << used << ' ';
            } else {
                std::fprintf(stderr, "unknown element %s\n", op.c_str());
                return 2;
            }
        }
        std::cout << out.str() << reader.BitsConsumed() << '\n';
    }
    return 0;
}
