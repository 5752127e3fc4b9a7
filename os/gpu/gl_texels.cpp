/*
 * Moves texel rectangles to and from textures by name, without binding them, and links
 * single-stage programs. Both directions let GL step through the caller's rows when the pitch is a
 * whole number of texels, and otherwise use a tight temporary buffer and copy_rows. A current
 * context is needed; a transfer leaves its row length at 0 and its alignment at 1.
 */
#include "os/gpu/gl_texels.h"

#include <cstring>
#include <vector>

namespace os::gpu {

void upload_texels(GLuint texture, const gl_texel_format& tf, uint32_t level, uint32_t x, uint32_t y,
                   uint32_t w, uint32_t h, const uint8_t* data, uint32_t pitch) {
    if (w == 0 || h == 0) return;
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // GL counts the row length in texels: with 4-byte texels a pitch of 1024 becomes 256, while
    // 1022 cannot be expressed and takes the packed copy.
    if (pitch % tf.bytes == 0) {
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pitch / tf.bytes));
        glTextureSubImage2D(texture, static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y),
                            static_cast<GLsizei>(w), static_cast<GLsizei>(h), tf.upload, GL_UNSIGNED_BYTE,
                            data);
        // Row length is context state; left set, it would skew the next upload that expects tight
        // rows.
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        return;
    }
    const size_t row = static_cast<size_t>(w) * tf.bytes;
    std::vector<uint8_t> packed(row * h);
    copy_rows(packed.data(), row, data, pitch, row, h);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTextureSubImage2D(texture, static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y),
                        static_cast<GLsizei>(w), static_cast<GLsizei>(h), tf.upload, GL_UNSIGNED_BYTE,
                        packed.data());
}

void read_texels(GLuint texture, const gl_texel_format& tf, uint32_t level, uint32_t x, uint32_t y,
                 uint32_t w, uint32_t h, uint8_t* out, uint32_t pitch) {
    if (w == 0 || h == 0) return;
    const size_t row = static_cast<size_t>(w) * tf.bytes;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (pitch % tf.bytes == 0) {
        glPixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(pitch / tf.bytes));
        // The size passed ends with the last row's texels, not a full pitch: 3 × 2 texels of 4
        // bytes at pitch 16 give 16 + 12 = 28 bytes.
        glGetTextureSubImage(texture, static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y),
                             0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 1, tf.upload,
                             GL_UNSIGNED_BYTE,
                             static_cast<GLsizei>(static_cast<size_t>(pitch) * (h - 1) + row), out);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        return;
    }
    std::vector<uint8_t> packed(row * h);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glGetTextureSubImage(texture, static_cast<GLint>(level), static_cast<GLint>(x), static_cast<GLint>(y), 0,
                         static_cast<GLsizei>(w), static_cast<GLsizei>(h), 1, tf.upload, GL_UNSIGNED_BYTE,
                         static_cast<GLsizei>(packed.size()), packed.data());
    copy_rows(out, pitch, packed.data(), row, row, h);
}

void copy_rows(uint8_t* dst, size_t dst_pitch, const uint8_t* src, size_t src_pitch, size_t row_bytes,
               uint32_t rows) {
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(dst + r * dst_pitch, src + r * src_pitch, row_bytes);
}

GLuint build_program(GLenum stage, const char* glsl) {
    GLuint name = glCreateShaderProgramv(stage, 1, &glsl);
    GLint linked = 0;
    if (name != 0) glGetProgramiv(name, GL_LINK_STATUS, &linked);
    // A failed compile or link can still yield a program name, so the link status decides.
    if (!linked && name != 0) {
        glDeleteProgram(name);
        name = 0;
    }
    return name;
}

}  // namespace os::gpu
