// The face detector's networks: their layer tables, the layer and feature-map records, the
// model file the weights come from, and the network input made from a planar picture.
//
// The model is 85,256 unsigned bytes holding the 104 tensors of the three networks in
// order (proposal, refine, output; layer by layer; weights, bias, then slopes when the layer
// has an activation; each tensor in its layer's memory layout), followed by 104 scales and
// 104 zero points as little-endian 32-bit floats: element j of tensor t is
// (byte − zero[t]) / scale[t]. No model comes with the program: the file is read from the
// path in MIRAVON_FD_MODEL, else from krv_fd_model.bin beside the executable.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/util/krv_picture.h"
#include "codec/util/krv_result.h"

namespace ns_vpp {

enum class krv_fd_layer_kind : int32_t {
    first = 0,      // convolution over the three input planes
    depthwise = 1,  // one filter per channel
    pointwise = 2,  // 1 × 1 convolution
    head = 3,       // fully connected on a 1 × 1 map
};

// One layer as the networks are built: input channels are 1 for depthwise layers.
struct krv_fd_layer_shape {
    krv_fd_layer_kind kind;
    int32_t in;
    int32_t out;
    int32_t kernel;  // 1 for heads
    int32_t stride;
    bool activation;  // PReLU with one slope per output channel
};

inline constexpr krv_fd_layer_shape kKrvFdProposalLayers[] = {
    {krv_fd_layer_kind::first, 3, 16, 2, 1, true},      {krv_fd_layer_kind::depthwise, 1, 16, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 16, 16, 1, 1, true}, {krv_fd_layer_kind::depthwise, 1, 16, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 16, 32, 1, 1, true}, {krv_fd_layer_kind::depthwise, 1, 32, 2, 1, true},
    {krv_fd_layer_kind::pointwise, 32, 32, 1, 1, true}, {krv_fd_layer_kind::depthwise, 1, 32, 3, 1, true},
    {krv_fd_layer_kind::pointwise, 32, 8, 1, 1, false},
};
inline constexpr krv_fd_layer_shape kKrvFdRefineLayers[] = {
    {krv_fd_layer_kind::first, 3, 32, 3, 1, true},       {krv_fd_layer_kind::depthwise, 1, 32, 2, 1, true},
    {krv_fd_layer_kind::pointwise, 32, 32, 1, 1, true},  {krv_fd_layer_kind::depthwise, 1, 32, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 32, 32, 1, 1, true},  {krv_fd_layer_kind::depthwise, 1, 32, 2, 1, true},
    {krv_fd_layer_kind::pointwise, 32, 64, 1, 1, true},  {krv_fd_layer_kind::depthwise, 1, 64, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 64, 64, 1, 1, true},  {krv_fd_layer_kind::depthwise, 1, 64, 2, 1, true},
    {krv_fd_layer_kind::pointwise, 64, 128, 1, 1, true}, {krv_fd_layer_kind::depthwise, 1, 128, 3, 1, true},
    {krv_fd_layer_kind::head, 128, 2, 1, 1, false},      {krv_fd_layer_kind::head, 128, 4, 1, 1, false},
    {krv_fd_layer_kind::head, 128, 10, 1, 1, false},
};
inline constexpr krv_fd_layer_shape kKrvFdOutputLayers[] = {
    {krv_fd_layer_kind::first, 3, 32, 2, 1, true},        {krv_fd_layer_kind::depthwise, 1, 32, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 32, 64, 1, 1, true},   {krv_fd_layer_kind::depthwise, 1, 64, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 64, 64, 1, 1, true},   {krv_fd_layer_kind::depthwise, 1, 64, 3, 2, true},
    {krv_fd_layer_kind::pointwise, 64, 128, 1, 1, true},  {krv_fd_layer_kind::depthwise, 1, 128, 3, 1, true},
    {krv_fd_layer_kind::pointwise, 128, 256, 1, 1, true}, {krv_fd_layer_kind::depthwise, 1, 256, 3, 1, true},
    {krv_fd_layer_kind::head, 256, 2, 1, 1, false},       {krv_fd_layer_kind::head, 256, 4, 1, 1, false},
    {krv_fd_layer_kind::head, 256, 10, 1, 1, false},
};
inline constexpr int32_t kKrvFdProposalLayerCount = 9;
inline constexpr int32_t kKrvFdRefineLayerCount = 15;
inline constexpr int32_t kKrvFdOutputLayerCount = 13;
inline constexpr int32_t kKrvFdEvaluatedHeads = 2;  // score and box heads; the third is never read

// The model: bytes, tensors, and the file they come in.
inline constexpr int32_t kKrvFdModelBytes = 85256;
inline constexpr int32_t kKrvFdTensors = 104;
inline constexpr int32_t kKrvFdModelFileBytes = kKrvFdModelBytes + 2 * kKrvFdTensors * 4;  // 86,088
inline constexpr int32_t kKrvFdLayerBytes = kKrvFdModelBytes * 4;  // 341,024 as floats
inline constexpr const char* kKrvFdModelEnv = "MIRAVON_FD_MODEL";
inline constexpr const char* kKrvFdModelFileName = "krv_fd_model.bin";

struct krv_fd_model {
    std::vector<uint8_t> bytes;  // kKrvFdModelBytes
    float scale[kKrvFdTensors];
    float zero[kKrvFdTensors];
};

// MIRAVON_FD_MODEL when set and not empty, else krv_fd_model.bin in the executable's folder.
std::string krv_fd_model_path();
// Reads a model file. False when it cannot be read, has another size than 86,088 bytes, or
// holds a scale that is 0 or not finite or a zero point that is not finite.
bool krv_fd_read_model(const std::string& path, krv_fd_model* model);

// A layer: weights, bias and slopes in one 32-byte-aligned block, in that order (no slopes
// without an activation), with their byte sizes.
struct krvFdLayer {
    float* weight = nullptr;
    float* bias = nullptr;
    float* slope = nullptr;
    int32_t in_channels = 0;
    int32_t out_channels = 0;
    int32_t kernel = 0;
    int32_t stride = 0;
    int32_t weight_bytes = 0;  // out × in × kernel × kernel × 4
    int32_t bias_bytes = 0;    // out × 4
    int32_t slope_bytes = 0;   // out × 4, or 0
    int32_t total_bytes = 0;
    krv_fd_layer_kind kind = krv_fd_layer_kind::first;
};

// Sizes the layer and allocates its block (zero-filled); a block it held is freed first.
// 0, or 0xf9f0ffef when the allocation fails.
ns_util::krv_result krv_fd_init_layer(krvFdLayer* layer, int32_t out, int32_t in, int32_t kernel,
                                      int32_t stride, bool with_activation);
void krv_fd_free_layer(krvFdLayer* layer);

// A feature map: channels × height × width floats (the input's three planes, or blocks of
// 8 channels). The buffer grows to the size set, 32-byte aligned, and never shrinks.
struct krvFdFeatureMap {
    float* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    int64_t capacity = 0;  // bytes
};
// False when the buffer had to grow and could not.
bool krv_fd_set_map_size(krvFdFeatureMap* map, int32_t width, int32_t height, int32_t channels);
void krv_fd_free_map(krvFdFeatureMap* map);

// The size of a layer's output along one dimension: (in − kernel) / stride + 1.
constexpr int32_t krv_fd_output_size(int32_t in, int32_t kernel, int32_t stride) {
    return (in - kernel) / stride + 1;
}

// The network input from the three 8-bit planes of a planar picture's region: width ×
// height floats per plane, (v − 127.5) × 0.0078125. The map must have that size.
void krv_fd_picture_to_input(const ns_util::krvPicture& picture, krvFdFeatureMap* map, int32_t width,
                             int32_t height);

}  // namespace ns_vpp
