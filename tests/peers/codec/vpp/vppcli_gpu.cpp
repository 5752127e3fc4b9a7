// vppcli gpu: the GPU methods on PoCL's CPU device (the test device rules), for the peer
// scripts that check the kernels against models of their formulas.
//
//   vppcli gpu convert FMT WxH ROT IN OUT
//     FMT I420, NV12, NV21 or YUYV; OUT gets planar R, G, B of the picture turned by ROT
//     quarter turns clockwise.
//   vppcli gpu bgx MODE WxH RECORD SOURCE BACKGROUND ALPHA TABLE OUT
//     SOURCE and BACKGROUND planar R, G, B; RECORD the 48-byte parameter record (28-byte key
//     record in mode 3); ALPHA the matte with its margins ((W16 + 32) × (H16 + 8) bytes);
//     TABLE 361 × 181 32-bit limits (mode 1). Modes 0 and 1 write the matte then the block
//     flags into OUT, modes 2 and 3 the I420 picture.
// Exit 0 done, 1 a GPU call failed, 2 a file could not be read or written, 3 no OpenCL
// platform, 64 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/vpp/krv_vpp_cpu_facts.h"
#include "codec/vpp/rhq_background.h"
#include "codec/vpp/rhq_platform.h"
#include "codec/vpp/rhq_wrapper.h"
#include "os/module.h"

