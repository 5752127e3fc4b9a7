// What the draw back-end tests share: a memory draw context, pictures of known pixels, the
// back buffer read as 0xRRGGBB, and ImageMagick as the reference for geometry and
// resampling.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "source/windows/draw_gdi.h"
#include "source/windows/render_context.h"
#include "support/temp_dir.h"

namespace Corvane::test {

// A picture as 0xRRGGBB values, rows from the top.
struct Rgb {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int32_t x, int32_t y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
};

// Every pixel distinct, so that any misplaced one shows.
inline Rgb distinct_picture(int32_t width, int32_t height) {
    Rgb p{width, height, {}};
    for (int32_t i = 0; i < width * height; ++i)
        p.px.push_back(uint32_t((40 + i * 11) & 0xFF) << 16 | uint32_t((230 - i * 7) & 0xFF) << 8 |
                       uint32_t((i * 37 + 20) & 0xFF));
    return p;
}

// BGRX rows (format 1), the fourth byte `x`.
inline std::vector<uint8_t> to_bgrx(const Rgb& p, uint8_t x = 255) {
    std::vector<uint8_t> out;
    for (uint32_t v : p.px) out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), x});
    return out;
}

inline Rgb crop(const Rgb& p, int32_t x, int32_t y, int32_t width, int32_t height) {
    Rgb out{width, height, {}};
    for (int32_t r = 0; r < height; ++r)
        for (int32_t c = 0; c < width; ++c) out.px.push_back(p.at(x + c, y + r));
    return out;
}

// ImageMagick's result of `operations` on `in` (the system's convert, not a wrapper).
inline bool magick(const Rgb& in, const std::string& operations, int32_t outWidth, int32_t outHeight, Rgb* out) {
    static const char* kConvert = "/usr/bin/convert";
    if (std::ifstream(kConvert).fail()) return false;
    miravon::test::temp_dir dir;
    {
        std::ofstream f(dir / "in.rgb", std::ios::binary);
        for (uint32_t v : in.px) f.put(char(v >> 16)).put(char(v >> 8)).put(char(v));
    }
    const std::string cmd = std::string(kConvert) + " -size " + std::to_string(in.width) + "x" +
                            std::to_string(in.height) + " -depth 8 rgb:" + (dir / "in.rgb") + " " + operations +
                            " -depth 8 rgb:" + (dir / "out.rgb") + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream f(dir / "out.rgb", std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (bytes.size() != size_t(outWidth) * size_t(outHeight) * 3) return false;
    *out = {outWidth, outHeight, {}};
    for (size_t i = 0; i < bytes.size(); i += 3)
        out->px.push_back(uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2]);
    return true;
}

inline double psnr(const Rgb& a, const Rgb& b) {
    double sum = 0;
    for (size_t i = 0; i < a.px.size(); ++i)
        for (int s = 0; s < 24; s += 8) {
            const double d = double((a.px[i] >> s) & 0xFF) - double((b.px[i] >> s) & 0xFF);
            sum += d * d;
        }
    const double mse = sum / double(a.px.size() * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct ReleaseTvn {
    void operator()(ITvnUnknown* p) const {
        if (p) p->Release();
    }
};
template <class I>
using Ref = std::unique_ptr<I, ReleaseTvn>;

// A bitmap (taken over, may be null) as 0xRRGGBB values.
inline Rgb RgbOfBitmap(os::gdi::bitmap* bitmap) {
    std::unique_ptr<os::gdi::bitmap> owned(bitmap);
    Rgb out;
    if (!owned) return out;
    out.width = owned->width();
    out.height = owned->rows();
    std::vector<uint8_t> bytes(size_t(out.width) * size_t(out.height) * 4);
    owned->read_top_down_32(bytes.data());
    for (size_t i = 0; i < bytes.size(); i += 4)
        out.px.push_back(uint32_t(bytes[i + 2]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i]);
    return out;
}

// What a memory render context has drawn.
inline Rgb ReadSnapshot(IRenderContext* context) {
    CTvnPtr<IRenderContextMemory> memory;
    EXPECT_EQ(memory.Query(context, IID_IRenderContextMemory), CORVANE_OK);
    os::gdi::bitmap* bitmap = nullptr;
    if (memory) memory->GetBitmap(&bitmap);
    return RgbOfBitmap(bitmap);
}

// A context over a bitmap in memory, and what it has drawn.
struct MemoryContext {
    Ref<IDrawContext> context;
    CDrawCtx_GDI* gdi = nullptr;

    explicit MemoryContext(int32_t width, int32_t height) {
        IDrawContext* made = nullptr;
        EXPECT_EQ(CreateDrawCtxGdi(0, {0, 0, width, height}, DrawGdiMode_Memory, &made), CORVANE_OK);
        context.reset(made);
        gdi = static_cast<CDrawCtx_GDI*>(made);
    }

    Ref<IDrawPicture> picture(uint32_t format, CorvaneSize size, CorvaneRect source) {
        IDrawPicture* made = nullptr;
        EXPECT_EQ(context->CreateDrawPicture(format, DrawColorRange_Full, size, source, 0, 0, &made), CORVANE_OK);
        return Ref<IDrawPicture>(made);
    }

    // The back buffer through GetBitmap, as the snapshot reader sees it.
    Rgb read() const { return ReadBitmap(gdi); }
    static Rgb ReadBitmap(CDrawCtx_GDI* gdi) { return RgbOfBitmap(gdi->GetBitmap(nullptr)); }
};

}  // namespace Corvane::test
