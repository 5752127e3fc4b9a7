// vppcli bgx: one slot of the background extraction's kernel table on a file of its inputs,
// the form the CPU-flag word picks, for the peer scripts:
//
//   vppcli bgx box_u8|box_u16 WxH IN OUT [--flags WORD]
//     slots 19 and 20 with radius 7: IN holds the plane padded by 7 samples on every side,
//     (W + 14) × (H + 14) bytes or little-endian 16-bit values, rows without gaps; OUT
//     receives the W × H sums as little-endian int32.
//   vppcli bgx solve_frame WxH IN OUT [--flags WORD]
//     slot 17: IN holds the scale (a little-endian float) and the thirteen W × H sum planes
//     (int32, in the order ΣR, ΣG, ΣB, Σα, ΣRR, ΣGG, ΣBB, ΣRG, ΣRB, ΣGB, ΣRα, ΣGα, ΣBα);
//     OUT receives the planes aR, aG, aB and b as floats.
//   vppcli bgx solve_local IN OUT [--flags WORD]
//     slot 13: IN holds the four column scales (floats) and the 13 × 16 sums of a 4 × 4
//     block (int32); OUT receives aR, aG, aB and b, 16 floats each.
//   vppcli bgx measures IN OUT
//     IN holds colours as R, G, B bytes; OUT receives for each its hue, chroma, region luma
//     and block luma as little-endian int16.
//   vppcli bgx blocks WxH IN OUT [--flags WORD]
//     the block statistics of a picture: IN holds the R, G and B planes of W × H bytes each
//     (rows without gaps; the extraction's planes beyond them, up to whole 16 × 16 blocks,
//     stay 0); OUT receives per block, in raster order, 12 bytes: mean R, G, B, textured,
//     luma and chroma variation (little-endian uint16 each), hue (uint16), chroma, luma.
//     The frame runs on the slices the processor and the picture size give.
//   vppcli bgx correlation IN OUT
//     IN holds records of a little-endian uint32 n followed by n int32 x values and n int32
//     y values; OUT receives per record the off-key correlation (r² × 1000 with the sign bit
//     for a slope that is not positive) as a little-endian int32, 0 when a vector has no
//     variance.
//   vppcli bgx refine WxH IN OUT [--flags WORD]
//     the guided refinement of a frame (W and H multiples of 16): IN holds the R, G and B
//     planes of W × H bytes and a quarter-resolution alpha of W/4 × H/4 bytes; after the
//     block statistics every block gets the local filter and the whole-frame filter's
//     coefficients (solid backdrop); OUT receives the refined and the guided alpha, W/4 × H/4
//     bytes each.
//   vppcli bgx clip green|blue|beige WxH FRAMES OUT [PARTS]
//     the tests' seeded clip (tests/codec/vpp/bgx_clip.h): a person walking 2 px per frame in
//     front of a green screen, a blue screen or a beige wall; OUT receives FRAMES I420
//     frames (the library's conversion), PARTS one byte per pixel and frame, 255 for the
//     person.
//
// Exits 0 when the slot ran, 2 on bad use.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/bgx_clip.h"
#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_color_space_cvt.h"
#include "codec/vpp/krv_bg_region.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace {

int BgxUsage(const char* why) {
    std::fprintf(stderr,
                 "vppcli bgx: %s\n"
                 "usage: vppcli bgx box_u8|box_u16|solve_frame|blocks|refine WxH IN OUT [--flags WORD]\n"
                 "       vppcli bgx solve_local|radii IN OUT [--flags WORD]\n"
                 "       vppcli bgx measures|correlation|key_tables IN OUT\n"
                 "       vppcli bgx clip green|blue|beige WxH FRAMES OUT [PARTS]\n",
                 why);
    return 2;
}

