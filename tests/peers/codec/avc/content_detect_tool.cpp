// Runs content detection over I420 pictures from stdin, with the plain kernels and with those
// this processor's flag word picks, for a script that classifies the same pictures with numpy.
//
// stdin, records of: u16 width, u16 height (multiples of 16), u8 mode (1 or 2), then the Y, U
// and V planes without padding. Each record is a fresh detector over the whole picture, no
// reference, one job.
// stdout: u32 count of forms, then per form and record: the class, gradient and distinct-value
// maps (one byte per macroblock each, raster order) and the content flag as one byte.
//
// With --scores: stdin is records of eleven i32 (horizontal sum, count, maximum, vertical sum,
// count, maximum, distinct values, near-flat, chroma, whole area, size log2), stdout one i32
// block score per record.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/avc/krv_content_detect.h"
#include "codec/util/krv_cpu.h"

namespace {

using namespace ns_avc;

struct record_in {
    int width, height;
    int32_t mode;
    std::vector<uint8_t> planes;
};

int scores(const std::vector<uint8_t>& input) {
    constexpr size_t kWords = 11;
    for (size_t at = 0; at + 4 * kWords <= input.size(); at += 4 * kWords) {
        int32_t v[kWords];
        std::memcpy(v, input.data() + at, sizeof(v));
        krvContentScoreInput in{};
        in.sum[0] = v[0], in.count[0] = v[1], in.max[0] = v[2];
        in.sum[1] = v[3], in.count[1] = v[4], in.max[1] = v[5];
        in.distinct = v[6];
        in.near_flat = v[7] != 0;
        in.chroma = v[8] != 0;
        in.whole = v[9] != 0;
        in.size_log2 = v[10];
        const int32_t score = krvContentScoreBlock(in);
        std::fwrite(&score, 4, 1, stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> input;
    for (int c; (c = std::getchar()) != EOF;) input.push_back(uint8_t(c));
    if (argc > 1 && std::strcmp(argv[1], "--scores") == 0) return scores(input);
    std::vector<record_in> records;
    for (size_t at = 0; at + 5 <= input.size();) {
        record_in r;
        r.width = input[at] | input[at + 1] << 8;
        r.height = input[at + 2] | input[at + 3] << 8;
        r.mode = input[at + 4];
        at += 5;
        const size_t size = size_t(r.width) * r.height * 3 / 2;
        if (r.width % 16 || r.height % 16 || at + size > input.size()) return 1;
        r.planes.assign(input.begin() + ptrdiff_t(at), input.begin() + ptrdiff_t(at + size));
        at += size;
        records.push_back(std::move(r));
    }
    std::vector<uint32_t> words{0};
    if (ns_util::g_krvCpuFlags != 0) words.push_back(ns_util::g_krvCpuFlags);
    const uint32_t count = uint32_t(words.size());
    std::fwrite(&count, 4, 1, stdout);
    for (const uint32_t word : words) {
        for (record_in& r : records) {
            krv_result made = 0;
            krvCContentDetect detector(word, &made);
            if (made != 0) return 1;
            ns_util::krvPicture p{};
            const size_t luma = size_t(r.width) * r.height;
            p.plane[0] = r.planes.data();
            p.plane[1] = p.plane[0] + luma;
            p.plane[2] = p.plane[1] + luma / 4;
            p.width = p.region_width = r.width;
            p.height = p.region_height = r.height;
            p.stride[0] = r.width;
            p.stride[1] = p.stride[2] = r.width / 2;
            p.format = ns_util::VIDEOFMT_I420;
            const int32_t whole[] = {0, 0, r.width, r.height};
            krvContentRegions regions{whole, 0, 1};
            if (detector.SetParam(krvCContentDetect::kMode, &r.mode) ||
                detector.SetParam(krvCContentDetect::kRegions, &regions) || detector.Process(&p, nullptr))
                return 1;
            const krvContentMap& map = detector.map();
            const size_t mbs = size_t(map.mb_width) * size_t(map.mb_height);
            std::fwrite(map.classes, 1, mbs, stdout);
            std::fwrite(map.gradients, 1, mbs, stdout);
            std::fwrite(map.distinct, 1, mbs, stdout);
            const uint8_t flag = uint8_t(detector.content_flag());
            std::fwrite(&flag, 1, 1, stdout);
        }
    }
    return 0;
}
