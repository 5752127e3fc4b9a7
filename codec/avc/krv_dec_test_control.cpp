/*
 * Debugging aids for a decoder: override masks that can switch threading and postprocessing tools
 * off, and a dump that reproduces a failing stream on disk. DumpInput sorts incoming units by NAL
 * type, copying parameter sets and the latest IDR unit into memory through Append, but holding a
 * failing unit by pointer alone. WriteFiles later writes those pieces in decoding order, then the
 * reference picture, so DumpInput has to see the units first. Append and write_unit lay a unit out
 * in the same Annex B form, one in memory and one in a file.
 */
#include "codec/avc/krv_dec_test_control.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace ns_avc {

// ---- test control

void krvCDecTestControl::ApplyOverrides(krvDecodeParams* params, krvPostprocessBlock* tools) const {
    if (!enable) return;
    // Being an AND, the override can clear the mode but not turn it on; bits above bit 0 are
    // dropped as well.
    if (decodeOverride & kApply) params->threadMode &= static_cast<int32_t>(decodeOverride & 1);
    if (postprocessOverride & kApply) {
        // Tool t is governed by bit 2 * t, so low bits 0x11 leave tools 0 and 2 as they were and
        // disable 1 and 3.
        for (int t = 0; t < 4; ++t)
            tools->tools[t].enabled &= static_cast<int32_t>(postprocessOverride >> (2 * t) & 1);
    }
}

void krvCDecTestControl::Print(const krvDecodeOption& option, const krvDecodeParams& params,
                               const krvPostprocessBlock& tools) const {
    if (!enable) return;
    std::printf("\nDecode Override Bitfield 0x%x", decodeOverride);
    std::printf("\nDecode Tools: \n\tThreadMode = %d\n\n", params.threadMode);
    std::printf("\nPostproc flag = %d, Postproc level = %d", option.ppFlag, option.ppLevel);
    std::printf("\nPostprocess Override Bitfield 0x%x", postprocessOverride);
    std::printf("\nPostprocess Tools: \n\tPostDeblock = %d, \n\tDeringing = %d, \n\tContrastEnhance = %d, \n\tSharpen =%d\n\n",
                tools.tools[kPostDeblock].enabled, tools.tools[kDeringing].enabled,
                tools.tools[kContrastEnhance].enabled, tools.tools[kSharpen].enabled);
    // Flushed so the text is out even if the process dies during decoding.
    std::fflush(stdout);
}

// ---- failure dump

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
constexpr int kTagDump = 247;  // allocation tag, for a debugger

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Only the first descriptor counts. A list (kind 2) needs at least one entry, while a flat unit
// passes even with null data, which the writers treat as zero bytes.
bool usable(const ns_util::krvDecodeInput* input) {
    if (input == nullptr || input->descriptors == nullptr || input->descriptorCount <= 0) return false;
    const ns_util::krvBitstreamDesc& d = input->descriptors[0];
    return d.kind != 2 || (d.entries != nullptr && d.count > 0);
}

// The unit's Annex B bytes: as they are, or each NAL entry behind a four-byte start code.
void write_unit(FILE* f, const ns_util::krvBitstreamDesc& d) {
    if (d.kind != 2) {
        if (d.data && d.length > 0) std::fwrite(d.data, 1, static_cast<size_t>(d.length), f);
        return;
    }
    for (int32_t i = 0; i < d.count; ++i) {
        std::fwrite(kStartCode, 1, 4, f);
        if (d.entries[i].data && d.entries[i].length > 0)
            std::fwrite(d.entries[i].data, 1, static_cast<size_t>(d.entries[i].length), f);
    }
}

}  // namespace

krvCDecDump::~krvCDecDump() {
    ns_util::krv_aligned_free(paramSets.data);
    ns_util::krv_aligned_free(idrUnit.data);
}

