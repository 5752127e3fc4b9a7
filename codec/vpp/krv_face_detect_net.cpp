// The face detector's networks: building and filling the layer tables from the model file,
// and evaluating a network layer by layer through the kernel table.
#include <cstring>

#include "codec/vpp/krv_face_detect.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

// Turns three fixed shape tables and one model file into filled layers, then evaluates a chosen
// network over an array of feature maps supplied by the caller. LoadModel has to succeed first: it
// sizes the layers, fills them and sets model_loaded_, which Layers and RunNetwork check.
// RunNetwork walks the layers in order, sizes each output map and hands it to the routine for the
// layer's kind, which cuts the work into calls through kernels_. Channels are stored in groups of
// eight, so the convolution routines step through maps, weights, biases and slopes in multiples of
// kLanes.
constexpr int32_t kLanes = 8;

}  // namespace

// Pairs a shape table with the member array it describes, so filling layers through the result
// changes this object. An index other than 0 or 1 selects the output network.
krvCFaceDetect::network krvCFaceDetect::Network(int32_t index) {
    switch (index) {
        case 0:
            return {kKrvFdProposalLayers, kKrvFdProposalLayerCount, proposal_layers_};
        case 1:
            return {kKrvFdRefineLayers, kKrvFdRefineLayerCount, refine_layers_};
        default:
            return {kKrvFdOutputLayers, kKrvFdOutputLayerCount, output_layers_};
    }
}

const krvFdLayer* krvCFaceDetect::Layers(int32_t index) const {
    if (!model_loaded_) return nullptr;
    return index == 0 ? proposal_layers_ : index == 1 ? refine_layers_ : output_layers_;
}

// Sets up and measures all layers before the file is read, then fills them in a second pass.
// model_loaded_ is set only at the end, so after a failure the networks stay unusable and the next
// call starts over.
krv_result krvCFaceDetect::LoadModel() {
    if (model_loaded_) return 0;
    int64_t total = 0;
    for (int32_t n = 0; n < 3; ++n) {
        const network net = Network(n);
        for (int32_t l = 0; l < net.count; ++l) {
            const krv_fd_layer_shape& s = net.shapes[l];
            if (const krv_result made =
                    krv_fd_init_layer(&net.layers[l], s.out, s.in, s.kernel, s.stride, s.activation);
                ns_util::krv_failed(made))
                return made;
            net.layers[l].kind = s.kind;
            total += net.layers[l].total_bytes;
        }
    }
    if (total != kKrvFdLayerBytes) return rc::fd_no_model;

    krv_fd_model model;
    if (!krv_fd_read_model(krv_fd_model_path(), &model)) return rc::fd_no_model;
    // The tensors in file order: network by network, layer by layer, weights, bias, slopes.
    int64_t offset = 0;
    int32_t t = 0;
    // `bytes` is the size of the float tensor, while the file holds one element per value: a
    // tensor of 864 bytes takes 216 elements and moves offset by 216. Each tensor has its own zero
    // and scale, so a stored 130 with zero 120 and scale 50 becomes 0.2.
    const auto fill = [&](float* tensor, int32_t bytes) {
        for (int32_t j = 0; j < bytes / 4; ++j)
            tensor[j] = (float(model.bytes[size_t(offset + j)]) - model.zero[t]) / model.scale[t];
        offset += bytes / 4;
        ++t;
    };
    for (int32_t n = 0; n < 3; ++n) {
        const network net = Network(n);
        for (int32_t l = 0; l < net.count; ++l) {
            krvFdLayer& layer = net.layers[l];
            fill(layer.weight, layer.weight_bytes);
            fill(layer.bias, layer.bias_bytes);
            // A layer without slopes takes no tensor from the file, so offset and t must stay put
            // here; otherwise the tensors after it would be read from the wrong place.
            if (layer.slope != nullptr) fill(layer.slope, layer.slope_bytes);
        }
    }
    model_loaded_ = true;
    return 0;
}

krv_result krvCFaceDetect::RunProposalNet(krvFdFeatureMap* maps) {
    return RunNetwork(Network(0), maps, kKrvFdProposalLayerCount);
}

krv_result krvCFaceDetect::RunRefineNet(krvFdFeatureMap* maps) {
    // The table's last layer is loaded but not evaluated. maps[0] is the input, so the caller
    // provides kKrvFdRefineLayerCount maps in all.
    return RunNetwork(Network(1), maps, kKrvFdRefineLayerCount - 1);
}

krv_result krvCFaceDetect::RunOutputNet(krvFdFeatureMap* maps) {
    return RunNetwork(Network(2), maps, kKrvFdOutputLayerCount - 1);
}

