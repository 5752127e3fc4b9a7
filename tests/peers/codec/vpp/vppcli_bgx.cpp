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
//
// Exits 0 when the slot ran, 2 on bad use.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace {

int BgxUsage(const char* why) {
    std::fprintf(stderr,
                 "vppcli bgx: %s\n"
                 "usage: vppcli bgx box_u8|box_u16|solve_frame WxH IN OUT [--flags WORD]\n"
                 "       vppcli bgx solve_local IN OUT [--flags WORD]\n",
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

}  // namespace

int Bgx(int argc, char** argv) {
    // argv: vppcli bgx KERNEL [WxH] IN OUT [--flags WORD]
    if (argc < 5) return BgxUsage("too few arguments");
    const std::string kernel = argv[2];
    const bool sized = kernel != "solve_local";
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
    } else {
        return BgxUsage("KERNEL: box_u8, box_u16, solve_frame or solve_local");
    }
    if (!WriteFile(out_path, out.data(), out.size())) {
        std::fprintf(stderr, "vppcli: cannot write %s\n", out_path);
        return 2;
    }
    return 0;
}