void krvCDecDump::Append(buffer* to, const ns_util::krvBitstreamDesc& d) {
    // This sizing pass must count exactly what the copy below writes: entries of 10 and 0 bytes
    // take 4 + 10 + 4 + 0 = 18, since an empty entry still gets its start code.
    int64_t bytes = 0;
    if (d.kind != 2) {
        bytes = d.data ? std::max<int64_t>(d.length, 0) : 0;
    } else {
        for (int32_t i = 0; i < d.count; ++i)
            bytes += 4 + std::max<int64_t>(d.entries[i].data ? d.entries[i].length : 0, 0);
    }
    if (to->fill + bytes > to->capacity) {
        // Doubling the needed size spares later appends a reallocation: 100 bytes held plus 18 new
        // gives a capacity of 236.
        const int64_t capacity = 2 * (to->fill + bytes);
        auto* grown = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(static_cast<size_t>(capacity), 0, kTagDump));
        if (grown == nullptr) return;  // the dump is a debugging aid: it keeps what it has
        if (to->fill) std::memcpy(grown, to->data, static_cast<size_t>(to->fill));
        ns_util::krv_aligned_free(to->data);
        to->data = grown;
        to->capacity = capacity;
    }
    uint8_t* at = to->data + to->fill;
    if (d.kind != 2) {
        // With zero bytes the source, and a buffer not yet allocated, may be null, so memcpy is
        // skipped.
        if (bytes) std::memcpy(at, d.data, static_cast<size_t>(bytes));
    } else {
        for (int32_t i = 0; i < d.count; ++i) {
            std::memcpy(at, kStartCode, 4);
            at += 4;
            const int32_t length = d.entries[i].data ? std::max(d.entries[i].length, 0) : 0;
            if (length) std::memcpy(at, d.entries[i].data, static_cast<size_t>(length));
            at += length;
        }
    }
    to->fill += bytes;
}

void krvCDecDump::DumpInput(const ns_util::krvDecodeInput* input, int failure, int type, int, int* idr_seen) {
    if (!enabled || !usable(input)) return;
    const ns_util::krvBitstreamDesc& unit = input->descriptors[0];
    // A new SPS (7) drops the earlier parameter sets; a PPS (8) is added behind it. Resetting the
    // fill keeps the allocation for reuse.
    if (type == 7) paramSets.fill = 0;
    if (type == 7 || type == 8) {
        Append(&paramSets, unit);
    } else if (type == 5) {
        idrUnit.fill = 0;
        if (idr_seen) *idr_seen = 1;
        lastWasIdr = 1;
        Append(&idrUnit, unit);
    } else {
        lastWasIdr = 0;
        if (failure) {
            // Only the pointer is stored, so the input and its data must stay alive until
            // WriteFiles has run.
            failedInput = input;
            failedCount = input->descriptorCount;
        }
    }
}

krv_result krvCDecDump::WriteFiles() {
    if (!enabled) return KRV_ERROR(11);
    ns_util::krv_local_time t{};
    ns_util::krv_get_local_time(&t);
    char time[64];
    std::snprintf(time, sizeof time, "%4d_%02d_%02d_%02d_%02d_%02d_%03d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second, t.millisecond);
    char name[160];
    std::snprintf(name, sizeof name, "codec_decoder_bs_%s.264", time);
    file_ptr bits(std::fopen(name, "wb"));
    if (!bits) return KRV_ERROR(11);
    if (paramSets.fill) std::fwrite(paramSets.data, 1, static_cast<size_t>(paramSets.fill), bits.get());
    if (idrUnit.fill) std::fwrite(idrUnit.data, 1, static_cast<size_t>(idrUnit.fill), bits.get());
    // When the last slice unit was an IDR, it is already in the file and needs no reference
    // picture.
    if (lastWasIdr) return 0;
    if (usable(failedInput)) write_unit(bits.get(), failedInput->descriptors[0]);
    const krvDumpPicture& p = refPicture;
    if (!p.plane[0] || !p.plane[1] || !p.plane[2]) return 0;
    // Widths and heights under four digits are padded with spaces, as in [ 640x 480]. The shared
    // time string pairs this file with the bitstream.
    std::snprintf(name, sizeof name, "codec_decoder_ref_[%4dx%4d]_%s.yuv", p.width, p.height, time);
    file_ptr yuv(std::fopen(name, "wb"));
    if (!yuv) return KRV_ERROR(11);
    // Rows are written without their stride padding, giving planar 4:2:0: a 640x480 picture takes
    // 307200 luma bytes and 76800 for each chroma plane. Both chroma planes use stride[1].
    for (int32_t y = 0; y < p.height; ++y)
        std::fwrite(p.plane[0] + static_cast<ptrdiff_t>(y) * p.stride[0], 1, static_cast<size_t>(p.width), yuv.get());
    for (int c = 1; c <= 2; ++c)
        for (int32_t y = 0; y < p.height / 2; ++y)
            std::fwrite(p.plane[c] + static_cast<ptrdiff_t>(y) * p.stride[1], 1, static_cast<size_t>(p.width / 2),
                        yuv.get());
    return 0;
}

}  // namespace ns_avc