bool ReadFile(const char* path, std::vector<uint8_t>* bytes) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        bytes->insert(bytes->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

bool WriteFile(const char* path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

// The values of a little-endian file part (this program runs on little-endian machines).
template <class V>
std::vector<V> Take(const std::vector<uint8_t>& bytes, size_t* at, size_t count) {
    std::vector<V> v(count);
    std::memcpy(v.data(), bytes.data() + *at, count * sizeof(V));
    *at += count * sizeof(V);
    return v;
}

// Appends v as `bytes` little-endian bytes.
void PutLe(std::vector<uint8_t>* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out->push_back(uint8_t(v >> (8 * i)));
}

std::vector<uint8_t> Measures(const std::vector<uint8_t>& in) {
    // The chroma reads its roots from the extraction's table.
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(ns_vpp::krvCBackgroundExtraction::Create(0));
    std::vector<uint8_t> out;
    if (x == nullptr || x->EnsureSize(16, 16) != 0) return out;
    for (size_t i = 0; i + 3 <= in.size(); i += 3) {
        const int32_t r = in[i], g = in[i + 1], b = in[i + 2];
        const int32_t hue = ns_vpp::krv_bg_hue(r, g, b);
        PutLe(&out, uint32_t(hue), 2);
        PutLe(&out, uint32_t(ns_vpp::krv_bg_chroma(x->Sqrt10(), r, g, b)), 2);
        PutLe(&out, uint32_t(ns_vpp::krv_bg_region_luma(r, g, b)), 2);
        PutLe(&out, uint32_t(ns_vpp::krv_bg_block_luma(r, g, b)), 2);
    }
    return out;
}

// Empty when the object cannot be made or sized.
std::vector<uint8_t> Blocks(const std::vector<uint8_t>& in, int32_t w, int32_t h, uint32_t flags) {
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(ns_vpp::krvCBackgroundExtraction::Create(flags));
    std::vector<uint8_t> out;
    if (x == nullptr) return out;
    x->ChooseSlices(w, h);
    if (x->EnsureSize(w, h) != 0) return out;
    auto& p = x->ConvertedInput();
    for (int k = 0; k < 3; ++k)
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(p.plane[k] + size_t(y) * p.stride[k], in.data() + (size_t(k) * h + y) * w, size_t(w));
    if (x->ComputeBlockStats() != 0) return out;
    for (int32_t i = 0; i < x->BlockCount(); ++i) {
        const ns_vpp::krvBgBlock& b = x->Blocks()[i];
        out.insert(out.end(), {b.meanR, b.meanG, b.meanB, b.textured});
        PutLe(&out, b.lumaVariation, 2);
        PutLe(&out, b.chromaVariation, 2);
        PutLe(&out, b.hue, 2);
        out.insert(out.end(), {b.chroma, b.luma});
    }
    return out;
}

// Empty when the object cannot be made or sized.
std::vector<uint8_t> Refine(const std::vector<uint8_t>& in, int32_t w, int32_t h, uint32_t flags) {
    std::unique_ptr<ns_vpp::krvCBackgroundExtraction> x(ns_vpp::krvCBackgroundExtraction::Create(flags));
    std::vector<uint8_t> out;
    if (x == nullptr || x->EnsureSize(w, h) != 0) return out;
    auto& p = x->ConvertedInput();
    for (int k = 0; k < 3; ++k)
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(p.plane[k] + size_t(y) * p.stride[k], in.data() + (size_t(k) * h + y) * w, size_t(w));
    if (x->ComputeBlockStats() != 0) return out;
    const int32_t qw = w / 4, qh = h / 4, qs = x->QuarterStride();
    for (int32_t y = 0; y < qh; ++y)
        std::memcpy(x->KeyedPlane() + int64_t(y) * qs, in.data() + 3 * size_t(w) * h + size_t(y) * qw,
                    size_t(qw));
    const uint8_t key[3] = {40, 200, 60};
    x->UseSolidKey(key);
    x->ChooseKeyer();
    const int32_t ring = x->RingIndex();
    for (uint8_t* plane :
         {x->RingPlane(ring, 0), x->RingPlane(ring, 1), x->RingPlane(ring, 2), x->KeyedPlane()})
        ns_vpp::krvCBackgroundExtraction::ExtendBorders(plane, qs, qw, qh, 2);
    x->PrepareGuidedFrame();
    x->SolveGuidedFrame();
    for (int32_t i = 0; i < x->BlockCount(); ++i) {
        x->RefineBlockLocal(x->Blocks() + i, 0);
        x->ApplyGuidedBlock(x->Blocks() + i);
    }
    for (const uint8_t* plane : {x->RingPlane(ring, 3), x->GuidedPlane()})
        for (int32_t y = 0; y < qh; ++y)
            out.insert(out.end(), plane + int64_t(y) * qs, plane + int64_t(y) * qs + qw);
    return out;
}

}  // namespace

// The clip's frames as I420 and its parts.
static int Clip(int argc, char** argv) {
    using ns_vpp::bgx_test::bgx_clip;
    if (argc != 7 && argc != 8) return BgxUsage("clip takes green|blue|beige WxH FRAMES OUT [PARTS]");
    const std::string kind = argv[3];
    if (kind != "green" && kind != "blue" && kind != "beige") return BgxUsage("clip: green, blue or beige");
    int32_t w = 0, h = 0, frames = 0;
    if (std::sscanf(argv[4], "%" SCNd32 "x%" SCNd32, &w, &h) != 2 || w < 16 || h < 16 || w > 4096 || h > 4096 ||
        (w | h) & 1)
        return BgxUsage("clip: bad WxH (even, 16..4096)");
    if (std::sscanf(argv[5], "%" SCNd32, &frames) != 1 || frames < 1 || frames > 10000)
        return BgxUsage("clip: FRAMES 1..10000");
    const bgx_clip clip(kind == "green" ? bgx_clip::green_screen : kind == "blue" ? bgx_clip::blue_screen
                                                                                  : bgx_clip::beige_wall,
                        w, h, 7);
    std::unique_ptr<ns_vpp::krvCColorSpaceCvt> cvt(ns_vpp::krvCColorSpaceCvt::Create(ns_util::g_krvCpuFlags));
    if (cvt == nullptr) return BgxUsage("no memory for the converter");
    const size_t n = size_t(w) * h;
    std::vector<uint8_t> yuv(n * 3 / 2), frames_out, parts_out;
    for (int32_t f = 0; f < frames; ++f) {
        std::vector<uint8_t> rgb = clip.Planar(f);
        ns_util::krvPicture from{}, to{};
        for (int k = 0; k < 3; ++k) {
            from.plane[k] = rgb.data() + k * n;
            from.stride[k] = w;
            from.plane_size[k] = int32_t(n);
        }
        from.width = from.region_width = to.width = to.region_width = w;
        from.height = from.region_height = to.height = to.region_height = h;
        from.format = ns_util::VIDEOFMT_RGB_PLANAR;
        to.format = ns_util::VIDEOFMT_I420;
        to.plane[0] = yuv.data(), to.plane[1] = yuv.data() + n, to.plane[2] = yuv.data() + n + n / 4;
        to.stride[0] = w, to.stride[1] = to.stride[2] = w / 2;
        to.plane_size[0] = int32_t(n), to.plane_size[1] = to.plane_size[2] = int32_t(n / 4);
        from.bit_depth = to.bit_depth = 8;
        if (ns_util::krv_failed(cvt->Process(&from, &to))) return BgxUsage("clip: the conversion failed");
        frames_out.insert(frames_out.end(), yuv.begin(), yuv.end());
        if (argc == 8) {
            const std::vector<uint8_t> parts = clip.Parts(f);
            parts_out.insert(parts_out.end(), parts.begin(), parts.end());
        }
    }
    if (!WriteFile(argv[6], frames_out.data(), frames_out.size()) ||
        (argc == 8 && !WriteFile(argv[7], parts_out.data(), parts_out.size())))
        return BgxUsage("clip: cannot write");
    return 0;
}

int Bgx(int argc, char** argv) {
    // argv: vppcli bgx KERNEL [WxH] IN OUT [--flags WORD]
    if (argc > 2 && std::strcmp(argv[2], "clip") == 0) return Clip(argc, argv);
    if (argc < 5) return BgxUsage("too few arguments");
    const std::string kernel = argv[2];
    const bool sized = kernel != "solve_local" && kernel != "measures" && kernel != "correlation" &&
                       kernel != "key_tables" && kernel != "radii";
    const int positional = sized ? 6 : 5;  // vppcli bgx KERNEL [WxH] IN OUT
    uint32_t flags = ns_util::g_krvCpuFlags;
    if (argc == positional + 2 && std::strcmp(argv[positional], "--flags") == 0) {
        char* end = nullptr;
        flags = uint32_t(std::strtoul(argv[positional + 1], &end, 0));
        if (*end != '\0') return BgxUsage("--flags takes a number");
    } else if (argc != positional) {
        return BgxUsage("wrong arguments");
    }
    int32_t w = 0, h = 0;
    if (sized &&
        (std::sscanf(argv[3], "%" SCNd32 "x%" SCNd32, &w, &h) != 2 || w < 1 || h < 1 || w > 8192 || h > 8192))
        return BgxUsage("bad WxH");
    const char* in_path = argv[positional - 2];
    const char* out_path = argv[positional - 1];
    std::vector<uint8_t> in;
    if (!ReadFile(in_path, &in)) return BgxUsage("cannot read IN");
    const ns_vpp::krvBgxKernelTable k = ns_vpp::krv_bgx_kernels_for(flags);
    const size_t n = size_t(w) * h, padded = size_t(w + 14) * (h + 14);
    size_t at = 0;
    std::vector<uint8_t> out;
    const auto put = [&out](const auto& v) {
        const auto* p = reinterpret_cast<const uint8_t*>(v.data());
        out.assign(p, p + v.size() * sizeof(v[0]));
    };
    if (kernel == "box_u8" || kernel == "box_u16") {
        const bool wide = kernel == "box_u16";
        if (in.size() != padded * (wide ? 2 : 1)) return BgxUsage("IN must hold the plane padded by 7");
        std::vector<int32_t> sums(n);
        const int32_t stride = w + 14;
        if (wide) {
            const std::vector<uint16_t> src = Take<uint16_t>(in, &at, padded);
            std::vector<int32_t> scratch(size_t(w) + 16);
            k.box_sums_u16(sums.data(), w, src.data() + 7 * stride + 7, stride, h, w, 7, scratch.data());
        } else {
            std::vector<uint16_t> scratch(size_t(w) + 16);
            k.box_sums_u8(sums.data(), w, in.data() + 7 * stride + 7, stride, h, w, 7, scratch.data());
        }
        put(sums);
    } else if (kernel == "solve_frame") {
        if (in.size() != sizeof(float) + 13 * n * sizeof(int32_t))
            return BgxUsage("IN must hold a scale and 13 planes");
        const std::vector<float> scale = Take<float>(in, &at, 1);
        const std::vector<int32_t> sums = Take<int32_t>(in, &at, 13 * n);
        std::vector<float> coef(4 * n);
        k.solve_frame(coef.data(), coef.data() + n, coef.data() + 2 * n, coef.data() + 3 * n, scale.data(),
                      sums.data(), int32_t(n), w, h, w);
        put(coef);
    } else if (kernel == "solve_local") {
        if (in.size() != 4 * sizeof(float) + 208 * sizeof(int32_t))
            return BgxUsage("IN must hold 4 scales and 208 sums");
        const std::vector<float> scale = Take<float>(in, &at, 4);
        const std::vector<int32_t> sums = Take<int32_t>(in, &at, 208);
        std::vector<float> coef(64);
        k.solve_local(coef.data(), sums.data(), scale.data());
        put(coef);
    } else if (kernel == "measures") {
        if (in.size() % 3 != 0) return BgxUsage("IN must hold R, G, B triples");
        out = Measures(in);
        if (out.size() != in.size() / 3 * 8) return BgxUsage("the extraction could not be made");
    } else if (kernel == "blocks") {
        if (in.size() != 3 * n) return BgxUsage("IN must hold three W x H planes");
        out = Blocks(in, w, h, flags);
        if (out.empty()) return BgxUsage("the extraction could not be made or sized");
    } else if (kernel == "correlation") {
        while (at < in.size()) {
            if (in.size() - at < 4) return BgxUsage("IN ends inside a record");
            const uint32_t count = Take<uint32_t>(in, &at, 1)[0];
            if ((in.size() - at) / 8 < count) return BgxUsage("IN ends inside a record");
            const std::vector<int32_t> x = Take<int32_t>(in, &at, count);
            const std::vector<int32_t> y = Take<int32_t>(in, &at, count);
            int32_t permille = 0;
            ns_vpp::krv_correlation_permille(x.data(), y.data(), int32_t(count), &permille);
            PutLe(&out, uint32_t(permille), 4);
        }
    } else if (kernel == "refine") {
        if (w % 16 != 0 || h % 16 != 0) return BgxUsage("refine takes whole 16 x 16 blocks");
        if (in.size() != 3 * n + n / 16)
            return BgxUsage("IN must hold three W x H planes and a quarter alpha");
        out = Refine(in, w, h, flags);
        if (out.empty()) return BgxUsage("the extraction could not be made or sized");
    } else if (kernel == "key_tables") {
        // IN is not read beyond its existence. OUT: integer cosine and sine (360 i16 each),
        // the arc-cosine table (4097 bytes) and the direction table (360 × B, G, R, 0).
        const auto append = [&out](const void* p, size_t bytes) {
            const auto* b = static_cast<const uint8_t*>(p);
            out.insert(out.end(), b, b + bytes);
        };
        append(ns_vpp::krv_bg_int_cos_table(), 360 * sizeof(int16_t));
        append(ns_vpp::krv_bg_int_sin_table(), 360 * sizeof(int16_t));
        append(ns_vpp::krv_bg_acos_table(), 4097);
        append(ns_vpp::krv_bg_direction_table(), 360 * 4);
    } else if (kernel == "radii") {
        // IN: records of four int32 a, b, c, d; OUT: 181 u16 radii per record (slot 1).
        if (in.size() % 16 != 0) return BgxUsage("IN must hold records of four int32");
        std::vector<uint16_t> radii;
        while (at < in.size()) {
            const std::vector<int32_t> r = Take<int32_t>(in, &at, 4);
            uint16_t row[181];
            k.ellipse_radii(row, r[0], r[1], r[2], r[3], ns_vpp::krv_bg_cos2_table(), ns_vpp::krv_bg_sin2_table());
            radii.insert(radii.end(), row, row + 181);
        }
        put(radii);
    } else {
        return BgxUsage("KERNEL: box_u8, box_u16, solve_frame, solve_local, measures, blocks, correlation, refine, "
                        "key_tables or radii");
    }
    if (!WriteFile(out_path, out.data(), out.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", out_path);
        return 2;
    }
    return 0;
}
