// Runs one method of the pre-processing library on raw picture files, for the peer scripts
// and for a person at a shell:
//
//   vppcli METHOD IN WxH FMT OUT WxH FMT [--region x,y,w,h] [--param ID=V]... [--paramf ID=F]...
//          [--flags WORD] [--cpu CORES,GHZ] [--frames N [--analysis 1]] [--op N [--base FILE] [--rect x,y,w,h,l]]
//
// IN holds one frame of FMT (planes one after another, rows without gaps); OUT receives the
// result in the same layout. FMT is a name (I420, VIDEOFMT_NV12, ...) or a number, 3072 (one
// plane of 0, Y, U, V bytes per pixel) and 3328 (one 8-bit plane) included. --region sets
// the input's region (the whole picture by default), --param sets a 32-bit parameter before
// the picture runs, --paramf a 64-bit floating-point one (face beautification's strength), --flags replaces the CPU-flag word the algorithms choose kernels by,
// --cpu the processor count and clock rate that algorithms rate the machine by (an
// algorithm that refuses a slow machine then runs anywhere). --frames runs N frames of IN in
// turn through one processing object and writes N frames to OUT; with --analysis 1 each
// frame first goes through Control (the method's analysis), which prints "decision D", and
// only frames decided 1 are processed, the others copied. --op runs the method's operation N
// (a Control command) instead of Process; --base gives the special method a base picture of
// OUT's size and format (parameter 2), --rect the placement rectangle and erosion level of
// an overlay description on IN and OUT (no block map, the same reference size) and as
// parameter 12.
// Prints "code 0x…" and exits 0 when the code is a success, 1 when not, 2 on bad use.
//
// The background extraction (METHOD 14) takes its backdrop first and more pictures:
//
//   vppcli 14 IN WxH FMT OUT WxH I420 --frames N --learn HOW [--background FILE[:WxH[:FMT]]]
//          [--mask FILE] [--param ID=V]...
//
// --learn teaches the backdrop before the first frame, from the first frame of IN and a
// point on the backdrop: point:X,Y (parameter 2, the region under the point), key
// (parameter 3, a large blue-to-green region or the largest flat one), strict (parameter 5,
// a blue-to-green region of a quarter of the picture) or, without a picture,
// colour:WORD,R,G,B (parameter 1, a model word and colour an earlier learning printed). It
// prints "learned word 0x… colour R G B" (or "learn code 0x…" and exits 1). --background
// gives the replacement picture (parameter 0; OUT's size and format unless given),
// otherwise the backdrop becomes the fill colour's. --mask sets a mask picture of IN's
// size (parameter 8) and writes every frame's mask to FILE (one byte per pixel, 255 the
// person); with it the output keeps the camera picture. The output plays with
//   ffplay -f rawvideo -pixel_format yuv420p -video_size WxH OUT
// and the mask with -pixel_format gray.
//
//   vppcli bgx clip green|blue|beige WxH FRAMES OUT [PARTS]
//
// writes the tests' seeded clip of a person walking in front of a green screen, a blue
// screen or a beige wall as I420 frames, and which pixels are the person (255) into PARTS.
//
//   vppcli bgx KERNEL ...
//
// runs one slot of the background extraction's kernel table on a file of its inputs, or its
// colour measures, block statistics or the off-key correlation (the forms and files are
// described in vppcli_bgx.cpp).
//
//   vppcli fb down2|integral|box WxH IN OUT [--flags WORD]
//
// runs one face beautification kernel on a plane (described in vppcli_fb.cpp).
//
//   vppcli gpu convert|bgx ...
//
// runs a GPU method on PoCL's CPU device (the forms and files are described in vppcli_gpu.cpp).
//
//   vppcli track KERNEL IN OUT [--flags WORD]
//
// runs one of the face tracker's kernels, the member the CPU-flag word picks, on a file of
// its inputs, little-endian 32-bit floats unless said: features (IN: the 80 × 80 patch bytes,
// the orientation table for t = −10000..10000, the 64 position weights, the 400 window
// factors; OUT: 18 planes of 400 features), forward and inverse (IN, OUT: a spectrum of 240
// complex values), cross (IN: a, b and the accumulator, 240 complex values each; OUT: the
// accumulator).
//
//   vppcli track fft2 IN OUT [--flags WORD] | tables OUT [--flags WORD]
//               | run FRAMES WxH X0,Y0,X1,Y1 [--flags WORD]
//
// runs the tracker itself: fft2 its 20 × 20 transform (IN: a plane of 400 floats; OUT: 20
// rows of 12 complex values), tables writes its constant tables once its buffers are made
// (the orientation table from −10010 to 10009, the 64 position weights, the 400 window
// factors, the 400 label values, the 88 × 88 prior), run follows the box (fractions of the
// picture) from the first of the I420 frames in FRAMES through the others and prints
// "frame F box X0 Y0 X1 Y1 tracking T confidence C" for each, until tracking ends.
//
//   vppcli face net WxH IN OUT [--flags WORD]
//
// runs the face detector's three networks (weights from the model file MIRAVON_FD_MODEL
// names) on IN: a W × H planar RGB picture for the proposal network, then a 24 × 24 and a
// 48 × 48 one for the refine and output networks, each plane after plane. OUT receives every
// evaluated layer's output, network by network, as little-endian 32-bit floats in channel,
// row, column order. The face detector itself (METHOD 23) prints, after each frame's code,
// "faces N" and a line "face X1 Y1 X2 Y2 ID" per published box.
//
//   vppcli face model random|never|always|bright OUT [--seed N]
//
// writes a model file made to order (tests/codec/vpp/fd_model_gen.h): random weights (seed
// N, 1 by default), biases that never or always see a face, or the bright-square model with
// which the real cascade finds white squares on black.
//
//   vppcli matte IN WxH MAP CxR BLOCK Y,U,V OUT [--flags WORD]
//
// runs the block-map colour-key helper on an I420 picture (even W and H) with a row-major
// block map of C × R bytes, square blocks of BLOCK samples and the key colour; OUT receives
// the W × H matte, then the input's luma after the highlight boost. Prints "boundary B
// processed P" and the code.
//
//   vppcli keymat KERNEL WxH IN OUT [--flags WORD]
//
// runs one special-method kernel: green (IN: Y, then U and V at half size; OUT: the half-size
// mask), integral (IN: one plane; OUT: the (W + 1) × (H + 1) table, little-endian int32),
// clear (IN: the target, then the mask; OUT: the target), erode1..erode3 (IN: the tile and
// r samples around it, (32 + 2r) × (16 + 2r); OUT: 32 × 16; WxH is ignored), darken
// (IN, OUT: one plane).
//
//   vppcli special fit PW PH X,Y,W,H | small A B | toplevel N IN | letterbox IN WxH OUT WxH
//                  | blend IN WxH OUT | refine IN WxH BASE WxH MAP CxR BLOCK X,Y,W,H OUT
//
// runs one of the special method's steps: the rectangle fitted into a PW × PH picture
// (prints "rect X Y W H"), the small-input rule (prints "small S"), the top level of 256
// little-endian int32 bins of N samples (prints "level L"), one 8-bit plane scaled keeping
// its aspect into OUT, the three-picture blend (IN: foreground I420, alpha plane, background
// I420; OUT: I420), and operation 9 on an I420 picture with a block map of its own source
// (MAP column by column, serpentine) over the rectangle of an I420 base, which prints the
// refinement's class means, top levels and refined block count; OUT: the mask.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_file_io.h"
#include "codec/util/krv_picture.h"
#include "codec/vpp/fd_model_gen.h"
#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_block_map_helper.h"
#include "codec/vpp/krv_face_detect.h"
#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_special_method.h"
#include "codec/vpp/krv_track.h"
#include "codec/vpp/krv_track_kernels.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/krv_vpp_side.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace {

