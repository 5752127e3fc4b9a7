// Test media made at test time by ffmpeg (libx264 clips of its test pattern), ffmpeg's own
// per-frame MD5s of them as the reference, and the MD5 (OpenSSL) of the visible planes of an
// I420 picture laid out in a padded buffer.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace miravon::test {

// Runs a shell command built from the test's own arguments; false when it cannot run or
// fails. What it printed goes to `output`.
inline bool run_command(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    const bool ok = ::pclose(pipe) == 0;
    if (output != nullptr) *output = std::move(text);
    return ok;
}

inline bool have_ffmpeg_x264() {
    static const bool have = [] {
        std::string encoders;
        return run_command("ffmpeg -hide_banner -encoders", &encoders) && encoders.find("libx264") != std::string::npos;
    }();
    return have;
}

// The MD5 of each frame as `ffmpeg -f framemd5 -pix_fmt yuv420p` prints them for `input`.
inline std::vector<std::string> ffmpeg_frame_md5s(const std::string& input) {
    std::string text;
    if (!run_command("ffmpeg -v error -i '" + input + "' -f framemd5 -pix_fmt yuv420p -", &text)) return {};
    std::vector<std::string> md5s;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const size_t comma = line.rfind(',');
        const size_t first = line.find_first_not_of(' ', comma + 1);
        md5s.push_back(line.substr(first));
    }
    return md5s;
}

// The access units of an Annex-B stream written with access unit delimiters: each runs from
// one delimiter's start code to the next.
inline std::vector<std::vector<uint8_t>> split_access_units(const std::string& stream) {
    static const std::string kDelimiter("\0\0\0\1\x09", 5);
    std::vector<size_t> starts;
    for (size_t at = stream.find(kDelimiter); at != std::string::npos; at = stream.find(kDelimiter, at + 1))
        starts.push_back(at);
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(starts[i]),
                           stream.begin() + static_cast<ptrdiff_t>(end));
    }
    return units;
}

// An H.264 clip (libx264, Annex B, no B-frames, so every access unit gives its picture at
// once) of `frames` frames of ffmpeg's test pattern, one access unit per element, with
// ffmpeg's MD5 of each decoded frame in `md5s`. Empty when ffmpeg fails.
inline std::vector<std::vector<uint8_t>> make_h264_clip(const temp_dir& dir, int width, int height, int frames,
                                                        std::vector<std::string>* md5s) {
    const std::string path = dir / ("clip-" + std::to_string(width) + "x" + std::to_string(height) + ".h264");
    const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                                " -c:v libx264 -pix_fmt yuv420p -x264-params aud=1:bframes=0 -f h264 '" + path + "'";
    if (!run_command(command)) return {};
    *md5s = ffmpeg_frame_md5s(path);
    return split_access_units(read_file(path));
}

inline std::string md5_hex(const uint8_t* bytes, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_Digest(bytes, length, digest, &digest_length, EVP_md5(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digest_length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// The MD5 of the visible width x height picture of an I420 buffer of stride x rows (Y, then
// U and V at half the stride and half the rows), packed as ffmpeg's raw frames are.
inline std::string visible_i420_md5(const uint8_t* buffer, uint32_t stride, uint32_t rows, uint32_t width,
                                    uint32_t height) {
    std::vector<uint8_t> packed;
    const auto take = [&](size_t offset, uint32_t plane_stride, uint32_t w, uint32_t h) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = buffer + offset + static_cast<size_t>(y) * plane_stride;
            packed.insert(packed.end(), row, row + w);
        }
    };
    const size_t u = static_cast<size_t>(stride) * rows;
    const size_t v = u + static_cast<size_t>(stride / 2) * (rows / 2);
    take(0, stride, width, height);
    take(u, stride / 2, (width + 1) / 2, (height + 1) / 2);
    take(v, stride / 2, (width + 1) / 2, (height + 1) / 2);
    return md5_hex(packed.data(), packed.size());
}

}  // namespace miravon::test
