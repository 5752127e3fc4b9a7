// Reads syntax elements with the codec's bit reader as a peer script asks. Each input line
// is the hex of an RBSP, then the elements: u:n (1..32), ue, se, te:range, k:order. Each
// output line holds the values read, then the bits consumed.
//
// With --write, writes elements with the codec's bit writer instead: each input line holds
// u:n:value, ue:value (WriteUe), uel:value (WriteUeLong), se:value, te:range:value; each
// output line is the hex of the bits written, the stop bit and alignment zeros.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_enc_bitstream.h"

namespace {

int write_lines() {
    std::string line;
    std::vector<uint8_t> buffer(1 << 16);
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        ns_avc::krvCEncBitstream writer;
        writer.Init(buffer.data(), static_cast<int32_t>(buffer.size()));
        std::string op;
        while (in >> op) {
            std::vector<std::string> parts;
            for (size_t at = 0, next; at <= op.size(); at = next + 1) {
                next = op.find(':', at);
                if (next == std::string::npos) next = op.size();
                parts.push_back(op.substr(at, next - at));
            }
            const auto num = [&](size_t i) { return std::stoll(parts[i]); };
            if (parts[0] == "u") {
                writer.PutBits(static_cast<int>(num(1)), static_cast<uint32_t>(num(2)));
            } else if (parts[0] == "ue") {
                writer.WriteUe(static_cast<uint32_t>(num(1)));
            } else if (parts[0] == "uel") {
                writer.WriteUeLong(static_cast<uint32_t>(num(1)));
            } else if (parts[0] == "se") {
                writer.WriteSe(static_cast<int32_t>(num(1)));
            } else if (parts[0] == "te") {
                writer.WriteTe(static_cast<int>(num(1)), static_cast<uint32_t>(num(2)));
            } else {
                std::fprintf(stderr, "unknown element %s\n", op.c_str());
                return 2;
            }
        }
        writer.AlignWithStopBit();
        const uint32_t bytes = writer.GetBitPos() / 8;
        writer.FlushBits();
        for (uint32_t i = 0; i < bytes; ++i)
            std::printf("%02x", buffer[i]);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--write") return write_lines();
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
