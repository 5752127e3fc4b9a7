// The peer check's window on the FEC code. Blocks are hex, one per line on standard input.
//   fec_tool encode K M                 K source blocks (of any lengths, read as if zero-extended
//                                       to the longest) -> the M FEC blocks
//   fec_tool decode K M R1,..,RK L1,..  K received blocks with their indexes -> the source
//                                       blocks L1, ... (as long as the longest received block)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "asproxy/fec_code.h"

namespace {

std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

void put_hex(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        std::printf("%02x", p[i]);
    std::printf("\n");
}

std::vector<uint32_t> numbers(const char* list) {
    std::vector<uint32_t> out;
    std::stringstream s(list);
    std::string item;
    while (std::getline(s, item, ','))
        out.push_back(static_cast<uint32_t>(std::stoul(item)));
    return out;
}

std::vector<std::vector<uint8_t>> read_blocks(uint32_t count) {
    std::vector<std::vector<uint8_t>> blocks;
    std::string line;
    while (blocks.size() < count && std::getline(std::cin, line))
        blocks.push_back(unhex(line));
    return blocks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: fec_tool encode K M | decode K M R1,..,RK L1,..\n");
        return 2;
    }
    const std::string command = argv[1];
    const auto k = static_cast<uint32_t>(std::atoi(argv[2]));
    const auto m = static_cast<uint32_t>(std::atoi(argv[3]));
    const Corvane::FecCode* code = Corvane::NewFecCode(k + m, k);
    if (code == nullptr) return 1;
    const auto blocks = read_blocks(k);
    if (blocks.size() != k) return 1;
    std::vector<const uint8_t*> in;
    std::vector<uint32_t> lengths;
    size_t longest = 0;
    for (const auto& b : blocks) {
        in.push_back(b.data());
        lengths.push_back(static_cast<uint32_t>(b.size()));
        longest = std::max(longest, b.size());
    }
    if (command == "encode") {
        std::vector<std::vector<uint8_t>> out(m, std::vector<uint8_t>(longest));
        std::vector<uint8_t*> outs;
        for (auto& o : out)
            outs.push_back(o.data());
        if (Corvane::FecEncode(code, in.data(), lengths.data(), 0, outs.data()) != 0) return 1;
        for (const auto& o : out)
            put_hex(o.data(), o.size());
        return 0;
    }
    if (command == "decode" && argc == 6) {
        const auto received = numbers(argv[4]);
        const auto missing = numbers(argv[5]);
        if (received.size() != k) return 1;
        std::vector<std::vector<uint8_t>> out(missing.size(), std::vector<uint8_t>(longest));
        std::vector<uint8_t*> outs;
        for (auto& o : out)
            outs.push_back(o.data());
        if (Corvane::FecDecodeBlocks(code, in.data(), lengths.data(), received.data(), missing.data(),
                                     static_cast<uint32_t>(missing.size()), outs.data(),
                                     static_cast<uint32_t>(longest)) != 0)
            return 1;
        for (const auto& o : out)
            put_hex(o.data(), o.size());
        return 0;
    }
    return 2;
}
