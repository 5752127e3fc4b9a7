// Test media made at test time by ffmpeg (libx264 clips, JPEG pictures), ffmpeg's own
// per-frame MD5s of them as the reference, and the MD5 of the visible planes of a picture in
// the video sink's I420 layout, computed with OpenSSL.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace miravon::test {

// Runs a shell command (our own arguments only) with no standard input (ffmpeg would read its
// caller's) and returns what it printed; false when it cannot run or fails.
inline bool run_command(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = ::popen(("exec </dev/null; " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    const bool ok = ::pclose(pipe) == 0;
    if (output) *output = std::move(text);
    return ok;
}

inline bool have_ffmpeg_x264() {
    static const bool have = [] {
        std::string encoders;
        return run_command("ffmpeg -hide_banner -encoders", &encoders) && encoders.find("libx264") != std::string::npos;
    }();
    return have;
}

// The MD5 per frame, as `ffmpeg -f framemd5` prints them for `input` in `pixel_format`.
inline std::vector<std::string> ffmpeg_frame_md5s(const std::string& input, const std::string& pixel_format) {
    std::string text;
    if (!run_command("ffmpeg -v error -i '" + input + "' -f framemd5 -pix_fmt " + pixel_format + " -", &text))
        return {};
    std::vector<std::string> md5s;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        md5s.push_back(line.substr(line.rfind(',') + 1));
        md5s.back().erase(0, md5s.back().find_first_not_of(' '));
    }
    return md5s;
}

// The access units of an Annex-B stream written with access unit delimiters: each runs
// from one delimiter's start code to the next.
inline std::vector<std::vector<uint8_t>> access_units(const std::string& stream) {
    std::vector<size_t> starts;
    for (size_t at = stream.find(std::string("\0\0\0\1\x09", 5)); at != std::string::npos;
         at = stream.find(std::string("\0\0\0\1\x09", 5), at + 5))
        starts.push_back(at);
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(starts[i]),
                           stream.begin() + static_cast<ptrdiff_t>(end));
    }
    return units;
}

// An Annex-B H.264 file of `frames` frames of the lavfi graph `source` (ffmpeg's test
// pattern with filters, say), written by libx264 with access unit delimiters.
inline bool make_h264_file(const std::string& path, const std::string& source, int frames,
                           const std::string& x264_params) {
    return run_command("ffmpeg -v error -y -f lavfi -i '" + source + "' -frames:v " + std::to_string(frames) +
                       " -c:v libx264 -pix_fmt yuv420p -x264-params aud=1:" + x264_params + " -f h264 '" + path + "'");
}

// An H.264 clip of `frames` frames of ffmpeg's test pattern, one access unit per element.
inline std::vector<std::vector<uint8_t>> make_h264_clip(const temp_dir& dir, const std::string& name, int width,
                                                        int height, int frames, const std::string& x264_params,
                                                        std::vector<std::string>* md5s) {
    const std::string path = dir / name;
    const std::string source =
        "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=25";
    if (!make_h264_file(path, source, frames, x264_params)) return {};
    *md5s = ffmpeg_frame_md5s(path, "yuv420p");
    return access_units(read_file(path));
}

#ifdef MIRAVON_BINARY_DIR
// The libx264 streams that the h264_corpus fixture makes once per build (the list is in
// tests/codec/avc/h264_corpus.cpp): the path of stream `name`, or "" with the reason in
// *why; *not_installed tells whether ffmpeg with libx264 was missing.
inline std::string h264_corpus_stream(const std::string& name, std::string* why, bool* not_installed = nullptr) {
    const std::string dir = std::string(MIRAVON_BINARY_DIR) + "/h264_corpus";
    const std::string skipped = read_file(dir + "/SKIPPED");
    if (not_installed) *not_installed = !skipped.empty();
    if (!skipped.empty()) {
        *why = skipped;
        return "";
    }
    const std::string path = dir + "/" + name + ".264";
    if (read_file(path).empty()) {
        *why = "the corpus has no stream " + name + " (the h264_corpus fixture did not run)";
        return "";
    }
    return path;
}

// In a test: sets `path` to corpus stream `name`, or ends the test as skipped (failed where CI
// is set when ffmpeg with libx264 is what is missing).
#define MIRAVON_REQUIRE_H264_CORPUS(path, name)                                        \
    do {                                                                               \
        std::string why_;                                                              \
        bool not_installed_ = false;                                                   \
        path = ::miravon::test::h264_corpus_stream(name, &why_, &not_installed_);     \
        if (path.empty() && not_installed_) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264"); \
        if (path.empty()) GTEST_SKIP() << why_;                                        \
    } while (0)
#endif

// A JPEG of ffmpeg's test pattern (or of `source`, a lavfi source) in `pixel_format`.
inline std::vector<uint8_t> make_jpeg(const temp_dir& dir, const std::string& name, const std::string& source,
                                      const std::string& pixel_format, std::vector<std::string>* md5s,
                                      const std::string& reference_format) {
    const std::string path = dir / name;
    if (!run_command("ffmpeg -v error -y -f lavfi -i " + source + " -frames:v 1 -pix_fmt " + pixel_format + " '" +
                     path + "'"))
        return {};
    if (md5s) *md5s = ffmpeg_frame_md5s(path, reference_format);
    const std::string bytes = read_file(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline std::string md5_hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

// The visible planes of a picture of width x height in a buffer of stride x rows, packed as
// ffmpeg's raw frames are: Y, then U and V of (width + 1) / 2 x (height + 1) / 2.
inline std::vector<uint8_t> visible_planes(const uint8_t* buffer, uint32_t stride, uint32_t rows, uint32_t width,
                                           uint32_t height) {
    std::vector<uint8_t> out;
    const auto take = [&](size_t offset, uint32_t plane_stride, uint32_t w, uint32_t h) {
        for (uint32_t y = 0; y < h; ++y) {
            const uint8_t* row = buffer + offset + static_cast<size_t>(y) * plane_stride;
            out.insert(out.end(), row, row + w);
        }
    };
    const size_t u = static_cast<size_t>(stride) * rows;
    const size_t v = u + static_cast<size_t>(stride / 2) * (rows / 2);
    take(0, stride, width, height);
    take(u, stride / 2, (width + 1) / 2, (height + 1) / 2);
    take(v, stride / 2, (width + 1) / 2, (height + 1) / 2);
    return out;
}
inline std::vector<uint8_t> visible_planes(const std::vector<uint8_t>& buffer, uint32_t stride, uint32_t rows,
                                           uint32_t width, uint32_t height) {
    return visible_planes(buffer.data(), stride, rows, width, height);
}

}  // namespace miravon::test
