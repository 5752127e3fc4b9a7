// An H.264 stream for decoder benchmarks: `frames` pictures of ffmpeg's test pattern at
// width x height, written by libx264 (veryfast, no B slices) with access unit delimiters,
// split into its access units (Annex-B, delimiter first), and libavcodec decoding them on one
// thread, the peer that decoders are measured beside.
#pragma once

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

inline std::vector<std::vector<uint8_t>> bench_h264_access_units(int width, int height, int frames) {
    std::vector<std::vector<uint8_t>> out;
    const std::string command = "ffmpeg -v error -nostdin -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                                std::to_string(height) + ":rate=30 -frames:v " + std::to_string(frames) +
                                " -c:v libx264 -preset veryfast -x264-params aud=1:bframes=0 -f h264 - 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        bytes.append(chunk, n);
    ::pclose(pipe);
    const std::string aud("\0\0\0\1\x09", 5);
    for (size_t at = bytes.find(aud); at != std::string::npos;) {
        const size_t next = bytes.find(aud, at + 5);
        const size_t end = next == std::string::npos ? bytes.size() : next;
        out.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.begin() + static_cast<ptrdiff_t>(end));
        at = next;
    }
    return out;
}

// The CPU time this process has used, all its threads together: the measure of work that
// spans threads and waits between them.
inline double bench_process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every iteration decodes all units, one picture per unit, as a low-delay single-threaded
// libavcodec decoder. With `processCpuTime` each iteration's time is the process CPU time it
// used, for a case registered with UseManualTime() beside work measured the same way.
inline void bench_decode_with_libavcodec(benchmark::State& state, const std::vector<std::vector<uint8_t>>& units,
                                         bool processCpuTime = false) {
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context, context->codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<std::vector<uint8_t>> padded;
    for (const auto& au : units) {
        padded.push_back(au);
        padded.back().resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    }
    for (auto _ : state) {
        const double start = processCpuTime ? bench_process_cpu_seconds() : 0;
        for (size_t i = 0; i < padded.size(); ++i) {
            packet->data = padded[i].data();
            packet->size = static_cast<int>(units[i].size());
            avcodec_send_packet(context, packet);
            if (avcodec_receive_frame(context, frame) != 0) return state.SkipWithError("a picture did not decode");
            av_frame_unref(frame);
        }
        if (processCpuTime) state.SetIterationTime(bench_process_cpu_seconds() - start);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(units.size()));
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
}