// Layers 0 .. evaluated − 1; each head reads the last convolution's map.
krv_result krvCFaceDetect::RunNetwork(const network& net, krvFdFeatureMap* maps, int32_t evaluated) {
    if (!model_loaded_) return rc::fd_no_model;
    int32_t features = 0;  // the map the next head reads
    for (int32_t l = 0; l < evaluated; ++l) {
        const krvFdLayer& layer = net.layers[l];
        const bool head = layer.kind == krv_fd_layer_kind::head;
        // With convolutions 0 to 3 and heads 4 and 5, both heads read maps[4] and write maps[5]
        // and maps[6]. Reading maps[l] would feed the second head the first one's result.
        const krvFdFeatureMap& in = head ? maps[features] : maps[l];
        krvFdFeatureMap* out = &maps[l + 1];
        const int32_t w = head ? 1 : krv_fd_output_size(in.width, layer.kernel, layer.stride);
        const int32_t h = head ? 1 : krv_fd_output_size(in.height, layer.kernel, layer.stride);
        if (w < 1 || h < 1) return rc::fd_no_map;
        // Must come before the switch, because the routines take their loop bounds and block sizes
        // from the output map.
        if (!krv_fd_set_map_size(out, w, h, layer.out_channels)) return rc::fd_no_map;
        switch (layer.kind) {
            case krv_fd_layer_kind::first:
                ConvFirst(layer, in, out);
                break;
            case krv_fd_layer_kind::depthwise:
                ConvDepthwise(layer, in, out);
                break;
            case krv_fd_layer_kind::pointwise:
                ConvPointwise(layer, in, out);
                break;
            case krv_fd_layer_kind::head:
                FullyConnected(layer, in, out);
                break;
        }
        if (!head) features = l + 1;
    }
    return 0;
}

void krvCFaceDetect::ConvFirst(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out) {
    krv_fd_conv_fn kernel = nullptr;
    if (layer.kernel == 2 && layer.stride == 1) kernel = kernels_.first_k2;
    if (layer.kernel == 3 && layer.stride == 1) kernel = kernels_.first_k3;
    if (kernel == nullptr) return;  // no entry for it: the map keeps its contents
    const int64_t out_block = int64_t(out->width) * out->height * kLanes;
    const int32_t group_weights = layer.kernel * layer.kernel * 3 * kLanes;
    // One call covers two groups, sixteen output channels, for one output row. Each call reads the
    // same three-channel input; with a 3 × 3 kernel a group owns 3 · 3 · 3 · 8 = 216 weights, so
    // the second pair starts at weight 432.
    for (int32_t g = 0; g < layer.out_channels / kLanes; g += 2)
        for (int32_t row = 0; row < out->height; ++row)
            kernel({in.data, in.width, in.height, out->data + g * out_block, out->width, out->height, row,
                    layer.weight + g * group_weights, layer.bias + g * kLanes,
                    layer.slope != nullptr ? layer.slope + g * kLanes : nullptr, layer.kernel, layer.stride,
                    1});
}

void krvCFaceDetect::ConvDepthwise(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out) {
    krv_fd_conv_fn kernel = nullptr;
    if (layer.kernel == 3 && layer.stride == 2) kernel = kernels_.dw_k3s2;
    if (layer.kernel == 3 && layer.stride == 1) kernel = kernels_.dw_k3s1;
    if (layer.kernel == 2 && layer.stride == 1) kernel = kernels_.dw_k2s1;
    if (kernel == nullptr) return;
    // An output channel depends only on the input channel of the same number, so the input pointer
    // advances with g too, and a group's weights have no input-channel factor: 72 for a 3 × 3
    // kernel.
    const int64_t in_block = int64_t(in.width) * in.height * kLanes;
    const int64_t out_block = int64_t(out->width) * out->height * kLanes;
    const int32_t group_weights = layer.kernel * layer.kernel * kLanes;
    for (int32_t g = 0; g < layer.out_channels / kLanes; g += 2)
        for (int32_t row = 0; row < out->height; ++row)
            kernel({in.data + g * in_block, in.width, in.height, out->data + g * out_block, out->width,
                    out->height, row, layer.weight + g * group_weights, layer.bias + g * kLanes,
                    layer.slope != nullptr ? layer.slope + g * kLanes : nullptr, layer.kernel, layer.stride,
                    0});
}

void krvCFaceDetect::ConvPointwise(const krvFdLayer& layer, const krvFdFeatureMap& in, krvFdFeatureMap* out) {
    // No neighbours are involved, so the map is passed as one flat run of pixels. The count comes
    // from the output, which requires an input of the same width and height.
    const int32_t pixels = out->width * out->height;
    const int64_t block = int64_t(pixels) * kLanes;
    const bool eight = layer.out_channels == kLanes;
    const int32_t per_call = eight ? kLanes : 2 * kLanes;
    const krv_fd_pointwise_fn kernel = eight ? kernels_.pw8 : kernels_.pw16;
    // With 32 input channels and sixteen outputs per call, the second call starts at weight 16 ·
    // 32 = 512 and at output block 2.
    for (int32_t co = 0; co < layer.out_channels; co += per_call)
        kernel({in.data, pixels, layer.in_channels, out->data + (co / kLanes) * block,
                layer.weight + int64_t(co) * layer.in_channels, layer.bias + co,
                layer.slope != nullptr ? layer.slope + co : nullptr, per_call});
}

void krvCFaceDetect::FullyConnected(const krvFdLayer& layer, const krvFdFeatureMap& in,
                                    krvFdFeatureMap* out) {
    kernels_.fc(in.data, layer.weight, layer.in_channels, layer.out_channels, out->data);
    // The kernel is not given the bias, so it is added here. A head's map is 1 × 1, which makes
    // data[co] the value of channel co.
    for (int32_t co = 0; co < layer.out_channels; ++co)
        out->data[co] += layer.bias[co];
}

}  // namespace ns_vpp