namespace {

using ns_rhq::rhqLinearDesc;
using ns_rhq::rhqParamEntry;
using ns_rhq::rhqPictureDesc;

std::vector<uint8_t> Read(const char* path) {
    std::vector<uint8_t> bytes;
    if (std::FILE* f = std::fopen(path, "rb")) {
        uint8_t buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

bool Write(const char* path, const void* data, size_t size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "vppcli gpu: %s\n"
                 "usage: vppcli gpu convert FMT WxH ROT IN OUT\n"
                 "       vppcli gpu bgx MODE WxH RECORD SOURCE BACKGROUND ALPHA TABLE OUT\n",
                 why);
    return 64;
}

// A w × h picture of `format` laid out plane after plane in `bytes`.
rhqPictureDesc Describe(int32_t format, int32_t w, int32_t h, uint8_t* bytes) {
    rhqPictureDesc d{};
    const int32_t area = w * h;
    int32_t sizes[3] = {area, 0, 0};
    int32_t strides[3] = {w, 0, 0};
    if (format == 1280) {
        sizes[1] = sizes[2] = area / 4;
        strides[1] = strides[2] = w / 2;
    } else if (format == 2048 || format == 2304) {
        sizes[1] = area / 2;
        strides[1] = w;
    } else if (format == 1792) {
        sizes[0] = 2 * area;
        strides[0] = 2 * w;
    } else {  // planar RGB
        sizes[1] = sizes[2] = area;
        strides[1] = strides[2] = w;
    }
    int32_t offset = 0;
    for (int k = 0; k < 3; ++k) {
        d.plane[k] = sizes[k] != 0 ? bytes + offset : nullptr;
        d.plane_size[k] = sizes[k];
        d.stride[k] = strides[k];
        offset += sizes[k];
    }
    d.width = d.region[2] = w;
    d.height = d.region[3] = h;
    d.format = format;
    return d;
}

size_t Bytes(const rhqPictureDesc& d) {
    return size_t(d.plane_size[0]) + size_t(d.plane_size[1]) + size_t(d.plane_size[2]);
}

uint64_t StillClock() {
    return 0;  // PoCL compiles each kernel on its first launch: no budget here
}

struct gpu {
    std::unique_ptr<ns_rhq::rhqPlatformImp> platform;
    std::unique_ptr<ns_rhq::rhqWrapper> wrapper;

    bool Ready() {
        ns_rhq::rhqDevicePolicy policy;
        policy.rule = ns_rhq::rhqDevicePolicy::rules::test;
        const ns_rhq::rhqTestRuntimeScope runtime(policy, os::system_library_path("libOpenCL.so.1"));
        rhqPlatform* made = nullptr;
        if (rhqCreatePlatform(&made, nullptr) != 0) return false;
        platform.reset(static_cast<ns_rhq::rhqPlatformImp*>(made));
        if (platform->WaitForSetUp() != 0) return false;
        ns_util::krv_result code = 0;
        wrapper = ns_rhq::rhqWrapper::Create(platform.get(), &code);
        return wrapper != nullptr && wrapper->InitMethod(0) == 0 && wrapper->InitMethod(1) == 0;
    }
};

int Convert(char** argv, gpu& g) {
    const std::string name = argv[3];
    const int32_t format = name == "I420" ? 1280 : name == "NV12" ? 2048 : name == "NV21" ? 2304 : name == "YUYV" ? 1792 : 0;
    int w = 0, h = 0, rotation = -1;
    if (format == 0) return Usage("FMT is I420, NV12, NV21 or YUYV");
    if (std::sscanf(argv[4], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w % 2 || h % 2) return Usage("bad WxH");
    if (std::sscanf(argv[5], "%d", &rotation) != 1) return Usage("bad ROT");
    std::vector<uint8_t> in = Read(argv[6]);
    rhqPictureDesc source = Describe(format, w, h, in.data());
    if (in.size() != Bytes(source)) return 2;
    const bool turned = rotation % 2 == 1;
    std::vector<uint8_t> out(size_t(3) * size_t(w) * size_t(h));
    rhqPictureDesc target = Describe(13, turned ? h : w, turned ? w : h, out.data());
    int32_t code = rotation;
    rhqParamEntry entries[3] = {{0, &source, 0}, {0, &target, 0}, {0, &code, 0}};
    if (g.wrapper->SetParam(1, entries, 3) != 0 || g.wrapper->RunMethod(1) != 0) return 1;
    return Write(argv[7], out.data(), out.size()) ? 0 : 2;
}

int Background(char** argv, gpu& g) {
    int mode = -1, w = 0, h = 0;
    if (std::sscanf(argv[3], "%d", &mode) != 1 || mode < 0 || mode > 3) return Usage("MODE is 0 to 3");
    if (std::sscanf(argv[4], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0 || w % 2 || h % 2) return Usage("bad WxH");
    std::vector<uint8_t> record = Read(argv[5]);
    std::vector<uint8_t> source = Read(argv[6]);
    std::vector<uint8_t> background = Read(argv[7]);
    std::vector<uint8_t> alpha = Read(argv[8]);
    std::vector<uint8_t> table = Read(argv[9]);
    const int aw = (w + 15) / 16 * 16, ah = (h + 15) / 16 * 16;
    const size_t planes = size_t(3) * size_t(w) * size_t(h);
    if (record.size() != (mode == 3 ? 28u : 48u) || source.size() != planes || background.size() != planes ||
        alpha.size() != size_t(aw + 32) * size_t(ah + 8) || table.size() != size_t(361 * 181 * 4))
        return 2;
    std::vector<uint8_t> flags(size_t(aw / 16) * size_t(ah / 16), 0);
    std::vector<uint8_t> output(size_t(w) * size_t(h) * 3 / 2, 0);
    rhqPictureDesc src = Describe(13, w, h, source.data());
    rhqPictureDesc bg = Describe(13, w, h, background.data());
    rhqPictureDesc out = Describe(1280, w, h, output.data());
    rhqLinearDesc linear[2] = {{alpha.data(), 0, nullptr, 2, aw + 32, ah + 8, aw + 32},
                               {flags.data(), 0, nullptr, 2, aw / 16, ah / 16, aw / 16}};
    rhqLinearDesc limits = {table.data(), 0, nullptr, 1, 361 * 181 * 4, 1, 361 * 181 * 4};
    int32_t changed = 0;
    // The pictures go up here: the compositing modes take them from GPU memory.
    ns_rhq::rhqBuffer* in = g.wrapper->BufferList().AcquirePicture(&src, mode, &changed);
    ns_rhq::rhqBuffer* back = g.wrapper->BufferList().AcquirePictureByHandle(&bg, mode, &changed);
    if (in == nullptr || back == nullptr || in->Transfer(1) != 0 || back->Transfer(1) != 0) return 1;
    int32_t m = mode;
    rhqParamEntry entries[7] = {{0, &m, 0},          {1, &src, 1}, {2, &out, 0}, {3, &bg, 1},
                                {4, record.data(), 0}, {5, linear, 0}, {6, &limits, 0}};
    if (mode >= 2) {
        // And the matte the file gives.
        ns_rhq::rhqBuffer* matte = g.wrapper->BufferList().AcquireLinear(&linear[0], mode, &changed);
        if (matte == nullptr || matte->Transfer(1) != 0) return 1;
        entries[5].value = 1;
    }
    if (g.wrapper->SetParam(0, entries, mode == 1 ? 7 : 6) != 0 || g.wrapper->RunMethod(0) != 0) return 1;
    if (mode >= 2) return Write(argv[10], output.data(), output.size()) ? 0 : 2;
    for (void* host : {static_cast<void*>(alpha.data()), static_cast<void*>(flags.data())}) {
        ns_rhq::rhqMappedQuery query{host, nullptr};
        rhqParamEntry request{0, &query, 0};
        if (g.wrapper->QueryBuffer(0, &request, 0, 1, 0) != 0 || query.mapped == nullptr) return 1;
        std::memcpy(host, query.mapped, host == alpha.data() ? alpha.size() : flags.size());
    }
    std::vector<uint8_t> both(alpha);
    both.insert(both.end(), flags.begin(), flags.end());
    return Write(argv[10], both.data(), both.size()) ? 0 : 2;
}

}  // namespace

int Gpu(int argc, char** argv) {
    const bool convert = argc == 8 && std::strcmp(argv[2], "convert") == 0;
    const bool bgx = argc == 11 && std::strcmp(argv[2], "bgx") == 0;
    if (!convert && !bgx) return Usage("which GPU method, with its arguments");
    ns_vpp::krv_vpp_cpu_facts facts = ns_vpp::krv_vpp_current_cpu_facts();
    facts.clock_us = &StillClock;
    const ns_vpp::krv_vpp_cpu_facts_override clock(facts);
    // Kept until exit: the ICD loader keeps its platform list for the process's life, which
    // the leak check would count as lost once the platform unloaded the run time.
    static gpu& g = *new gpu;
    if (!g.Ready()) {
        std::fprintf(stderr, "vppcli gpu: no OpenCL platform (scripts/setup installs PoCL)\n");
        return 3;
    }
    return convert ? Convert(argv, g) : Background(argv, g);
}
