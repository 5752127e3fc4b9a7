// Texel rectangles between CPU memory and GL textures, shared by both device layers. Rows in
// memory are `pitch` bytes apart and the first row is the texture's top row; a pitch that
// is not a whole number of texels goes through a packed copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "os/gpu/gl_api.h"

namespace os::gpu {

struct gl_texel_format {
    GLenum internal;  // the texture's storage
    GLenum upload;    // the client-side channel order
    uint32_t bytes;   // one texel in memory
};

void upload_texels(GLuint texture, const gl_texel_format& tf, uint32_t level, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h, const uint8_t* data, uint32_t pitch);
void read_texels(GLuint texture, const gl_texel_format& tf, uint32_t level, uint32_t x, uint32_t y,
                 uint32_t w, uint32_t h, uint8_t* out, uint32_t pitch);

// `rows` rows of `row_bytes` from one strided memory to another.
void copy_rows(uint8_t* dst, size_t dst_pitch, const uint8_t* src, size_t src_pitch, size_t row_bytes,
               uint32_t rows);

// A separable program of one stage from GLSL text; 0 when it does not compile or link.
GLuint build_program(GLenum stage, const char* glsl);

// A side of mip level `level`, and the number of levels down to 1 × 1.
inline uint32_t mip_size(uint32_t size, uint32_t level) {
    return std::max<uint32_t>(1, size >> level);
}
inline uint32_t full_mip_chain(uint32_t w, uint32_t h) {
    uint32_t levels = 1;
    for (uint32_t s = std::max(w, h); s > 1; s >>= 1)
        ++levels;
    return levels;
}

}  // namespace os::gpu
