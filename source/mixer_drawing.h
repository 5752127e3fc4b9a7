// Drawing a port's picture into a mixer's canvas: the steps both mixers take, on 4:2:0
// pictures given by their three planes (U before V, whatever order they are stored in).
// Everything written stays inside the canvas: boxes that reach outside it are clipped.
#pragma once

#include <cstdint>

#include "source/frame_attributes.h"
#include "source/memory_block.h"
#include "source/video_process.h"

namespace Corvane {

struct I420View {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};
struct I420Canvas {
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// The tightly packed picture at `base`; `format` 2 (YV12) stores V before U.
I420View PackedI420View(const uint8_t* base, uint32_t format, uint32_t width, uint32_t height);
I420Canvas PackedI420Canvas(uint8_t* base, uint32_t format, uint32_t width, uint32_t height);

// x, y, width and height each lowered to even.
TvnRect EvenRect(const TvnRect& r);

// The part of `box` on the canvas filled black.
void FillBoxBlack(const I420Canvas& canvas, const TvnRect& box);

// Work memory of the mixers for turned and converted pictures.
class CMixerWorkBlocks {
public:
    // The picture turned clockwise by 90, 180 or 270 degrees into work memory: first copied
    // into a block whose sides are raised to multiples of 16 (edges repeated), then turned;
    // *valid and the size follow. The turned picture goes to `into` (TurnedBytes of the
    // picture's size) when given. False when the memory or the turn fails.
    bool Rotate(CVideoProcess& process, int degrees, I420View* picture, TvnRect* valid, uint8_t* into = nullptr);
    static uint64_t TurnedBytes(uint32_t width, uint32_t height);
    // Blocks of at least `bytes` for one step each (the scratch block also serves
    // DrawPictureInBox); null when it cannot be had.
    uint8_t* Scratch(size_t bytes) { return Sized(m_scratch, bytes); }
    uint8_t* Overlay(size_t bytes) { return Sized(m_overlay, bytes); }

private:
    CHeapMem m_padded{16};
    CHeapMem m_turned{16};
    CHeapMem m_scratch{16};
    CHeapMem m_overlay{16};

    static uint8_t* Sized(CHeapMem& block, size_t bytes);
};

// The picture's `valid` rectangle letterboxed into `box` of the canvas: the box black where
// the fitted picture leaves bars, the picture scaled (the general scaler when `general`)
// into the fitted rectangle, every coordinate and size lowered to even. A box or picture
// that reaches outside the canvas is drawn clipped, through the scratch block. An empty box
// draws nothing; an empty rectangle leaves the box black. False when the scaler fails.
bool DrawPictureInBox(CVideoProcess& process, CMixerWorkBlocks& work, const I420Canvas& canvas,
                      const I420View& picture, const TvnRect& valid, const TvnRect& box, bool general);

}  // namespace Corvane
