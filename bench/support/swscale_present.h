// The reference for a frame shown in a window: libswscale converts an I420 picture straight
// into a window_dc's back buffer (BT.601, point sampling, no scaling) and the window_dc puts
// it on the window, once per iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "os/gdi/window_dc.h"

extern "C" {
#include <libswscale/swscale.h>
}

inline void swscale_present(benchmark::State& state, os::ui::window_handle window, const uint8_t* i420,
                            int32_t width, int32_t height) {
    auto dc = os::gdi::window_dc::open(window);
    os::gdi::memory_dc* back = dc ? dc->back_buffer({width, height}) : nullptr;
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_YUV420P, width, height, AV_PIX_FMT_BGRA, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    if (back == nullptr || sws == nullptr) {
        state.SkipWithError("no back buffer or converter");
        sws_freeContext(sws);
        return;
    }
    const int32_t luma = width * height;
    const uint8_t* planes[3] = {i420, i420 + luma, i420 + luma * 5 / 4};
    const int strides[3] = {width, width / 2, width / 2};
    uint8_t* out[1] = {back->pixels()};
    const int outStrides[1] = {back->stride()};
    for (auto _ : state) {
        sws_scale(sws, planes, strides, 0, height, out, outStrides);
        dc->present({0, 0, width, height});
    }
    sws_freeContext(sws);
}
