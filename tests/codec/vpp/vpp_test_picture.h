// A picture for the pre-processing tests: every plane in a buffer of its own, with guard
// bytes after every row and around the plane, so that a test sees a write outside the
// picture (Guarded) and a read outside it reads guard bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "codec/util/krv_picture.h"

namespace ns_vpp {

inline constexpr uint8_t kGuard = 0xa5;

struct picture {
    // Plane shapes by format: packed formats one plane of their bytes per pixel; I420 and
    // YV12 chroma at half size (rounded up); NV12 and NV21 one plane of pairs at half
    // height; xYUV the x plane and the luma as one plane of twice the rows (the luma
    // follows the x plane at stride × height), then quarter U and V.
    // With `chroma_at_half_stride`, the three-plane formats keep their chroma rows at half the
    // luma stride (luma rows end in 2 · pad guard bytes, chroma rows in pad), as records that
    // derive their chroma strides from the luma stride expect.
    picture(int32_t format, int32_t w, int32_t h, int pad = 16, bool chroma_at_half_stride = false)
        : pad(pad), half_(chroma_at_half_stride) {
        using namespace ns_util;
        record.format = format;
        record.width = record.region_width = w;
        record.height = record.region_height = h;
        record.bit_depth = 8;
        const int32_t cw = std::max(1, (w + 1) / 2), ch = std::max(1, (h + 1) / 2);
        switch (format) {
            case VIDEOFMT_I420:
            case VIDEOFMT_YV12:
                Shapes({{w, h}, {cw, ch}, {cw, ch}});
                break;
            case VIDEOFMT_I444:
            case VIDEOFMT_RGB_PLANAR:
                Shapes({{w, h}, {w, h}, {w, h}});
                break;
            case VIDEOFMT_NV12:
            case VIDEOFMT_NV21:
                Shapes({{w, h}, {2 * cw, ch}});
                record.plane[2] = record.plane[1] + 1;
                break;
            case VIDEOFMT_xYUV:
                Shapes({{w, 2 * h}, {cw, ch}, {cw, ch}});
                break;
            default:
                Shapes({{w * BytesPerPixel(format), h}});
                break;
        }
    }
    picture(const picture&) = delete;

    static int32_t BytesPerPixel(int32_t f) {
        using namespace ns_util;
        if (f == VIDEOFMT_BGR888 || f == VIDEOFMT_RGB888) return 3;
        if (f == VIDEOFMT_BGRA || f == VIDEOFMT_ARGB || f == VIDEOFMT_RGBA || f == VIDEOFMT_ABGR || f == 3072)
            return 4;
        if (f == 3328) return 1;
        return 2;  // 16-bit RGB and the packed 4:2:2 formats
    }

    uint8_t& at(int p, int x, int y) { return record.plane[p][int64_t(y) * shape[p].stride + x]; }
    void Fill(const std::function<uint8_t(int p, int x, int y)>& f) {
        for (int p = 0; p < nplanes; ++p)
            for (int y = 0; y < shape[p].rows; ++y)
                for (int x = 0; x < shape[p].bytes; ++x)
                    at(p, x, y) = f(p, x, y);
    }
    void Random(uint32_t seed) {
        std::mt19937 rng(seed);
        Fill([&](int, int, int) { return uint8_t(rng()); });
    }
    bool Guarded() const {
        for (int p = 0; p < nplanes; ++p) {
            const auto& s = storage[p];
            const uint8_t* first = record.plane[p];
            for (size_t i = 0; i < s.size(); ++i) {
                const int64_t off = int64_t(&s[i] - first);
                const bool inside = off >= 0 && off / shape[p].stride < shape[p].rows &&
                                    off % shape[p].stride < shape[p].bytes;
                if (!inside && s[i] != kGuard) return false;
            }
        }
        return true;
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> all;
        for (int p = 0; p < nplanes; ++p)
            for (int y = 0; y < shape[p].rows; ++y) {
                const uint8_t* row = record.plane[p] + int64_t(y) * shape[p].stride;
                all.insert(all.end(), row, row + shape[p].bytes);
            }
        return all;
    }

    struct plane_shape {
        int32_t bytes;
        int32_t rows;
        int32_t stride;
    };
    ns_util::krvPicture record{};
    plane_shape shape[3] = {};
    std::vector<uint8_t> storage[3];
    int nplanes = 1;
    int pad;

private:
    bool half_;
    struct size {
        int32_t bytes, rows;
    };
    void Shapes(std::initializer_list<size> sizes) {
        nplanes = int(sizes.size());
        int p = 0;
        // Chroma planes share one stride, as the library's records do.
        int32_t chroma_stride = 0;
        const bool half = half_ && sizes.size() == 3;
        for (const size& s : sizes) {
            const int32_t stride = p == 0 ? s.bytes + (half ? 2 * pad : pad)
                                   : half ? shape[0].stride / 2
                                          : (chroma_stride = std::max(chroma_stride, s.bytes + pad));
            shape[p] = {s.bytes, s.rows, stride};
            ++p;
        }
        for (p = 0; p < nplanes; ++p) {
            storage[p].assign(size_t(shape[p].stride) * (shape[p].rows + 2) + 2 * pad, kGuard);
            record.plane[p] = storage[p].data() + pad + shape[p].stride;
            record.stride[p] = shape[p].stride;
            record.plane_size[p] = shape[p].stride * shape[p].rows;
            for (int32_t r = 0; r < shape[p].rows; ++r)
                std::fill_n(record.plane[p] + int64_t(r) * shape[p].stride, shape[p].bytes, 0);
        }
    }
};

}  // namespace ns_vpp
