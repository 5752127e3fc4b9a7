// The byte-stream side of the codec:
// - removing emulation-prevention bytes from the slice units of a 1080p libx264 stream,
//   beside memcpy of the same bytes (the least any conversion costs: each byte read and
//   written once); the goal is half memcpy's throughput;
// - parsing every parameter set and slice header of the same kind of stream through the NAL
//   manager, beside FFmpeg's H.264 parser (av_parser_parse2), which also finds every start
//   code and parses each SPS, PPS and the start of each slice header. Ours finds the units
//   with the same kind of scan and converts only what a header needs; goal: no slower.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/h264_stream.h"
#include "codec/avc/krv_dec_bitstream.h"
#include "codec/avc/krv_enc_bitstream.h"
#include "codec/avc/krv_nal_manager.h"
#include "support/bench_goal.h"
#include "tests/codec/avc/decoder_fakes.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Four pairs of benchmarks run byte-level codec routines over H.264 streams held in memory:
// unescaping, header parsing, packing and the splitting done by the decoder wrapper. The streams
// come from ffmpeg on first use, before the timed loops, and a benchmark that gets none is skipped
// with an error. Both sides of a pair process the same bytes and report throughput over the same
// size, so their rates compare directly. The replaced operator new at the end counts allocations
// while a flag is up, which the wrapper benchmark uses to report allocations per access unit.
const bool ebsp_goal = bench_goal("ebsp_to_rbsp_1080p_slices", 0.5);
const bool header_goal = bench_goal("parse_headers_1080p", 1.0);
const bool pack_goal = bench_goal("pack_nal_units_1080p_i", 0.5);
const bool split_goal = bench_goal("decode_frame_split_1080p", 1.0);

// Allocations made while `counting` is set.
std::atomic<bool> counting{false};
// Atomic because the replaced operator new serves the whole program, so other threads may add to
// it too.
std::atomic<int64_t> allocations{0};

// Slice units with their total size, for the throughput, and the largest size, for one output
// buffer that fits them all.
struct slice_units {
    std::vector<std::vector<uint8_t>> units;
    size_t bytes = 0;
    size_t largest = 0;
};

