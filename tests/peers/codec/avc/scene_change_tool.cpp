// Runs the scene-change detector on luma pairs from stdin, with the plain kernels and with
// those this processor's flag word picks, for a script that computes the same decisions with
// numpy.
//
// stdin, records of: u16 width, u16 height, then the reference's and the current luma
// (rows without padding).
// stdout: u32 count of forms, then per form and record, as int64 values: the changed-block
// count against the reference, the decision without and the decision with the fade re-test.
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

#include "codec/avc/krv_scene_change.h"
#include "codec/util/krv_cpu.h"

namespace {

using namespace ns_avc;

struct record_in {
    int width, height;
    std::vector<uint8_t> ref, cur;
};

ns_util::krvPicture luma(std::vector<uint8_t>& plane, int width, int height) {
    ns_util::krvPicture p{};
    p.plane[0] = plane.data();
    p.width = p.region_width = width;
    p.height = p.region_height = height;
    p.stride[0] = width;
    return p;
}

}  // namespace

int main() {
    std::vector<uint8_t> input;
    for (int c; (c = std::getchar()) != EOF;) input.push_back(uint8_t(c));
    std::vector<record_in> records;
    for (size_t at = 0; at + 4 <= input.size();) {
        record_in r;
        r.width = input[at] | input[at + 1] << 8;
        r.height = input[at + 2] | input[at + 3] << 8;
        at += 4;
        const size_t size = size_t(r.width) * r.height;
        if (at + 2 * size > input.size()) return 1;
        r.ref.assign(input.begin() + ptrdiff_t(at), input.begin() + ptrdiff_t(at + size));
        r.cur.assign(input.begin() + ptrdiff_t(at + size), input.begin() + ptrdiff_t(at + 2 * size));
        at += 2 * size;
        records.push_back(std::move(r));
    }
    std::vector<uint32_t> words{0};
    if (ns_util::g_krvCpuFlags & ns_util::krv_cpu::sse2) words.push_back(ns_util::krv_cpu::sse2);
    if (ns_util::g_krvCpuFlags & ns_util::krv_cpu::avx2) words.push_back(ns_util::g_krvCpuFlags);
    const uint32_t count = uint32_t(words.size());
    std::fwrite(&count, 4, 1, stdout);
    for (const uint32_t word : words) {
        krv_result made = 0;
        krvCSceneChangeDetect detector(word, &made);
        if (made != 0) return 1;
        for (record_in& r : records) {
            ns_util::krvPicture ref = luma(r.ref, r.width, r.height), cur = luma(r.cur, r.width, r.height);
            int64_t out[3] = {detector.kernel()(r.width >> 3, r.height >> 3, r.cur.data(), r.width, r.ref.data(),
                                                r.width, krvCSceneChangeDetect::kBlockSadThreshold)};
            for (int32_t retest = 0; retest < 2; ++retest) {
                int32_t flag = -1;
                if (detector.SetParam(0, &ref) || detector.SetParam(1, &retest) || detector.Process(&cur, nullptr) ||
                    detector.GetParam(2, &flag))
                    return 1;
                out[1 + retest] = flag;
            }
            std::fwrite(out, sizeof(int64_t), 3, stdout);
        }
    }
    return 0;
}