using ns_util::krvPicture;

constexpr int32_t kFormatXyuv444 = 3072;
constexpr int32_t kFormatLuma = 3328;

int Usage(const char* why, std::FILE* to = stderr) {
    std::fprintf(
        to,
        "vppcli: %s\n"
        "usage: vppcli METHOD IN WxH FMT OUT WxH FMT [--region x,y,w,h] [--param ID=V]... "
        "[--paramf ID=F]... [--flags WORD] [--cpu CORES,GHZ] [--frames N [--analysis 1]] [--op N [--base FILE] [--rect "
        "x,y,w,h,l]]\n"
        "       vppcli 14 IN WxH FMT OUT WxH I420 [--frames N] --learn point:X,Y|key|strict|colour:WORD,R,G,B\n"
        "                 [--background FILE[:WxH[:FMT]]] [--mask FILE] [--param ID=V]...\n"
        "         background extraction: learn the backdrop from IN's first frame (point, key, strict) or a\n"
        "         model word and colour; replace it by the picture or the fill colour (--param 9=0xBBGGRR);\n"
        "         --mask writes each frame's mask (255 person). Play: ffplay -f rawvideo -pixel_format\n"
        "         yuv420p -video_size WxH OUT (the mask with -pixel_format gray)\n"
        "       vppcli track features|forward|inverse|cross IN OUT [--flags WORD]\n"
        "       vppcli track fft2 IN OUT | tables OUT | run FRAMES WxH X0,Y0,X1,Y1 [--flags WORD]\n"
        "       vppcli fb down2|integral|box WxH IN OUT [--flags WORD]\n"
        "       vppcli face net WxH IN OUT [--flags WORD] | model random|never|always|bright OUT [--seed N]\n"
        "       vppcli matte IN WxH MAP CxR BLOCK Y,U,V OUT [--flags WORD]\n"
        "       vppcli keymat green|integral|clear|erode1|erode2|erode3|darken WxH IN OUT [--flags WORD]\n"
        "       vppcli special fit PW PH X,Y,W,H | small A B | toplevel N IN | letterbox IN WxH OUT WxH\n"
        "                      | blend IN WxH OUT | refine IN WxH BASE WxH MAP CxR BLOCK X,Y,W,H OUT\n"
        "       vppcli bgx box_u8|box_u16|solve_frame|blocks|refine WxH IN OUT | solve_local|radii IN OUT [--flags WORD]\n"
        "       vppcli bgx measures|correlation|key_tables IN OUT\n"
        "       vppcli bgx clip green|blue|beige WxH FRAMES OUT [PARTS]\n"
        "       vppcli gpu convert FMT WxH ROT IN OUT | bgx MODE WxH RECORD SOURCE BACKGROUND ALPHA TABLE OUT\n"
        "  FMT: I420, NV12, BGRA, RGB_PLANAR, ... (VIDEOFMT_ names) or a number (3072, 3328)\n",
        why);
    return 2;
}

bool ParseInt(const char* text, int64_t* value) {
    char* end = nullptr;
    *value = std::strtoll(text, &end, 0);
    return end != text && *end == '\0';
}

bool ParseSize(const char* text, int32_t* w, int32_t* h) {
    return std::sscanf(text, "%" SCNd32 "x%" SCNd32, w, h) == 2 && *w > 0 && *h > 0 && *w <= 16384 &&
           *h <= 16384;
}

bool ParseFormat(const char* text, int32_t* format) {
    int64_t number = 0;
    if (ParseInt(text, &number)) {
        *format = static_cast<int32_t>(number);
        return true;
    }
    const std::string name = std::strncmp(text, "VIDEOFMT_", 9) == 0 ? text : std::string("VIDEOFMT_") + text;
    *format = ns_util::krv_video_format_from_name(name.c_str(), -1);
    return *format != -1;
}

// One plane of a file picture: its row length in bytes and its row count.
struct plane_shape {
    int32_t row_bytes;
    int32_t rows;
};

