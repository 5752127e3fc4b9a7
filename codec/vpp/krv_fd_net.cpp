/*
 * Prepares what the face detector's networks run on: it finds and checks the model file, allocates
 * layer and feature-map buffers, and scales picture bytes into the network input. The model's
 * bytes stay quantised, each tensor with its scale and zero point. Layers and maps own raw aligned
 * blocks that no destructor releases, so their holder must call the free functions. Both records
 * must start from their default values, because sizing one may first free the pointer it holds.
 */
#include "codec/vpp/krv_fd_net.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_result.h"
#include "os/byte_order.h"
#include "os/sysinfo.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

std::string krv_fd_model_path() {
    if (const char* named = std::getenv(kKrvFdModelEnv); named != nullptr && named[0] != '\0') return named;
    std::string folder = os::executable_path();
    // /opt/app/tool leads to /opt/app/krv_fd_model.bin; a path without a slash falls back to the
    // current directory.
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    return folder + "/" + kKrvFdModelFileName;
}

bool krv_fd_read_model(const std::string& path, krv_fd_model* model) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (file == nullptr) return false;
    // One byte more than the file should hold tells a longer file from a right one.
    std::vector<uint8_t> bytes(size_t(kKrvFdModelFileBytes) + 1);
    // A short file returns fewer bytes and a long one returns one more, so both fail this single
    // test.
    if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != size_t(kKrvFdModelFileBytes)) return false;
    const uint8_t* tables = bytes.data() + kKrvFdModelBytes;
    for (int32_t t = 0; t < kKrvFdTensors; ++t) {
        const float scale = std::bit_cast<float>(os::load_le32(tables + 4 * t));
        // The zero points follow all 104 scales: tensor 2 has its scale at byte 8 and its zero
        // point at byte 424.
        const float zero = std::bit_cast<float>(os::load_le32(tables + 4 * (kKrvFdTensors + t)));
        // Decoding divides by the scale, so 0 is refused. After a false return the model may hold
        // some new entries and must not be used.
        if (!std::isfinite(scale) || scale == 0.0f || !std::isfinite(zero)) return false;
        model->scale[t] = scale;
        model->zero[t] = zero;
    }
    // Cuts off the tables and the spare byte, leaving just the tensor bytes to move.
    bytes.resize(size_t(kKrvFdModelBytes));
    model->bytes = std::move(bytes);
    return true;
}

ns_util::krv_result krv_fd_init_layer(krvFdLayer* layer, int32_t out, int32_t in, int32_t kernel,
                                      int32_t stride, bool with_activation) {
    krv_fd_free_layer(layer);
    layer->in_channels = in;
    layer->out_channels = out;
    layer->kernel = kernel;
    layer->stride = stride;
    // 16 outputs, 3 inputs and kernel 2 take 768 weight bytes, plus 64 for bias and 64 for slopes:
    // 896 in all.
    layer->weight_bytes = out * in * kernel * kernel * 4;
    layer->bias_bytes = out * 4;
    layer->slope_bytes = with_activation ? out * 4 : 0;
    layer->total_bytes = layer->weight_bytes + layer->bias_bytes + layer->slope_bytes;
    auto* block = static_cast<float*>(ns_util::krv_aligned_calloc(size_t(layer->total_bytes), 0, 0));
    // On failure the three pointers are null but the sizes are already set, so test the result or
    // the pointers, not the sizes.
    if (block == nullptr) return rc::fd_no_layer;
    layer->weight = block;
    layer->bias = block + layer->weight_bytes / 4;
    layer->slope = with_activation ? layer->bias + out : nullptr;
    return 0;
}

void krv_fd_free_layer(krvFdLayer* layer) {
    // weight is the start of the block; bias and slope point into it and must not be freed
    // themselves.
    ns_util::krv_aligned_free(layer->weight);
    layer->weight = layer->bias = layer->slope = nullptr;
}

bool krv_fd_set_map_size(krvFdFeatureMap* map, int32_t width, int32_t height, int32_t channels) {
    const int64_t bytes = int64_t(width) * height * channels * int64_t(sizeof(float));
    // A size that fits reuses the buffer as it is, so old floats remain in it until they are
    // overwritten.
    if (bytes > map->capacity) {
        ns_util::krv_aligned_free(map->data);
        // Cleared before allocating, so that after a failure the next call does not take the null
        // buffer for a large one.
        map->capacity = 0;
        map->data = static_cast<float*>(ns_util::krv_aligned_calloc(size_t(bytes), 0, 0));
        if (map->data == nullptr) return false;
        map->capacity = bytes;
    }
    map->width = width;
    map->height = height;
    map->channels = channels;
    return true;
}

void krv_fd_free_map(krvFdFeatureMap* map) {
    ns_util::krv_aligned_free(map->data);
    *map = {};
}

void krv_fd_picture_to_input(const ns_util::krvPicture& picture, krvFdFeatureMap* map, int32_t width,
                             int32_t height) {
    const int64_t plane_size = int64_t(width) * height;
    // The three planes share one region offset and one size, so the picture must carry them all at
    // full resolution.
    for (int p = 0; p < 3; ++p) {
        const uint8_t* rows =
            picture.plane[p] + int64_t(picture.region_y) * picture.stride[p] + picture.region_x;
        // The scaling is 1/128 around the middle of the byte range: 0 becomes -0.99609375 and 255
        // becomes 0.99609375.
        float* out = map->data + p * plane_size;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                out[int64_t(y) * width + x] =
                    (float(rows[int64_t(y) * picture.stride[p] + x]) - 127.5f) * 0.0078125f;
    }
}

}  // namespace ns_vpp
