// Fuzzed Annex-B bytes through the screen-content transcoder (kind 0x31): the decoded
// pictures of damaged streams re-encoded after every access unit onto a canvas larger than
// most of them, every third request a forced IDR picture. The control byte also lays regions
// over some pictures (an opaque one, an alpha one and a blended pair, from pictures that end
// inside a macroblock) and asks for repeats and IDR pictures with nothing decoded since.
#include <vector>

#include "codec/avc/krv_trc_core.h"
#include "decode_core_input.h"

namespace {

// A 40 x 24 picture in storage of exactly that size, with an alpha plane.
struct region_picture {
    std::vector<uint8_t> planes = std::vector<uint8_t>(40 * 24 * 3 / 2, 150);
    std::vector<uint8_t> alpha = std::vector<uint8_t>(40 * 24, 100);
    ns_util::krvPicture record(int x, int y, bool with_alpha) {
        ns_util::krvPicture r{};
        r.plane[0] = planes.data();
        r.plane[1] = planes.data() + 40 * 24;
        r.plane[2] = r.plane[1] + 20 * 12;
        r.width = 40;
        r.height = 24;
        r.stride[0] = 40;
        r.stride[1] = r.stride[2] = 20;
        r.region_x = x;
        r.region_y = y;
        r.region_width = 3;
        r.region_height = 2;
        r.side_info = with_alpha ? alpha.data() : nullptr;
        return r;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    ns_avc::krv_result made = 0;
    ns_avc::krvCScTranscodeCore core(0x31, nullptr, 0, &made);
    if (made != 0 || core.Init() != 0) return 0;
    // The canvas from the control byte's upper bits: 64x48 to 176x144, centred or not.
    const uint8_t control = data[0];
    const int w = 64 + 16 * ((control >> 2) & 7), h = 48 + 16 * ((control >> 5) & 7);
    const ns_avc::krvTrcGeometry g{0, w, h, (control & 2) ? -1 : 16, (control & 2) ? -1 : 0, 0, 0, 3};
    if (core.SetOutputGeometry(&g) != 0) return 0;
    region_picture picture;
    int units = 0;
    fuzz_drive_core(&core, data, size, [&] {
        ns_avc::krvTrcOutput out{};
        ++units;
        if (control & 1) {
            const ns_util::krvPicture opaque = picture.record(units % 5, 1, false), alpha = picture.record(0, 0, true);
            const ns_util::krvPicture pair[2] = {picture.record(2, units % 4, true), picture.record(3, 1, true)};
            core.SetRegions(&opaque, 1, units % 2 ? 0x101 : 1);
            core.SetRegions(&alpha, 1, 2);
            core.SetRegions(pair, 2, 4);
        }
        core.Transcode(&out, units % 3 == 0);
        if (units % 4 == 1) core.Transcode(&out, false);
        if (units % 7 == 6) core.Transcode(&out, true);
    });
    return 0;
}