// The planes of a format in file order; empty for a format without a file form.
std::vector<plane_shape> Shapes(int32_t format, int32_t w, int32_t h) {
    using namespace ns_util;
    switch (format) {
        case VIDEOFMT_I420:
        case VIDEOFMT_YV12:
            return {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
        case VIDEOFMT_I444:
        case VIDEOFMT_RGB_PLANAR:
            return {{w, h}, {w, h}, {w, h}};
        case VIDEOFMT_NV12:
        case VIDEOFMT_NV21:
            return {{w, h}, {w, h / 2}};
        case VIDEOFMT_xYUV:
            return {{w, 2 * h}, {w / 2, h / 2}, {w / 2, h / 2}};
        case kFormatXyuv444:
            return {{4 * w, h}};
        case kFormatLuma:
            return {{w, h}};
        default:
            if (krv_is_rgb_format(format) || krv_is_yuv_format(format))
                return {{static_cast<int32_t>(krv_get_bytes_per_pixel(format) * w), h}};
            return {};
    }
}

// A picture whose planes lie one after another in its own buffer, rows without gaps.
struct file_picture {
    krvPicture record{};
    std::vector<uint8_t> bytes;
    std::vector<plane_shape> shapes;

    bool Make(int32_t format, int32_t w, int32_t h) {
        shapes = Shapes(format, w, h);
        if (shapes.empty()) return false;
        size_t total = 0;
        for (const plane_shape& s : shapes)
            total += size_t(s.row_bytes) * size_t(s.rows);
        bytes.assign(total, 0);
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.format = format;
        record.bit_depth = 8;
        uint8_t* at = bytes.data();
        for (size_t k = 0; k < shapes.size(); ++k) {
            record.plane[k] = at;
            record.stride[k] = shapes[k].row_bytes;
            record.plane_size[k] = shapes[k].row_bytes * shapes[k].rows;
            at += size_t(record.plane_size[k]);
        }
        if (format == ns_util::VIDEOFMT_NV12 || format == ns_util::VIDEOFMT_NV21) {
            record.plane[2] = record.plane[1] + 1;  // the second sample of each pair
            record.stride[2] = record.stride[1];
        }
        return true;
    }

    bool Read(const char* path) {
        ns_util::krvCIO io(path, ns_util::krvCIO::kModeRead);
        return io.IsOpen() && io.Read(bytes.data(), static_cast<int>(bytes.size())) == 1;
    }

    bool Write(const char* path) const {
        ns_util::krvCIO io(path, ns_util::krvCIO::kModeWrite);
        return io.IsOpen() && io.Write(bytes.data(), static_cast<int>(bytes.size())) == 1;
    }
};

std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path, "rb")) {
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

bool WriteAll(const char* path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// Reads `count` floats at `*at` and moves past them.
std::vector<float> TakeFloats(const std::vector<uint8_t>& bytes, size_t* at, size_t count) {
    std::vector<float> v(count);
    std::memcpy(v.data(), bytes.data() + *at, count * sizeof(float));
    *at += count * sizeof(float);
    return v;
}

bool TrailingFlags(int argc, char** argv, int at, uint32_t* flags);

// A textured I420 picture for the tracker to learn from, so that its buffers exist.
struct learn_picture {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(160 * 160 * 3 / 2);
    krvPicture record{};
    learn_picture() {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t((i * 2654435761u) >> 24);
        record.width = record.region_width = record.height = record.region_height = 160;
        record.format = ns_util::VIDEOFMT_I420;
        record.plane[0] = bytes.data(), record.plane[1] = bytes.data() + 160 * 160;
        record.plane[2] = record.plane[1] + 80 * 80;
        record.stride[0] = 160, record.stride[1] = record.stride[2] = 80;
    }
};

// The tracker's own operations: its transform, its tables and a run over frames.
int TrackerRun(int argc, char** argv, uint32_t flags) {
    const std::string what = argv[2];
    std::unique_ptr<ns_vpp::krvCTrack> tracker(ns_vpp::krvCTrack::Create(flags));
    if (tracker == nullptr) return Usage("no memory for the tracker");
    if (what == "fft2") {
        const std::vector<uint8_t> in = ReadAll(argv[3]);
        if (in.size() != ns_vpp::kTrkPlane * sizeof(float)) return Usage("fft2 IN: one plane of 400 floats");
        size_t at = 0;
        const std::vector<float> plane = TakeFloats(in, &at, ns_vpp::kTrkPlane);
        std::vector<float> spectrum(ns_vpp::kTrkSpectrumFloats);
        tracker->Fft2(plane.data(), spectrum.data());
        return WriteAll(argv[4], spectrum.data(), spectrum.size() * sizeof(float)) ? 0 : 2;
    }
    learn_picture learn;
    ns_vpp::krvTrackBox box{0.3f, 0.3f, 0.7f, 0.7f, 0};
    tracker->SetParam(ns_vpp::krvCTrack::kParamBox, &box);
    if (what == "tables") {
        if (ns_util::krv_failed(tracker->ProcessEx(ns_vpp::krvCTrack::kInitialise, &learn.record, nullptr)))
            return Usage("the tracker cannot be initialised");
        std::vector<float> out(tracker->AcosTable() - ns_vpp::krvCTrack::kAcosEntries,
                               tracker->AcosTable() + ns_vpp::krvCTrack::kAcosEntries);
        out.insert(out.end(), tracker->CellWeights(), tracker->CellWeights() + 64);
        out.insert(out.end(), tracker->HannWindow(), tracker->HannWindow() + ns_vpp::kTrkPlane);
        out.insert(out.end(), tracker->Label(), tracker->Label() + ns_vpp::kTrkPlane);
        out.insert(out.end(), tracker->Prior(), tracker->Prior() + 88 * 88);
        return WriteAll(argv[3], out.data(), out.size() * sizeof(float)) ? 0 : 2;
    }
    // run FRAMES WxH X0,Y0,X1,Y1
    int32_t w = 0, h = 0;
    if (!ParseSize(argv[4], &w, &h) || w % 2 || h % 2) return Usage("run: bad WxH");
    if (std::sscanf(argv[5], "%f,%f,%f,%f", &box.x0, &box.y0, &box.x1, &box.y1) != 4)
        return Usage("run: the box is X0,Y0,X1,Y1");
    std::vector<uint8_t> frames = ReadAll(argv[3]);
    const size_t frame_bytes = size_t(w) * h * 3 / 2;
    if (frames.empty() || frames.size() % frame_bytes != 0)
        return Usage("run: FRAMES is not whole I420 frames");
    krvPicture p{};
    p.width = p.region_width = w, p.height = p.region_height = h;
    p.format = ns_util::VIDEOFMT_I420;
    p.stride[0] = w, p.stride[1] = p.stride[2] = w / 2;
    const auto at = [&](size_t f) {
        p.plane[0] = frames.data() + f * frame_bytes;
        p.plane[1] = p.plane[0] + size_t(w) * h;
        p.plane[2] = p.plane[1] + size_t(w) * h / 4;
        return &p;
    };
    tracker->SetParam(ns_vpp::krvCTrack::kParamBox, &box);
    ns_util::krv_result code = tracker->ProcessEx(ns_vpp::krvCTrack::kInitialise, at(0), nullptr);
    for (size_t f = 1; f < frames.size() / frame_bytes && !ns_util::krv_failed(code); ++f) {
        ns_vpp::krvTrackBox moved{};
        ns_vpp::krvTrackBox* to = &moved;
        code = tracker->ProcessEx(ns_vpp::krvCTrack::kTrack, at(f), &to);
        if (ns_util::krv_failed(code)) break;
        int32_t on = 0;
        float confidence = 0.0f;
        tracker->GetParam(ns_vpp::krvCTrack::kGetTracking, &on);
        tracker->GetParam(ns_vpp::krvCTrack::kGetConfidence, &confidence);
        std::printf("frame %zu box %.6f %.6f %.6f %.6f tracking %d confidence %.4f\n", f, double(moved.x0),
                    double(moved.y0), double(moved.x1), double(moved.y1), on, double(confidence));
        if (on == 0) break;
    }
    std::printf("code 0x%08x\n", code);
    return ns_util::krv_failed(code) ? 1 : 0;
}

int Track(int argc, char** argv) {
    if (argc > 2 && (std::strcmp(argv[2], "fft2") == 0 || std::strcmp(argv[2], "tables") == 0 ||
                     std::strcmp(argv[2], "run") == 0)) {
        const int plain = std::strcmp(argv[2], "fft2") == 0 ? 5 : std::strcmp(argv[2], "tables") == 0 ? 4 : 6;
        uint32_t flags = ns_util::g_krvCpuFlags;
        if (argc < plain || !TrailingFlags(argc, argv, plain, &flags))
            return Usage("track fft2 IN OUT | tables OUT | run FRAMES WxH X0,Y0,X1,Y1, then [--flags WORD]");
        return TrackerRun(argc, argv, flags);
    }
    if (argc != 5 && !(argc == 7 && std::strcmp(argv[5], "--flags") == 0))
        return Usage("track takes KERNEL IN OUT [--flags WORD]");
    uint32_t flags = ns_util::g_krvCpuFlags;
    int64_t number = 0;
    if (argc == 7) {
        if (!ParseInt(argv[6], &number)) return Usage("--flags takes a number");
        flags = static_cast<uint32_t>(number);
    }
    const ns_vpp::krv_trk_kernels k = ns_vpp::krv_trk_select_kernels(flags);
    const std::string kernel = argv[2];
    const std::vector<uint8_t> in = ReadAll(argv[3]);
    constexpr size_t kSpectrum = ns_vpp::kTrkSpectrumFloats;
    constexpr size_t kTable = 2 * ns_vpp::kTrkTableMax + 1;
    size_t at = 0;
    std::vector<float> out;
    if (kernel == "features") {
        constexpr size_t kPatch = ns_vpp::kTrkPatch * ns_vpp::kTrkPatch;
        if (in.size() != kPatch + (kTable + 64 + ns_vpp::kTrkPlane) * sizeof(float))
            return Usage("features IN: patch, table, weights, window");
        at = kPatch;
        const std::vector<float> table = TakeFloats(in, &at, kTable);
        const std::vector<float> weights = TakeFloats(in, &at, 64);
        const std::vector<float> window = TakeFloats(in, &at, ns_vpp::kTrkPlane);
        out.assign(ns_vpp::kTrkFeatureFloats, 0.0f);
        k.features(in.data(), out.data(), table.data() + ns_vpp::kTrkTableMax, weights.data(), window.data());
        out.resize(ns_vpp::kTrkChannels * ns_vpp::kTrkPlane);
    } else if (kernel == "forward" || kernel == "inverse") {
        if (in.size() != kSpectrum * sizeof(float)) return Usage("forward and inverse IN: one spectrum");
        out = TakeFloats(in, &at, kSpectrum);
        (kernel == "forward" ? k.forward : k.inverse)(out.data(), out.data());
    } else if (kernel == "cross") {
        if (in.size() != 3 * kSpectrum * sizeof(float)) return Usage("cross IN: a, b, accumulator");
        const std::vector<float> a = TakeFloats(in, &at, kSpectrum);
        const std::vector<float> b = TakeFloats(in, &at, kSpectrum);
        out = TakeFloats(in, &at, kSpectrum);
        k.cross_acc(a.data(), b.data(), out.data());
    } else {
        return Usage("KERNEL: features, forward, inverse or cross");
    }
    if (!WriteAll(argv[4], out.data(), out.size() * sizeof(float))) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", argv[4]);
        return 2;
    }
    return 0;
}

// The CPU-flag word of a trailing "--flags WORD" at argv[at], or of the process.
bool TrailingFlags(int argc, char** argv, int at, uint32_t* flags) {
    *flags = ns_util::g_krvCpuFlags;
    if (argc == at) return true;
    int64_t number = 0;
    if (argc != at + 2 || std::strcmp(argv[at], "--flags") != 0 || !ParseInt(argv[at + 1], &number))
        return false;
    *flags = static_cast<uint32_t>(number);
    return true;
}

// A map in blocks of 8 channels as channel, row, column floats.
void AppendChannelMajor(const ns_vpp::krvFdFeatureMap& m, std::vector<float>* out) {
    for (int32_t c = 0; c < m.channels; ++c)
        for (int32_t y = 0; y < m.height; ++y)
            for (int32_t x = 0; x < m.width; ++x)
                out->push_back(m.data[((int64_t(c / 8) * m.height + y) * m.width + x) * 8 + c % 8]);
}

// A planted model file.
int FaceModel(int argc, char** argv) {
    int64_t seed = 1;
    if (argc == 7 && std::strcmp(argv[5], "--seed") == 0) {
        if (!ParseInt(argv[6], &seed)) return Usage("face model: --seed takes a number");
    } else if (argc != 5) {
        return Usage("face model random|never|always|bright OUT [--seed N]");
    }
    const std::string kind = argv[3];
    fd_model_gen::model m;
    if (kind == "random") {
        m = fd_model_gen::Random(uint32_t(seed));
    } else if (kind == "never") {
        m = fd_model_gen::NeverFace();
    } else if (kind == "always") {
        m = fd_model_gen::AlwaysFace();
    } else if (kind == "bright") {
        m = fd_model_gen::BrightSquare();
    } else {
        return Usage("face model: random, never, always or bright");
    }
    const std::vector<uint8_t> file = m.File();
    if (!WriteAll(argv[4], file.data(), file.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", argv[4]);
        return 2;
    }
    return 0;
}

// The face detector's networks on the pictures of one file.
int Face(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[2], "model") == 0) return FaceModel(argc, argv);
    uint32_t flags = ns_util::g_krvCpuFlags;
    int32_t w = 0, h = 0;
    if (argc < 6 || std::strcmp(argv[2], "net") != 0 || !ParseSize(argv[3], &w, &h) || w < 20 || h < 20 ||
        !TrailingFlags(argc, argv, 6, &flags))
        return Usage("face net WxH IN OUT [--flags WORD] (W and H at least 20)");
    const std::vector<uint8_t> in = ReadAll(argv[4]);
    const int32_t sizes[3][2] = {{w, h}, {24, 24}, {48, 48}};
    size_t need = 0;
    for (const auto& s : sizes)
        need += size_t(3) * s[0] * s[1];
    if (in.size() != need) return Usage("face net IN: the W × H, 24 × 24 and 48 × 48 planar pictures");
    std::unique_ptr<ns_vpp::krvCFaceDetect> detector(ns_vpp::krvCFaceDetect::Create(flags));
    if (detector == nullptr) return Usage("no memory for the detector");
    ns_util::krv_result rc = detector->LoadModel();
    std::vector<float> out;
    size_t at = 0;
    for (int n = 0; n < 3 && !ns_util::krv_failed(rc); ++n) {
        krvPicture p{};
        p.width = p.region_width = p.stride[0] = p.stride[1] = p.stride[2] = sizes[n][0];
        p.height = p.region_height = sizes[n][1];
        for (int k = 0; k < 3; ++k)
            p.plane[k] = const_cast<uint8_t*>(in.data()) + at + size_t(k) * sizes[n][0] * sizes[n][1];
        at += size_t(3) * sizes[n][0] * sizes[n][1];
        ns_vpp::krvFdFeatureMap maps[16];
        if (!ns_vpp::krv_fd_set_map_size(&maps[0], sizes[n][0], sizes[n][1], 3))
            return Usage("no memory for a map");
        ns_vpp::krv_fd_picture_to_input(p, &maps[0], sizes[n][0], sizes[n][1]);
        rc = n == 0   ? detector->RunProposalNet(maps)
             : n == 1 ? detector->RunRefineNet(maps)
                      : detector->RunOutputNet(maps);
        const int32_t layers = n == 0   ? ns_vpp::kKrvFdProposalLayerCount
                               : n == 1 ? ns_vpp::kKrvFdRefineLayerCount - 1
                                        : ns_vpp::kKrvFdOutputLayerCount - 1;
        for (int32_t l = 1; l <= layers && !ns_util::krv_failed(rc); ++l)
            AppendChannelMajor(maps[l], &out);
        for (ns_vpp::krvFdFeatureMap& m : maps)
            ns_vpp::krv_fd_free_map(&m);
    }
    std::printf("code 0x%08x\n", rc);
    if (ns_util::krv_failed(rc)) return 1;
    if (!WriteAll(argv[5], out.data(), out.size() * sizeof(float))) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", argv[5]);
        return 2;
    }
    return 0;
}

