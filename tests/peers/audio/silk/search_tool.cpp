// Runs the product's SILK redundancy search on packets given one a line as
// "<level> <hex bytes>" ('-' for none) and answers "<count> <hex copy>" for each.
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_codec.h"

namespace {

bool from_hex(const std::string& text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return false;
        bytes->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        int32_t level = 0;
        std::string hex;
        std::vector<uint8_t> packet;
        if (!(fields >> level >> hex) || !from_hex(hex, &packet)) {
            std::cout << "bad-line\n";
            continue;
        }
        // Each packet in a heap block of its own size, so that a read past it is caught.
        const std::vector<uint8_t> exact(packet.begin(), packet.end());
        std::vector<uint8_t> out(kSilkMaxPayloadBytes);
        int16_t count = -1;
        silk_search_for_lbrr(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()),
                             level, out.data(), &count);
        std::cout << count << ' ';
        if (count <= 0) std::cout << '-';
        for (int i = 0; i < count; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", out[i]);
            std::cout << pair;
        }
        std::cout << '\n';
    }
    return 0;
}