const slice_units& slices_1080p() {
    static const slice_units s = [] {
        slice_units out;
        for (auto& unit : krv_bench::nal_units(krv_bench::make_x264_stream(1920, 1080, 30, "keyint=15"))) {
            // The unit type is the low five bits of the first byte: 0x65 gives 5, an IDR slice,
            // and 0x67 gives 7, a parameter set, which is passed over. Type 1 is a non-IDR slice.
            // An empty unit counts as type 0 and is dropped as well.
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
    // Unescaping only removes bytes, so a buffer of the largest unit's size is enough. Each unit
    // overwrites the one before.
    std::vector<uint8_t> out(s.largest);
    for (auto _ : state) {
        for (const auto& unit : s.units) {
            int32_t length = 0;
            ns_avc::krvEbspToRbsp(out.data(), unit.data(), &length, static_cast<int32_t>(unit.size()), 2);
            benchmark::DoNotOptimize(length);
        }
        // Makes the compiler assume memory is read here, so that it cannot drop the writes to the
        // output.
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

// The delimiters (aud=1) matter to both users of this stream: header parsing restarts its slice
// index at each, and the split benchmark cuts access units at them. Four slices per picture make
// the slice index count beyond 0.
const std::vector<uint8_t>& stream_1080p() {
    static const std::vector<uint8_t> s = krv_bench::make_x264_stream(1920, 1080, 30, "aud=1:bframes=0:keyint=15:slices=4");
    return s;
}

// The offset of the next start code's 0x01 at or after `at`, or the size.
size_t next_start(const uint8_t* data, size_t size, size_t at) {
    while (at + 2 < size) {
        // Looks for the 0x01, which is rarer than zeros, and lets memchr skip the rest. The search
        // starts two bytes in because two zeros must precede it: for 00 00 01 with `at` 0 it finds
        // offset 2 and returns that. The loop condition keeps the remaining size above zero.
        const auto* one = static_cast<const uint8_t*>(std::memchr(data + at + 2, 1, size - at - 2));
        if (one == nullptr) return size;
        const size_t i = static_cast<size_t>(one - data);
        if (data[i - 1] == 0 && data[i - 2] == 0) return i;
        // The next search starts at at + 2, which is i + 1, the byte just after the rejected 0x01.
        at = i - 1;
    }
    return size;
}

void parse_headers_miravon(benchmark::State& state) {
    const auto& s = stream_1080p();
    if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    constexpr size_t kHeaderBytes = 64;  // more than any slice header of the stream takes
    // As large as the whole stream, so any single unit fits, and allocated outside the timed loop.
    std::vector<uint8_t> rbsp(s.size());
    for (auto _ : state) {
        // Built anew in each pass, so that no parameter set or slice is carried over from the last
        // one. The FFmpeg side likewise opens a new parser each time.
        ns_avc::krvCNalManager manager;
        ns_avc::krvCNalHdrParser header;
        ns_avc::krvCDecBitstream reader;
        int slice_index = 0;
        size_t start = next_start(s.data(), s.size(), 0);
        while (start < s.size()) {
            const size_t end = next_start(s.data(), s.size(), start + 1);
            const size_t unit = start + 1;
            // `end` is the offset of the next 0x01, so its two zeros are taken off. With 0x01 at
            // 100 and 140 the unit starts at 101 and is 37 bytes long. The extra leading zero of a
            // four-byte start code stays in the length, and the last unit runs to the end of the
            // stream.
            size_t length = (end < s.size() ? end - 2 : end) - unit;
            const int type = s[unit] & 31;
            // Only slices are cut short, as their payload is not parsed; parameter sets and
            // delimiters are converted whole.
            if (type == 1 || type == 5) length = std::min(length, kHeaderBytes);
            int32_t out = 0;
            // Slices, sequence and picture parameter sets (7 and 8) and delimiters (9) are parsed;
            // other types, such as SEI, are skipped without being converted.
            if (type == 1 || type == 5 || type == 7 || type == 8 || type == 9) {
                ns_avc::krvEbspToRbsp(rbsp.data(), s.data() + unit, &out, static_cast<int32_t>(length), 2);
                reader.Init(rbsp.data(), out);
                if (header.Process(&reader) == 0) {
                    // A delimiter opens a new picture, so its slices count from 0 again.
                    if (type == 9) slice_index = 0;
                    const bool slice = type == 1 || type == 5;
                    // The index moves on only after a slice was parsed without error, so a failed
                    // slice leaves its index to the next one.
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
            // Returns the number of bytes consumed, which may be less than offered, so the loop
            // advances by that until nothing is left. A nonzero output size marks a completed
            // frame.
            const int used = av_parser_parse2(parser, context, &out, &out_size, data, left, AV_NOPTS_VALUE,
                                              AV_NOPTS_VALUE, 0);
            data += used;
            left -= used;
            frames += out_size > 0;
        }
        uint8_t* out = nullptr;
        int out_size = 0;
        // The parser knows a frame is over only when the next begins, so empty input is needed at
        // the end to flush the last frame.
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
    // Running end positions in bits from the start of `rbsp`, not lengths: slices of 1000 and 500
    // bytes give 8000 and 12000.
    std::vector<uint32_t> ends;
};

const i_picture& i_picture_1080p() {
    static const i_picture p = [] {
        i_picture out;
        for (const auto& unit : krv_bench::nal_units(krv_bench::make_x264_stream(1920, 1080, 1, "slices=4"))) {
            if (unit.empty() || (unit[0] & 31) != 5) continue;
            // The unit is converted whole, so each slice's bytes start with its NAL header. The
            // buffer has the escaped size, and only the first `length` bytes are kept below.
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
    // Escaping adds at most one byte for every two, as in a run of zeros (00 00 becomes 00 00 03),
    // hence 3/2 of the size, with 64 bytes to spare.
    std::vector<uint8_t> out(p.rbsp.size() * 3 / 2 + 64);
    for (auto _ : state) {
        int32_t length = 0;
        ns_avc::krvPackNalUnits(p.ends.data(), static_cast<int32_t>(p.ends.size()), out.data(), p.rbsp.data(), &length);
        benchmark::DoNotOptimize(length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * p.rbsp.size()));
}

// Copies the unescaped bytes in one piece and divides by the same size as the packing benchmark,
// so the two rates compare.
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

void decode_frame_split_miravon(benchmark::State& state) {
    const auto& s = stream_1080p();
    if (s.empty()) return state.SkipWithError("ffmpeg with libx264 is needed to make the stream");
    // The access units: each from one delimiter to the next (the stream has them).
    std::vector<std::pair<size_t, size_t>> units;
    // Collects offset and length pairs that follow each other without gaps and cover the whole
    // stream.
    for (size_t at = 0, next; at < s.size(); at = next) {
        // Steps over the current delimiter's four-byte start code and header byte, so the scan
        // cannot match the delimiter it starts from.
        next = at + 5;
        while (next + 4 < s.size() && !(s[next] == 0 && s[next + 1] == 0 && s[next + 2] == 0 && s[next + 3] == 1 &&
                                         (s[next + 4] & 31) == 9))
            ++next;
        // No further delimiter was found, so the last access unit takes all the remaining bytes.
        if (next + 4 >= s.size()) next = s.size();
        units.push_back({at, next - at});
    }
    // Declared before the wrapper and so destroyed after it.
    avc_fake::installed fakes;
    avc_fake::g_core.record = false;  // the wrapper's own work only
    ns_avc::krvCDecoderWrapper wrapper(0);
    const krvDecoderInitParam param = {};
    if (wrapper.Init(&param, 1) != 0) return state.SkipWithError("the wrapper did not start");
    ns_util::krvDecodeOption option = {0x0300, 0, 0, 2, 0, 0};
    wrapper.SetOption(7, &option);
    ns_util::krvBitstreamDesc desc = {};
    // Points at `desc`, so `feed` only has to change the descriptor in place and can pass the same
    // input each time.
    ns_util::krvDecodeInput input = {&desc, 1, 1, 0};
    ns_util::krvPicture out = {};
    out.format = 1280;
    const auto feed = [&](const std::pair<size_t, size_t>& u) {
        desc.data = const_cast<uint8_t*>(s.data()) + u.first;
        desc.length = desc.length2 = static_cast<int32_t>(u.second);
        wrapper.DecodeFrame(&input, &out);
    };
    for (const auto& u : units)
        feed(u);  // the slots and the RBSP buffer grow to what the stream needs
    // Cleared after the warm-up and before the flag goes up, so the count covers the timed loop
    // alone.
    allocations = 0;
    counting = true;
    for (auto _ : state)
        for (const auto& u : units)
            feed(u);
    // Lowered before the counter is stored, since adding an entry to the counters map allocates
    // too.
    counting = false;
    // Averaged over the DecodeFrame calls: 3000 allocations in 100 passes over 30 units would give
    // 1. Zero means the wrapper runs without allocating once warmed up.
    state.counters["allocs_per_unit"] =
        static_cast<double>(allocations.load()) / static_cast<double>(state.iterations() * units.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
}

void decode_frame_split_ffmpeg(benchmark::State& state) {
    parse_headers_ffmpeg(state);  // the same splitting of the same stream
}

BENCHMARK(decode_frame_split_miravon)->Name("decode_frame_split_1080p/miravon");
BENCHMARK(decode_frame_split_ffmpeg)->Name("decode_frame_split_1080p/ffmpeg");

}  // namespace

// The replacement pair below is malloc and free underneath, which GCC, seeing both inlined,
// takes for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaces the global operator, so it has to stand outside the namespace. The default array form
// calls it as well, so those allocations are counted too.
void* operator new(size_t bytes) {
    // Relaxed order is enough, as only the total matters and no other data is published through
    // it.
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for a failure, so at least one byte is
    // requested.
    if (void* p = std::malloc(bytes ? bytes : 1)) return p;
    throw std::bad_alloc();
}
// Must pair with the malloc above, so both forms of delete release with free.
void operator delete(void* p) noexcept {
    std::free(p);
}
// The form called when the size is known; free does not need it.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