int Matte(int argc, char** argv) {
    uint32_t flags = 0;
    int32_t w = 0, h = 0, columns = 0, rows = 0;
    int64_t block = 0;
    int key[3] = {};
    if (argc < 9 || !TrailingFlags(argc, argv, 9, &flags))
        return Usage("matte takes IN WxH MAP CxR BLOCK Y,U,V OUT");
    if (!ParseSize(argv[3], &w, &h) || w % 2 || h % 2 || !ParseSize(argv[5], &columns, &rows))
        return Usage("matte: bad WxH or CxR");
    if (!ParseInt(argv[6], &block) || block < 1 || block > 4096 ||
        std::sscanf(argv[7], "%d,%d,%d", &key[0], &key[1], &key[2]) != 3)
        return Usage("matte: bad BLOCK or key colour");
    std::vector<uint8_t> in = ReadAll(argv[2]);
    std::vector<uint8_t> map = ReadAll(argv[4]);
    const size_t luma = size_t(w) * h;
    if (in.size() != luma * 3 / 2 || map.size() != size_t(columns) * rows) {
        std::fprintf(stderr, "vppcli: %s must hold one I420 picture and %s the map\n", argv[2], argv[4]);
        return 2;
    }
    std::vector<uint8_t> out(2 * luma);
    krvPicture input{}, mask{};
    input.plane[0] = in.data(), input.plane[1] = in.data() + luma, input.plane[2] = in.data() + luma * 5 / 4;
    input.stride[0] = w, input.stride[1] = input.stride[2] = w / 2;
    mask.plane[0] = mask.plane[1] = mask.plane[2] = out.data();
    mask.stride[0] = w;
    for (krvPicture* p : {&input, &mask}) {
        p->width = p->region_width = w;
        p->height = p->region_height = h;
    }
    ns_vpp::krvCBlockMapHelper helper(flags);
    const ns_vpp::krvBlockMapDesc desc{columns, rows, int32_t(block), int32_t(block), map.data()};
    helper.SetBlockMap(&desc);
    helper.SetInput(&input);
    helper.SetKeyColour(uint8_t(key[0]), uint8_t(key[1]), uint8_t(key[2]));
    const ns_util::krv_result code = helper.Run(&mask);
    std::memcpy(out.data() + luma, in.data(), luma);
    std::printf("boundary %d processed %d\ncode 0x%08x\n", helper.BoundaryCount(), helper.ProcessedCount(),
                code);
    if (!WriteAll(argv[8], out.data(), out.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", argv[8]);
        return 2;
    }
    return code == 0 ? 0 : 1;
}

int Keymat(int argc, char** argv) {
    uint32_t flags = 0;
    int32_t w = 0, h = 0;
    if (argc < 6 || !TrailingFlags(argc, argv, 6, &flags) || !ParseSize(argv[3], &w, &h))
        return Usage("keymat takes KERNEL WxH IN OUT [--flags WORD]");
    const ns_vpp::krv_sm_kernels k = ns_vpp::krv_sm_kernels_for(flags);
    const std::string kernel = argv[2];
    std::vector<uint8_t> in = ReadAll(argv[4]);
    const size_t plane = size_t(w) * h;
    std::vector<uint8_t> out;
    const auto wrong = [&](const char* what) {
        std::fprintf(stderr, "vppcli: %s must hold %s\n", argv[4], what);
        return 2;
    };
    if (kernel == "green") {
        if (in.size() != plane * 3 / 2 || w % 2) return wrong("Y, U and V of an even width");
        out.resize(plane / 4);
        k.green_key(out.data(), w / 2, in.data(), in.data() + plane, in.data() + plane * 5 / 4, w, w, h);
    } else if (kernel == "integral") {
        if (in.size() != plane) return wrong("one plane");
        std::vector<int32_t> table(size_t(w + 1) * (h + 1), 0);
        k.integral(table.data() + w + 2, w + 1, in.data(), w, w, h);
        out.resize(table.size() * 4);
        std::memcpy(out.data(), table.data(), out.size());
    } else if (kernel == "clear") {
        if (in.size() != 2 * plane) return wrong("the target and the mask");
        k.clear_where_full(in.data(), w, in.data() + plane, w, w, h);
        out.assign(in.begin(), in.begin() + int64_t(plane));
    } else if (kernel.rfind("erode", 0) == 0 && kernel.size() == 6 && kernel[5] >= '1' && kernel[5] <= '3') {
        const int r = kernel[5] - '0';
        const int32_t sw = 32 + 2 * r;
        if (in.size() != size_t(sw) * (16 + 2 * r)) return wrong("the tile with its border");
        out.resize(32 * 16);
        k.erode[r](out.data(), 32, in.data() + r * sw + r, sw);
    } else if (kernel == "darken") {
        if (in.size() != plane) return wrong("one plane");
        k.darken(in.data(), w, w, h);
        out = in;
    } else {
        return Usage("KERNEL: green, integral, clear, erode1, erode2, erode3 or darken");
    }
    if (!WriteAll(argv[5], out.data(), out.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", argv[5]);
        return 2;
    }
    return 0;
}

// An I420 picture in a byte buffer, planes one after another.
krvPicture I420In(uint8_t* at, int32_t w, int32_t h) {
    krvPicture p{};
    p.plane[0] = at, p.plane[1] = at + size_t(w) * h, p.plane[2] = p.plane[1] + size_t(w / 2) * (h / 2);
    p.stride[0] = w, p.stride[1] = p.stride[2] = w / 2;
    p.width = p.region_width = w;
    p.height = p.region_height = h;
    p.format = ns_util::VIDEOFMT_I420;
    p.bit_depth = 8;
    return p;
}
krvPicture PlaneIn(uint8_t* at, int32_t w, int32_t h) {
    krvPicture p = I420In(at, w, h);
    p.plane[1] = p.plane[2] = at;
    p.stride[1] = p.stride[2] = w;
    p.format = kFormatLuma;
    return p;
}

int Special(int argc, char** argv) {
    using ns_vpp::krvCSpecialMethod;
    const std::string step = argc > 2 ? argv[2] : "";
    int64_t a = 0, b = 0;
    int32_t w = 0, h = 0, w2 = 0, h2 = 0;
    std::vector<uint8_t> out;
    const char* out_path = nullptr;
    ns_util::krv_result code = 0;
    krvCSpecialMethod sm(ns_util::g_krvCpuFlags);
    if (step == "fit" && argc == 6) {
        int32_t r[4];
        if (!ParseInt(argv[3], &a) || !ParseInt(argv[4], &b) ||
            std::sscanf(argv[5], "%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32, &r[0], &r[1], &r[2],
                        &r[3]) != 4)
            return Usage("fit takes PW PH X,Y,W,H");
        code = krvCSpecialMethod::FitRegion(int32_t(a), int32_t(b), r);
        std::printf("rect %d %d %d %d\n", r[0], r[1], r[2], r[3]);
    } else if (step == "small" && argc == 5 && ParseInt(argv[3], &a) && ParseInt(argv[4], &b)) {
        std::printf("small %d\n", krvCSpecialMethod::IsSmallInput(int32_t(a), int32_t(b)));
    } else if (step == "toplevel" && argc == 5 && ParseInt(argv[3], &a)) {
        const std::vector<uint8_t> bins = ReadAll(argv[4]);
        if (bins.size() != 256 * 4) return Usage("toplevel IN holds 256 int32");
        int32_t hist[256];
        std::memcpy(hist, bins.data(), sizeof hist);
        std::printf("level %d\n", krvCSpecialMethod::TopLevel(hist, 256, a));
    } else if (step == "letterbox" && argc == 7 && ParseSize(argv[4], &w, &h) &&
               ParseSize(argv[6], &w2, &h2)) {
        std::vector<uint8_t> in = ReadAll(argv[3]);
        if (in.size() != size_t(w) * h) return Usage("letterbox IN holds one plane");
        out.assign(size_t(w2) * h2, 1);
        krvPicture s = PlaneIn(in.data(), w, h), t = PlaneIn(out.data(), w2, h2);
        code = sm.ScaleLetterboxed(&s, &t);
        out_path = argv[5];
    } else if (step == "blend" && argc == 6 && ParseSize(argv[4], &w, &h) && w % 2 == 0 && h % 2 == 0) {
        std::vector<uint8_t> in = ReadAll(argv[3]);
        const size_t luma = size_t(w) * h;
        if (in.size() != luma * 4) return Usage("blend IN holds I420, a plane, I420");
        out.assign(luma * 3 / 2, 0);
        krvPicture three[3] = {I420In(in.data(), w, h), PlaneIn(in.data() + luma * 3 / 2, w, h),
                               I420In(in.data() + luma * 5 / 2, w, h)};
        krvPicture o = I420In(out.data(), w, h);
        krvPicture* op = &o;
        code = sm.ProcessEx(15, three, &op);
        out_path = argv[5];
    } else if (step == "refine" && argc == 12 && ParseSize(argv[4], &w, &h) && ParseSize(argv[6], &w2, &h2)) {
        int32_t columns = 0, rows = 0, r[4];
        std::vector<uint8_t> in = ReadAll(argv[3]), base = ReadAll(argv[5]), map = ReadAll(argv[7]);
        if (!ParseSize(argv[8], &columns, &rows) || !ParseInt(argv[9], &a) ||
            std::sscanf(argv[10], "%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32, &r[0], &r[1], &r[2],
                        &r[3]) != 4)
            return Usage("refine takes IN WxH BASE WxH MAP CxR BLOCK X,Y,W,H OUT");
        if (in.size() != size_t(w) * h * 3 / 2 || base.size() != size_t(w2) * h2 * 3 / 2 ||
            map.size() != size_t(columns) * rows)
            return Usage("refine: IN and BASE hold I420 pictures, MAP C × R bytes");
        krvPicture input = I420In(in.data(), w, h), behind = I420In(base.data(), w2, h2);
        ns_vpp::krvOverlayDesc d{}, od{};
        d.x = r[0], d.y = r[1], d.width = r[2], d.height = r[3];
        d.map = {columns, rows, int32_t(a), int32_t(a), map.data()};
        d.source_id = od.source_id = 1;
        ns_vpp::krvVppSideInfo in_side{}, out_side{};
        in_side.overlay = &d, out_side.overlay = &od;
        input.side_info = &in_side, input.side_info_size = ns_vpp::kKrvSideInfoLongTag;
        out.assign(size_t(w) * h, 0);
        krvPicture m = PlaneIn(out.data(), w, h);
        m.side_info = &out_side, m.side_info_size = ns_vpp::kKrvSideInfoLongTag;
        krvPicture* mp = &m;
        code = sm.SetParam(2, &behind);
        if (code == 0) code = sm.ProcessEx(9, &input, &mp);
        const auto& st = sm.RefineStats();
        std::printf("small %d means %d %d %d %d %d %d top %d %d %d refined %d\n", sm.SmallInput(),
                    st.mean[0][0], st.mean[0][1], st.mean[0][2], st.mean[1][0], st.mean[1][1], st.mean[1][2],
                    st.top[0], st.top[1], st.top[2], st.refined);
        out_path = argv[11];
    } else {
        return Usage("special: fit, small, toplevel, letterbox, blend or refine with their arguments");
    }
    std::printf("code 0x%08x\n", code);
    if (out_path != nullptr && !WriteAll(out_path, out.data(), out.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", out_path);
        return 2;
    }
    return code == 0 ? 0 : 1;
}

// The face detector's published boxes.
void PrintFaces(ns_vpp::krvCVppWrapper* vpp) {
    ns_vpp::krvFdResult result{};
    vpp->GetParam(ns_vpp::krvCFaceDetect::kMethodId, ns_vpp::krvCFaceDetect::kGetResult, &result);
    std::printf("faces %d\n", result.count);
    for (int32_t k = 0; k < result.count && k < ns_vpp::kKrvFdMaxFaces; ++k) {
        const ns_vpp::krvFdFaceBox& b = result.faces[k];
        std::printf("face %.6f %.6f %.6f %.6f %d\n", double(b.x1), double(b.y1), double(b.x2), double(b.y2),
                    b.id);
    }
}

// ---- the background extraction's learning, pictures and mask

// How --learn teaches the backdrop: the parameter and its point or colour record.
struct learn_request {
    int32_t parameter = -1;  // -1: no learning asked for
    int32_t x = 0, y = 0;
    ns_vpp::BackdropColour colour{};
};

bool ParseLearn(const char* text, learn_request* l) {
    using X = ns_vpp::krvCBackgroundExtraction;
    int32_t word = 0;
    unsigned r = 0, g = 0, b = 0;
    if (std::strcmp(text, "key") == 0) {
        l->parameter = X::kParamLearnKey;
    } else if (std::strcmp(text, "strict") == 0) {
        l->parameter = X::kParamLearnKeyStrict;
    } else if (std::sscanf(text, "point:%" SCNd32 ",%" SCNd32, &l->x, &l->y) == 2) {
        l->parameter = X::kParamLearnAtPoint;
    } else if (std::sscanf(text, "colour:%" SCNi32 ",%u,%u,%u", &word, &r, &g, &b) == 4 && r < 256 &&
               g < 256 && b < 256) {
        l->parameter = X::kParamColourModel;
        l->colour = {uint32_t(word), uint8_t(r), uint8_t(g), uint8_t(b), 0};
    } else {
        return false;
    }
    return true;
}

// Teaches method 14 its backdrop from `first` (the first frame) and prints what it learned.
bool Learn(ns_vpp::krvCVppWrapper* vpp, const learn_request& l, const krvPicture& first) {
    ns_util::krv_result rc = 0;
    ns_vpp::BackdropColour learned = l.colour;
    if (l.parameter == ns_vpp::krvCBackgroundExtraction::kParamColourModel) {
        rc = vpp->SetParam(ns_vpp::krvCBackgroundExtraction::kMethodId, l.parameter, &learned);
    } else {
        ns_vpp::krvVppBackgroundQuery point{};
        point.input[0] = l.x;
        point.input[1] = l.y;
        krvPicture reference = first;
        reference.side_info = &point;
        reference.side_info_size = ns_vpp::kKrvBackgroundQueryTag;
        rc = vpp->SetParam(ns_vpp::krvCBackgroundExtraction::kMethodId, l.parameter, &reference);
        learned = {uint32_t(point.value), point.result[0], point.result[1], point.result[2], 0};
    }
    if (ns_util::krv_failed(rc)) {
        std::printf("learn code 0x%08x\n", rc);
        return false;
    }
    std::printf("learned word 0x%08x colour %u %u %u\n", learned.word, learned.r, learned.g, learned.b);
    return true;
}

// FILE[:WxH[:FMT]] with OUT's size and format by default.
bool ParseBackground(const std::string& text, int32_t out_w, int32_t out_h, int32_t out_format, std::string* path,
                     int32_t* w, int32_t* h, int32_t* format) {
    *w = out_w, *h = out_h, *format = out_format;
    const size_t first = text.find(':');
    *path = text.substr(0, first);
    if (first == std::string::npos) return !path->empty();
    const size_t second = text.find(':', first + 1);
    if (!ParseSize(text.substr(first + 1, second - first - 1).c_str(), w, h)) return false;
    return second == std::string::npos || ParseFormat(text.substr(second + 1).c_str(), format);
}

// An I420 output the extraction can write whole 16 × 16 blocks into: rows and lines
// rounded up to 16, the region the file's picture.
struct padded_i420 {
    std::vector<uint8_t> bytes;
    krvPicture record{};
    padded_i420(int32_t w, int32_t h) {
        const int32_t aw = (w + 15) & ~15, ah = (h + 15) & ~15;
        bytes.assign(size_t(aw) * ah * 3 / 2, 0);
        ns_vpp::krv_bg_describe_i420(&record, bytes.data(), aw, ah, aw, ah);
        record.region_width = w;
        record.region_height = h;
    }
    // The region into a file picture's planes (rows without gaps).
    void CopyTo(file_picture* out) const {
        const int32_t w = record.region_width, h = record.region_height;
        for (int k = 0; k < 3; ++k) {
            const int32_t cw = k == 0 ? w : w / 2, ch = k == 0 ? h : h / 2;
            for (int32_t y = 0; y < ch; ++y)
                std::memcpy(out->record.plane[k] + int64_t(y) * out->record.stride[k],
                            record.plane[k] + int64_t(y) * record.stride[k], size_t(cw));
        }
    }
};

}  // namespace

// One slot of the background extraction's kernel table (vppcli_bgx.cpp).
int Bgx(int argc, char** argv);
// One face beautification kernel (vppcli_fb.cpp).
int Fb(int argc, char** argv);
// A GPU method on PoCL (vppcli_gpu.cpp).
int Gpu(int argc, char** argv);

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0)
        return Usage("one pre-processing method on raw picture files", stdout) - 2;
    if (argc > 1 && std::strcmp(argv[1], "track") == 0) return Track(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "matte") == 0) return Matte(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "face") == 0) return Face(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "keymat") == 0) return Keymat(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "special") == 0) return Special(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "bgx") == 0) return Bgx(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "fb") == 0) return Fb(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "gpu") == 0) return Gpu(argc, argv);
    if (argc < 8) return Usage("too few arguments");
    int64_t method = 0;
    int32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0, in_format = 0, out_format = 0;
    if (!ParseInt(argv[1], &method)) return Usage("METHOD is not a number");
    if (!ParseSize(argv[3], &in_w, &in_h) || !ParseSize(argv[6], &out_w, &out_h)) return Usage("bad WxH");
    if (!ParseFormat(argv[4], &in_format) || !ParseFormat(argv[7], &out_format)) return Usage("unknown FMT");

    file_picture in, out;
    if (!in.Make(in_format, in_w, in_h) || !out.Make(out_format, out_w, out_h))
        return Usage("FMT has no file layout");
    uint32_t flags = ns_util::g_krvCpuFlags;
    std::vector<std::pair<int32_t, int32_t>> params;
    std::vector<std::pair<int32_t, double>> float_params;
    std::optional<ns_vpp::krv_vpp_cpu_facts_override> cpu;
    int64_t frames = 1, op = -1;
    bool analysis = false;
    const char* base_path = nullptr;
    int32_t rect[5] = {};
    bool has_rect = false;
    learn_request learn;
    const char* background_spec = nullptr;
    const char* mask_path = nullptr;
    for (int i = 8; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage("an option without its value");
        const char* value = argv[++i];
        int64_t number = 0;
        if (option == "--region") {
            krvPicture& r = in.record;
            if (std::sscanf(value, "%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32, &r.region_x, &r.region_y,
                            &r.region_width, &r.region_height) != 4)
                return Usage("--region takes x,y,w,h");
        } else if (option == "--param") {
            const char* eq = std::strchr(value, '=');
            int64_t id = 0;
            if (eq == nullptr || !ParseInt(std::string(value, eq).c_str(), &id) || !ParseInt(eq + 1, &number))
                return Usage("--param takes ID=V");
            params.emplace_back(static_cast<int32_t>(id), static_cast<int32_t>(number));
        } else if (option == "--paramf") {
            const char* eq = std::strchr(value, '=');
            int64_t id = 0;
            char* end = nullptr;
            const double f = eq != nullptr ? std::strtod(eq + 1, &end) : 0.0;
            if (eq == nullptr || !ParseInt(std::string(value, eq).c_str(), &id) || end == eq + 1 || *end != '\0')
                return Usage("--paramf takes ID=F");
            float_params.emplace_back(static_cast<int32_t>(id), f);
        } else if (option == "--cpu") {
            ns_vpp::krv_vpp_cpu_facts facts = ns_vpp::krv_vpp_current_cpu_facts();
            if (std::sscanf(value, "%" SCNd32 ",%f", &facts.processors, &facts.ghz) != 2 ||
                facts.processors < 1)
                return Usage("--cpu takes CORES,GHZ");
            facts.logical_processors = facts.processors;
            cpu.emplace(facts);
        } else if (option == "--frames") {
            if (!ParseInt(value, &frames) || frames < 1) return Usage("--frames takes a count");
        } else if (option == "--op") {
            if (!ParseInt(value, &op) || op < 0 || op > 255) return Usage("--op takes an operation 0..255");
        } else if (option == "--base") {
            base_path = value;
        } else if (option == "--rect") {
            has_rect = std::sscanf(value, "%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32 ",%" SCNd32,
                                   &rect[0], &rect[1], &rect[2], &rect[3], &rect[4]) == 5;
            if (!has_rect) return Usage("--rect takes x,y,w,h,level");
        } else if (option == "--learn") {
            if (!ParseLearn(value, &learn)) return Usage("--learn takes point:X,Y, key, strict or colour:WORD,R,G,B");
        } else if (option == "--background") {
            background_spec = value;
        } else if (option == "--mask") {
            mask_path = value;
        } else if (option == "--analysis") {
            analysis = std::strcmp(value, "1") == 0;
        } else if (option == "--flags") {
            if (!ParseInt(value, &number)) return Usage("--flags takes a number");
            flags = static_cast<uint32_t>(number);
        } else {
            return Usage(("unknown option " + option).c_str());
        }
    }
    const std::vector<uint8_t> input = ReadAll(argv[2]);
    if (input.size() < in.bytes.size() * size_t(frames)) {
        std::fprintf(stderr, "vppcli: cannot read %" PRId64 " %dx%d frames from %s\n", frames, in_w, in_h,
                     argv[2]);
        return 2;
    }
    std::unique_ptr<ns_vpp::krvCVppWrapper> vpp(
        ns_vpp::krvCVppWrapper::Create(ns_vpp::krv_vpp_default_options(flags)));
    const krvDecoderInitParam init{0, nullptr, nullptr, 0};
    if (vpp == nullptr || ns_util::krv_failed(vpp->Init(&init, 0))) return Usage("no processing object");
    file_picture base;
    if (base_path != nullptr) {
        if (!base.Make(out_format, out_w, out_h) || !base.Read(base_path)) {
            std::fprintf(stderr, "vppcli: cannot read a %dx%d base picture from %s\n", out_w, out_h,
                         base_path);
            return 2;
        }
        const ns_util::krv_result rc = vpp->SetParam(static_cast<int32_t>(method), 2, &base.record);
        if (ns_util::krv_failed(rc)) {
            std::printf("base code 0x%08x\n", rc);
            return 1;
        }
    }
    // An overlay description on both pictures: the rectangle, no block map, one reference.
    ns_vpp::krvOverlayDesc overlay{};
    ns_vpp::krvVppSideInfo side{};
    if (has_rect) {
        overlay.x = rect[0], overlay.y = rect[1], overlay.width = rect[2], overlay.height = rect[3];
        overlay.level = rect[4];
        overlay.map = {0, 0, -1, -1, nullptr};
        overlay.source_id = -1;
        side.overlay = &overlay;
        for (krvPicture* p : {&in.record, &out.record})
            p->side_info = &side, p->side_info_size = ns_vpp::kKrvSideInfoLongTag;
        vpp->SetParam(static_cast<int32_t>(method), 12, rect);
    }
    const auto set = [&](int32_t id, void* value) {
        const ns_util::krv_result rc = vpp->SetParam(static_cast<int32_t>(method), id, value);
        if (ns_util::krv_failed(rc)) std::printf("param %d code 0x%08x\n", id, rc);
        return !ns_util::krv_failed(rc);
    };
    for (auto& [id, value] : params)
        if (!set(id, &value)) return 1;
    for (auto& [id, value] : float_params)
        if (!set(id, &value)) return 1;

    // The background extraction's own pictures: the learning, the replacement and the mask.
    const bool extraction = method == ns_vpp::krvCBackgroundExtraction::kMethodId;
    if ((learn.parameter >= 0 || background_spec != nullptr || mask_path != nullptr) && !extraction)
        return Usage("--learn, --background and --mask are the background extraction's (METHOD 14)");
    file_picture replacement;
    if (background_spec != nullptr) {
        std::string path;
        int32_t bw = 0, bh = 0, bf = 0;
        if (!ParseBackground(background_spec, out_w, out_h, out_format, &path, &bw, &bh, &bf))
            return Usage("--background takes FILE[:WxH[:FMT]]");
        if (!replacement.Make(bf, bw, bh) || !replacement.Read(path.c_str())) {
            std::fprintf(stderr, "vppcli: cannot read a %dx%d background picture from %s\n", bw, bh, path.c_str());
            return 2;
        }
        if (!set(ns_vpp::krvCBackgroundExtraction::kParamBackground, &replacement.record)) return 1;
    }
    std::vector<uint8_t> mask_plane, masks;
    if (mask_path != nullptr) {
        mask_plane.assign(size_t(in_w) * in_h, 0);
        krvPicture m{};
        m.plane[0] = mask_plane.data();
        m.plane_size[0] = in_w * in_h;
        m.stride[0] = m.width = m.region_width = in_w;
        m.height = m.region_height = in_h;
        m.bit_depth = 8;
        m.format = kFormatLuma;
        if (!set(ns_vpp::krvCBackgroundExtraction::kParamMask, &m)) return 1;
    }
    if (learn.parameter >= 0) {
        std::memcpy(in.bytes.data(), input.data(), in.bytes.size());
        if (!Learn(vpp.get(), learn, in.record)) return 1;
    }
    std::optional<padded_i420> padded;
    if (extraction && out_format == ns_util::VIDEOFMT_I420) padded.emplace(out_w, out_h);

    std::vector<uint8_t> output;
    for (int64_t f = 0; f < frames; ++f) {
        std::memcpy(in.bytes.data(), input.data() + size_t(f) * in.bytes.size(), in.bytes.size());
        bool process = true;
        if (analysis) {
            int32_t decision = 0;
            int32_t* holder = &decision;
            const ns_util::krv_result rc = vpp->Control(static_cast<uint32_t>(method), &in.record, &holder);
            std::printf("decision %d code 0x%08x\n", decision, rc);
            process = decision == 1;
            if (!process && in.bytes.size() == out.bytes.size()) out.bytes = in.bytes;  // passed on unchanged
        }
        if (process) {
            krvPicture a = in.record, b = padded ? padded->record : out.record;
            krvPicture* bp = &b;
            const ns_util::krv_result rc =
                op >= 0 ? vpp->Control(ns_vpp::krv_vpp_packed_id(uint32_t(method), uint32_t(op)), &a, &bp)
                        : vpp->Process(static_cast<uint32_t>(method), &a, &b);
            std::printf("code 0x%08x\n", rc);
            if (ns_util::krv_failed(rc)) return 1;
            if (method == ns_vpp::krvCFaceDetect::kMethodId) PrintFaces(vpp.get());
            if (padded) padded->CopyTo(&out);
            masks.insert(masks.end(), mask_plane.begin(), mask_plane.end());
        }
        output.insert(output.end(), out.bytes.begin(), out.bytes.end());
    }
    if (!WriteAll(argv[5], output.data(), output.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", argv[5]);
        return 2;
    }
    if (mask_path != nullptr && !WriteAll(mask_path, masks.data(), masks.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", mask_path);
        return 2;
    }
    return 0;
}
