// Helpers of the audio tests that check against outside programs: running a command for its
// output, and reading back the RTP packets of a classic pcap that a peer script wrote.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace miravon::test {

// A file name of the test's own in the temporary folder: runs of the suite side by side on one
// machine must not write each other's captures. The files go when the test program ends, so
// that a suite run after run does not fill the folder.
inline std::string temp_file(const std::string& name) {
    struct removed_at_exit {
        std::vector<std::string> paths;
        ~removed_at_exit() {
            for (const auto& path : paths)
                std::remove(path.c_str());
        }
    };
    static removed_at_exit files;
    std::string path = ::testing::TempDir() + "miravon_" + std::to_string(::getpid()) + "_" + name;
    files.paths.push_back(path);
    return path;
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.append(chunk, n);
    if (pclose(pipe) != 0) out.clear();
    return out;
}

inline uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct captured {
    std::vector<uint8_t> rtp;
    uint32_t arrival;  // 8 kHz samples
};

// Reads a classic little-endian Ethernet pcap of IPv4/UDP packets.
inline std::vector<captured> read_pcap(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> d((std::istreambuf_iterator<char>(f)), {});
    std::vector<captured> out;
    if (d.size() < 24 || le32(d.data()) != 0xA1B2C3D4u) return out;
    constexpr size_t kHeaders = 14 + 20 + 8;
    for (size_t at = 24; at + 16 <= d.size();) {
        const uint32_t sec = le32(&d[at]);
        const uint32_t usec = le32(&d[at + 4]);
        const uint32_t length = le32(&d[at + 8]);
        at += 16;
        if (at + length > d.size()) break;
        if (length > kHeaders) {
            const uint64_t us = uint64_t(sec) * 1000000 + usec;
            out.push_back({std::vector<uint8_t>(d.begin() + long(at + kHeaders), d.begin() + long(at + length)),
                           static_cast<uint32_t>(us * 8000 / 1000000)});
        }
        at += length;
    }
    return out;
}

}  // namespace miravon::test
