// The byte-stream side of the codec:
// - removing emulation-prevention bytes from the slice units of a 1080p libx264 stream,
//   beside memcpy of the same bytes (the least any conversion costs: each byte read and
//   written once); the goal is half memcpy's throughput;
// - parsing every parameter set and slice header of the same kind of stream through the NAL
//   manager, beside FFmpeg's H.264 parser (av_parser_parse2), which also finds every start
//   code and parses each SPS, PPS and the start of each slice header. Ours finds the units
//   with the same kind of scan and converts only what a header needs; goal: no slower.
#include <benchmark/benchmark.h>

#include <cstring>

#include "codec/avc/h264_stream.h"
#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_nal_manager.h"
#include "support/bench_goal.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

const bool ebsp_goal = bench_goal("ebsp_to_rbsp_1080p_slices", 0.5);
const bool header_goal = bench_goal("parse_headers_1080p", 1.0);
const bool pack_goal = bench_goal("pack_nal_units_1080p_i", 0.5);

struct slice_units {
    std::vector<std::vector<uint8_t>> units;
    size_t bytes = 0;
    size_t largest = 0;
};

const slice_units& slices_1080p() {
    static const slice_units s = [] {
        slice_units out;
        for (auto& unit : krv_bench::nal_units(krv_bench::make_x264_stream(1920, 1080, 30, "keyint=15"))) {
            const int type = unit.empty() ? 0 : unit[0] & 31;
            if (type != 1 && type != 5) continue;
            out.bytes += unit.size();
            out.largest = std::max(out.largest, unit.size());
            out.units.push_back(std::move(unit));
        }
        return out;
    }();
    return s;
}

void ebsp_to_rbsp_miravon(benchmark::State& state) {
    const auto& s = slices_1080p();
    if (s.units.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    std::vector<uint8_t> out(s.largest);
    for (auto _ : state) {
        for (const auto& unit : s.units) {
            int32_t length = 0;
            ns_avc::krvEbspToRbsp(out.data(), unit.data(), &length, static_cast<int32_t>(unit.size()), 2);
            benchmark::DoNotOptimize(length);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void ebsp_to_rbsp_memcpy(benchmark::State& state) {
    const auto& s = slices_1080p();
    if (s.units.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    std::vector<uint8_t> out(s.largest);
    for (auto _ : state) {
        for (const auto& unit : s.units) {
            std::memcpy(out.data(), unit.data(), unit.size());
            benchmark::DoNotOptimize(out.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

BENCHMARK(ebsp_to_rbsp_miravon)->Name("ebsp_to_rbsp_1080p_slices/miravon");
BENCHMARK(ebsp_to_rbsp_memcpy)->Name("ebsp_to_rbsp_1080p_slices/memcpy");

const std::vector<uint8_t>& stream_1080p() {
    static const std::vector<uint8_t> s = krv_bench::make_x264_stream(1920, 1080, 30, "bframes=0:keyint=15:slices=4");
    return s;
}

// The offset of the next start code's 0x01 at or after `at`, or the size.
size_t next_start(const uint8_t* data, size_t size, size_t at) {
    while (at + 2 < size) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(data + at + 2, 1, size - at - 2));
        if (one == nullptr) return size;
        const size_t i = static_cast<size_t>(one - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) return i;
        at = i - 1;
    }
    return size;
}

void parse_headers_miravon(benchmark::State& state) {
    const auto& s = stream_1080p();
    if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    constexpr size_t kHeaderBytes = 64;  // more than any slice header of the stream takes
    std::vector<uint8_t> rbsp(s.size());
    for (auto _ : state) {
        ns_avc::krvCNalManager manager;
        ns_avc::krvCNalHdrParser header;
        ns_avc::krvCDecBitstream reader;
        int slice_index = 0;
        size_t start = next_start(s.data(), s.size(), 0);
        while (start < s.size()) {
            const size_t end = next_start(s.data(), s.size(), start + 1);
            const size_t unit = start + 1;
            size_t length = (end < s.size() ? end - 2 : end) - unit;
            const int type = s[unit] & 31;
            if (type == 1 || type == 5) length = std::min(length, kHeaderBytes);
            int32_t out = 0;
            if (type == 1 || type == 5 || type == 7 || type == 8 || type == 9) {
                ns_avc::krvEbspToRbsp(rbsp.data(), s.data() + unit, &out, static_cast<int32_t>(length), 2);
                reader.Init(rbsp.data(), out);
                if (header.Process(&reader) == 0) {
                    if (type == 9) slice_index = 0;
                    const bool slice = type == 1 || type == 5;
                    if (manager.ParseNal(&reader, header, slice ? slice_index : 0) == 0 && slice) ++slice_index;
                }
            }
            start = end;
        }
        benchmark::DoNotOptimize(manager.SliceCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void parse_headers_ffmpeg(benchmark::State& state) {
    const auto& s = stream_1080p();
    if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    for (auto _ : state) {
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* context = avcodec_alloc_context3(codec);
        const uint8_t* data = s.data();
        int left = static_cast<int>(s.size());
        int frames = 0;
        while (left > 0) {
            uint8_t* out = nullptr;
            int out_size = 0;
            const int used = av_parser_parse2(parser, context, &out, &out_size, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            data += used;
            left -= used;
            frames += out_size > 0;
        }
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, context, &out, &out_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        benchmark::DoNotOptimize(frames);
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

BENCHMARK(parse_headers_miravon)->Name("parse_headers_1080p/miravon");
BENCHMARK(parse_headers_ffmpeg)->Name("parse_headers_1080p/ffmpeg");

// The RBSP of every slice of a 1080p I picture, one after the other, with their ends.
struct i_picture {
    std::vector<uint8_t> rbsp;
    std::vector<uint32_t> ends;
};

const i_picture& i_picture_1080p() {
    static const i_picture p = [] {
        i_picture out;
        for (const auto& unit : krv_bench::nal_units(krv_bench::make_x264_stream(1920, 1080, 1, "slices=4"))) {
            if (unit.empty() || (unit[0] & 31) != 5) continue;
            std::vector<uint8_t> rbsp(unit.size());
            int32_t length = 0;
            ns_avc::krvEbspToRbsp(rbsp.data(), unit.data(), &length, static_cast<int32_t>(unit.size()), 2);
            out.rbsp.insert(out.rbsp.end(), rbsp.begin(), rbsp.begin() + length);
            out.ends.push_back(static_cast<uint32_t>(out.rbsp.size() * 8));
        }
        return out;
    }();
    return p;
}

void pack_nal_units_miravon(benchmark::State& state) {
    const auto& p = i_picture_1080p();
    if (p.ends.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the picture");
    std::vector<uint8_t> out(p.rbsp.size() * 3 / 2 + 64);
    for (auto _ : state) {
        int32_t length = 0;
        ns_avc::krvPackNalUnits(p.ends.data(), static_cast<int32_t>(p.ends.size()), out.data(), p.rbsp.data(), &length);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.rbsp.size()));
}

void pack_nal_units_memcpy(benchmark::State& state) {
    const auto& p = i_picture_1080p();
    if (p.ends.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the picture");
    std::vector<uint8_t> out(p.rbsp.size() * 3 / 2 + 64);
    for (auto _ : state) {
        std::memcpy(out.data(), p.rbsp.data(), p.rbsp.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.rbsp.size()));
}

BENCHMARK(pack_nal_units_miravon)->Name("pack_nal_units_1080p_i/miravon");
BENCHMARK(pack_nal_units_memcpy)->Name("pack_nal_units_1080p_i/memcpy");

}  // namespace
