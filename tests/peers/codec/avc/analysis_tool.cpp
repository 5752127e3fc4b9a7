// Runs the encoder's picture statistics, background detection and adaptive quantisation on
// picture pairs from stdin, through the plain classes and the classes this processor's
// flag word picks, for a script that computes the same numbers with numpy.
//
// stdin, records of: u16 width, u16 height (multiples of 16), u16 the reference's noise
// level, u8 job count, u8 adaptive-quantisation mode (1 or 2), u8 reference class, then
// the current picture's Y, U, V planes and the reference's (I420, rows without padding).
// stdout: u32 count of forms, then per form and record, as int64 values:
//   for each kind in 1, 12, 15, 113, 125, 127: the arrays the kind fills in the order
//   block SADs, SSD, sample sums, sums of squares, difference sums, maximum differences,
//   changed-sample counts, then the frame total;
//   background features per macroblock (difference sum, SAD, spread, peak, floor);
//   adaptive quantisation (from kind 127): spatial variances, temporal variances, offsets,
//   mean offset.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <vector>

#include "codec/avc/krv_adapt_quant.h"
#include "codec/avc/krv_background_detect.h"
#include "codec/avc/krv_dec_picture.h"
#include "codec/avc/krv_pic_stats.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/util/krv_thread_pool.h"

namespace {

using namespace ns_avc;

struct planes {
    planes(int width, int height) : w(width), h(height) {
        for (int p = 0; p < 3; ++p) data[p] = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(size(p), 0, 0));
        ns_util::krvPicture record{};
        for (int p = 0; p < 3; ++p) {
            record.plane[p] = data[p];
            record.plane_size[p] = int32_t(size(p));
            record.stride[p] = p ? w / 2 : w;
        }
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.bit_depth = 8;
        record.format = ns_util::VIDEOFMT_I420;
        picture = krvCYuvPicture::Create(record);
        picture->info = &info;
    }
    ~planes() {
        for (uint8_t* d : data) ns_util::krv_aligned_free(d);
    }
    size_t size(int p) const { return p ? size_t(w / 2) * (h / 2) : size_t(w) * h; }
    int w, h;
    uint8_t* data[3];
    krvEncPicInfo info;
    std::unique_ptr<krvCYuvPicture> picture;
};

struct record_in {
    int width, height, noise, jobs, aq_mode, ref_class;
    std::vector<uint8_t> cur[3], ref[3];
};

template <class T>
void put(std::vector<int64_t>& out, const T* array, size_t n) {
    out.insert(out.end(), array, array + n);
}

void run(uint32_t flags, const record_in& in, std::vector<int64_t>& out) {
    ns_util::krvCThreadMgrWrapper threads;
    krv_result rc = 0;
    threads.CreateThreadMgr(in.jobs, &rc);
    planes cur(in.width, in.height), ref(in.width, in.height);
    for (int p = 0; p < 3; ++p) {
        std::memcpy(cur.data[p], in.cur[p].data(), cur.size(p));
        std::memcpy(ref.data[p], in.ref[p].data(), ref.size(p));
    }
    ref.info.noise_level = uint16_t(in.noise);
    krvLayerEncodeConfig layer{};
    layer.rc_mode = 1;
    layer.aq = in.aq_mode;
    layer.bgd = 1;
    auto stats = krvCPicStats::Create(flags, &threads, &rc);
    stats->PrepareThreads();
    stats->Alloc(krvMapPicStatsFlags(krvGetPicStatsFlags(layer)), in.width, in.height);
    const size_t n = size_t(in.width / 16) * (in.height / 16);
    for (const uint32_t compute : {2u, 5u, 12u, 16u, 17u, 30u}) {
        if (stats->Compute(cur.picture.get(), ref.picture.get(), layer, 31, compute) != 0) std::exit(2);
        const uint32_t kind = krvMapPicStatsFlags(compute);
        const krvPicStatsRecord& r = stats->record();
        if (kind & 0x01) put(out, r.block_sad, 4 * n);
        if (kind & 0x02) put(out, r.mb_ssd, n);
        if (kind & 0x04) put(out, r.mb_sum, n);
        if (kind & 0x08) put(out, r.mb_sum_sq, n);
        if (kind & 0x10) put(out, r.block_diff_sum, 4 * n);
        if (kind & 0x20) put(out, r.block_max_diff, 4 * n);
        if (kind & 0x40) put(out, r.mb_over_count, n);
        out.push_back(stats->frame_total());
    }
    krvCBackgroundDetect detect(0, &threads, flags);
    detect.PrepareThreads();
    detect.Alloc(layer, in.width, in.height);
    detect.SetFrameSad(stats->frame_total());
    if (detect.Detect(cur.picture.get(), ref.picture.get(), &stats->record(), layer) != 0) std::exit(3);
    for (size_t i = 0; i < n; ++i) {
        const krvBgFeature& f = detect.features()[i];
        out.insert(out.end(), {f.diff_sum, f.sad, f.spread, f.peak, f.floor});
    }
    auto aq = krvCAdaptQuant::Create(flags, 0, &rc);
    aq->Alloc(layer, in.width, in.height);
    if (aq->Analyse(layer, in.ref_class, &stats->record(), 0, 30) != 0) std::exit(4);
    put(out, aq->spatial_variances(), n);
    put(out, aq->temporal_variances(), n);
    put(out, aq->map(), n);
    out.push_back(aq->mean_offset());
}

uint32_t take(const std::vector<uint8_t>& in, size_t& at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(in[at++]) << (8 * i);
    return v;
}

}  // namespace

int main() {
    using namespace ns_util;
    std::vector<uint8_t> input;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.insert(input.end(), buf, buf + got);
    std::vector<record_in> records;
    for (size_t at = 0; at + 9 <= input.size();) {
        record_in r;
        r.width = int(take(input, at, 2));
        r.height = int(take(input, at, 2));
        r.noise = int(take(input, at, 2));
        r.jobs = int(take(input, at, 1));
        r.aq_mode = int(take(input, at, 1));
        r.ref_class = int(take(input, at, 1));
        for (auto* pic : {r.cur, r.ref})
            for (int p = 0; p < 3; ++p) {
                const size_t size = p ? size_t(r.width / 2) * (r.height / 2) : size_t(r.width) * r.height;
                if (at + size > input.size()) return 1;
                pic[p].assign(input.begin() + ptrdiff_t(at), input.begin() + ptrdiff_t(at + size));
                at += size;
            }
        records.push_back(std::move(r));
    }
    // The plain classes, then those of this processor's word with detection marked.
    std::vector<uint32_t> words{0};
    if (g_krvCpuFlags & krv_cpu::sse2) words.push_back((g_krvCpuFlags & 0xffffff) | krv_cpu::detected);
    const uint32_t count = uint32_t(words.size());
    std::fwrite(&count, 4, 1, stdout);
    for (const uint32_t word : words)
        for (const record_in& r : records) {
            std::vector<int64_t> out;
            run(word, r, out);
            std::fwrite(out.data(), sizeof(int64_t), out.size(), stdout);
        }
    return 0;
}
