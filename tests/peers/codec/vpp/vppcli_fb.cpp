// vppcli fb: one face beautification kernel on a file holding one 8-bit plane (W × H bytes,
// rows without gaps), the member the CPU-flag word picks, for the peer scripts:
//
//   vppcli fb down2 WxH IN OUT [--flags WORD]
//     OUT receives the (W / 2) × (H / 2) averages.
//   vppcli fb integral WxH IN OUT [--flags WORD]
//     OUT receives the W × H running sums (little-endian uint32), then the sums of squares
//     (uint64).
//   vppcli fb box WxH IN OUT [--flags WORD]
//     the 3 × 3 window statistics of the (W − 2) × (H − 2) inner pixels: OUT receives the
//     means (bytes), then the variances (little-endian int16).
//
// Exits 0 when the kernel ran, 2 on bad use.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_fb_kernels.h"

namespace {

int FbUsage(const char* why) {
    std::fprintf(stderr, "vppcli fb: %s\nusage: vppcli fb down2|integral|box WxH IN OUT [--flags WORD]\n", why);
    return 2;
}

template <class T>
void Append(std::vector<uint8_t>* out, const std::vector<T>& values) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    out->insert(out->end(), bytes, bytes + values.size() * sizeof(T));  // x86-64: little-endian
}

}  // namespace

int Fb(int argc, char** argv) {
    if (argc < 6) return FbUsage("too few arguments");
    const std::string kernel = argv[2];
    int32_t w = 0, h = 0;
    if (std::sscanf(argv[3], "%" SCNd32 "x%" SCNd32, &w, &h) != 2 || w < 3 || h < 3 || w > 8192 || h > 8192)
        return FbUsage("WxH must be 3x3 to 8192x8192");
    uint32_t flags = ns_util::g_krvCpuFlags;
    for (int i = 6; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--flags") != 0 || i + 1 >= argc) return FbUsage("unknown option");
        flags = uint32_t(std::strtoul(argv[i + 1], nullptr, 0));
    }
    std::vector<uint8_t> plane(size_t(w) * h);
    std::FILE* f = std::fopen(argv[4], "rb");
    const bool read = f != nullptr && std::fread(plane.data(), 1, plane.size(), f) == plane.size();
    if (f != nullptr) std::fclose(f);
    if (!read) return FbUsage("cannot read W x H bytes from IN");

    const ns_vpp::krv_fb_kernels k = ns_vpp::krv_fb_kernels_for(flags);
    std::vector<uint8_t> out;
    // The integral images with their zero row and column before the plane.
    const int32_t stride = w + 1;
    std::vector<uint32_t> sum(size_t(stride) * (h + 1), 0);
    std::vector<uint64_t> sq(sum.size(), 0);
    if (kernel == "integral" || kernel == "box")
        k.integral(sum.data() + stride + 1, sq.data() + stride + 1, stride, plane.data(), w, h, w);
    if (kernel == "down2") {
        std::vector<uint8_t> half(size_t(w / 2) * (h / 2));
        k.down2(plane.data(), w, half.data(), w / 2, w / 2, h / 2);
        out = half;
    } else if (kernel == "integral") {
        std::vector<uint32_t> s;
        std::vector<uint64_t> q;
        for (int32_t y = 1; y <= h; ++y) {
            s.insert(s.end(), sum.begin() + int64_t(y) * stride + 1, sum.begin() + int64_t(y + 1) * stride);
            q.insert(q.end(), sq.begin() + int64_t(y) * stride + 1, sq.begin() + int64_t(y + 1) * stride);
        }
        Append(&out, s);
        Append(&out, q);
    } else if (kernel == "box") {
        const int32_t iw = w - 2, ih = h - 2;
        std::vector<uint8_t> mean(size_t(iw) * ih);
        std::vector<int16_t> var(mean.size());
        const int64_t centre = int64_t(2) * stride + 2;
        k.box_stats(mean.data(), iw, var.data(), iw, sum.data() + centre, sq.data() + centre, stride, iw, ih, 1);
        out = mean;
        Append(&out, var);
    } else {
        return FbUsage("unknown kernel");
    }
    std::FILE* o = std::fopen(argv[5], "wb");
    const bool written = o != nullptr && std::fwrite(out.data(), 1, out.size(), o) == out.size();
    if (o != nullptr) std::fclose(o);
    if (!written) return FbUsage("cannot write OUT");
    return 0;
}
