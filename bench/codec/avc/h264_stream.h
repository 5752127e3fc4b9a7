// Streams for the codec's benchmarks: libx264 ones made by ffmpeg, or any a command writes, and
// their NAL units.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace krv_bench {

// What a shell command writes on stdout; empty when it fails. It reads nothing: its standard
// input is /dev/null, never the benchmark's.
inline std::vector<uint8_t> command_output(const std::string& command) {
    std::vector<uint8_t> out;
    FILE* pipe = ::popen(("exec </dev/null; " + command).c_str(), "r");
    if (pipe == nullptr) return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    if (::pclose(pipe) != 0) out.clear();
    return out;
}

// `frames` frames of ffmpeg's test pattern at width x height, Annex B; empty when ffmpeg or
// libx264 is missing.
inline std::vector<uint8_t> make_x264_stream(int width, int height, int frames, const std::string& x264_params) {
    return command_output("ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                          std::to_string(height) + ":rate=25 -frames:v " + std::to_string(frames) +
                          " -c:v libx264 -pix_fmt yuv420p -x264-params " + x264_params + " -f h264 - 2>/dev/null");
}

// The NAL units of an Annex B stream, each without its start code (bytes as carried, with
// their emulation-prevention bytes).
inline std::vector<std::vector<uint8_t>> nal_units(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> units;
    size_t begin = 0;
    bool open = false;
    size_t i = 0;
    while (i + 2 < stream.size()) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if (open) {
                size_t end = i;
                while (end > begin && stream[end - 1] == 0)
                    --end;
                units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(begin),
                                   stream.begin() + static_cast<ptrdiff_t>(end));
            }
            i += 3;
            begin = i;
            open = true;
            continue;
        }
        ++i;
    }
    if (open) units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(begin), stream.end());
    return units;
}

}  // namespace krv_bench
