// Face detector model files for tests: the 85,256 model bytes with their 104 scales and 104
// zero points, made to order and written to a file that MIRAVON_FD_MODEL names.
//
// - Random(seed): random bytes with scales and zero points that keep every layer's values
//   near 1, for checking the arithmetic; Leaning(seed, lean) the same with face logits
//   biased toward a face, so that every stage of the cascade has work;
// - NeverFace() and AlwaysFace(): no weights, only biases, so that every window's face
//   logit loses (or wins) by 20 in every network;
// - BrightSquare(): every layer averages its inputs (positive equal weights, slopes of 1, no
//   bias) and each network's face logit rises with the mean brightness of what it sees, so
//   that the real cascade finds white squares on black: a proposal window scores 0.6 at a
//   weighted white share of 0.85, a 24 × 24 crop 0.7 at 0.80 (and about 0.9998 when all
//   white), a 48 × 48 crop 0.8 at 0.75. No box regression.
//
// The framework's face detector nodes use the same generator for their tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "codec/vpp/krv_fd_net.h"

namespace fd_model_gen {

using ns_vpp::krv_fd_layer_kind;
using ns_vpp::krv_fd_layer_shape;

// One tensor of the model: where its bytes lie and what it belongs to.
struct tensor {
    int32_t network;  // 0 proposal, 1 refine, 2 output
    int32_t layer;
    int32_t part;  // 0 weights, 1 bias, 2 slopes
    int32_t offset;
    int32_t count;
    krv_fd_layer_shape shape;
};

inline const krv_fd_layer_shape* Shapes(int32_t network, int32_t* count) {
    switch (network) {
        case 0:
            *count = ns_vpp::kKrvFdProposalLayerCount;
            return ns_vpp::kKrvFdProposalLayers;
        case 1:
            *count = ns_vpp::kKrvFdRefineLayerCount;
            return ns_vpp::kKrvFdRefineLayers;
        default:
            *count = ns_vpp::kKrvFdOutputLayerCount;
            return ns_vpp::kKrvFdOutputLayers;
    }
}

// The 104 tensors in file order.
inline std::vector<tensor> Tensors() {
    std::vector<tensor> all;
    int32_t offset = 0;
    for (int32_t n = 0; n < 3; ++n) {
        int32_t count = 0;
        const krv_fd_layer_shape* shapes = Shapes(n, &count);
        for (int32_t l = 0; l < count; ++l) {
            const krv_fd_layer_shape& s = shapes[l];
            const int32_t sizes[3] = {s.out * s.in * s.kernel * s.kernel, s.out, s.activation ? s.out : 0};
            for (int32_t part = 0; part < 3; ++part) {
                if (sizes[part] == 0) continue;
                all.push_back({n, l, part, offset, sizes[part], s});
                offset += sizes[part];
            }
        }
    }
    return all;
}

// The same, made once.
inline const std::vector<tensor>& AllTensors() {
    static const std::vector<tensor> all = Tensors();
    return all;
}

// The inputs one output of a layer adds up.
inline int32_t FanIn(const krv_fd_layer_shape& s) {
    return s.kind == krv_fd_layer_kind::first       ? 3 * s.kernel * s.kernel
           : s.kind == krv_fd_layer_kind::depthwise ? s.kernel * s.kernel
                                                    : s.in;
}

struct model {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t(ns_vpp::kKrvFdModelBytes), 0);
    std::vector<float> scale = std::vector<float>(size_t(ns_vpp::kKrvFdTensors), 1.0f);
    std::vector<float> zero = std::vector<float>(size_t(ns_vpp::kKrvFdTensors), 0.0f);

    // Quantises `values` into tensor t: 0 and the extremes land on whole bytes.
    void Set(int32_t t, const std::vector<float>& values) {
        const tensor& info = AllTensors()[size_t(t)];
        float lo = 0.0f, hi = 0.0f;
        for (const float v : values)
            lo = std::min(lo, v), hi = std::max(hi, v);
        float s = 1.0f, z = 0.0f;
        if (lo >= 0.0f && hi > 0.0f) {
            s = 255.0f / hi;
        } else if (hi <= 0.0f && lo < 0.0f) {
            s = 255.0f / -lo, z = 255.0f;
        } else if (hi > 0.0f) {
            s = std::min(127.0f / hi, 128.0f / -lo), z = 128.0f;
        }
        scale[size_t(t)] = s;
        zero[size_t(t)] = z;
        for (int32_t j = 0; j < info.count; ++j) {
            const float q = std::round(values[size_t(j)] * s + z);
            bytes[size_t(info.offset + j)] = uint8_t(std::clamp(q, 0.0f, 255.0f));
        }
    }
    // The value the detector makes of element j of tensor t.
    float Value(int32_t t, int32_t j) const {
        const tensor& info = AllTensors()[size_t(t)];
        return (float(bytes[size_t(info.offset + j)]) - zero[size_t(t)]) / scale[size_t(t)];
    }

    // The file: the bytes, then the scales and the zero points, little-endian.
    std::vector<uint8_t> File() const {
        std::vector<uint8_t> file(bytes);
        for (const std::vector<float>* table : {&scale, &zero})
            for (const float v : *table) {
                const uint32_t u = std::bit_cast<uint32_t>(v);
                for (int i = 0; i < 4; ++i)
                    file.push_back(uint8_t(u >> (8 * i)));
            }
        return file;
    }
};

inline model Random(uint32_t seed) {
    model m;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> zero(100.0f, 155.0f);
    const std::vector<tensor> all = Tensors();
    for (size_t t = 0; t < all.size(); ++t) {
        const tensor& info = all[t];
        for (int32_t j = 0; j < info.count; ++j)
            m.bytes[size_t(info.offset + j)] = uint8_t(rng() & 255);
        m.zero[t] = zero(rng);
        // Weights of about ±√(3 / fan-in), biases of about ±0.1, slopes of about 0 to 0.5.
        const float reach = info.part == 0   ? std::sqrt(3.0f / float(FanIn(info.shape)))
                            : info.part == 1 ? 0.1f
                                             : 0.3f;
        m.scale[t] = 128.0f / reach * std::uniform_real_distribution<float>(0.8f, 1.25f)(rng);
        if (info.part == 2) m.zero[t] = 40.0f;
    }
    return m;
}

// Random weights whose face logits lean by `lean` toward a face in every network, so that
// windows pass each stage's threshold now and then and every stage has work.
inline model Leaning(uint32_t seed, float lean) {
    model m = Random(seed);
    const std::vector<tensor>& all = AllTensors();
    for (size_t t = 0; t < all.size(); ++t) {
        const tensor& info = all[t];
        const bool logits =
            (info.network == 0 && info.layer == ns_vpp::kKrvFdProposalLayerCount - 1) ||
            (info.network > 0 && info.shape.kind == krv_fd_layer_kind::head && info.shape.out == 2);
        if (!logits || info.part != 1) continue;
        std::vector<float> v(size_t(info.count), 0.0f);
        v[0] = -lean / 2, v[1] = lean / 2;
        m.Set(int32_t(t), v);
    }
    return m;
}

// Biases only: the face logit (channel 1) wins by `margin` in every network (loses when
// negative); no box regression.
inline model BiasOnly(float margin) {
    model m;
    const std::vector<tensor> all = Tensors();
    for (size_t t = 0; t < all.size(); ++t) {
        const tensor& info = all[t];
        std::vector<float> v(size_t(info.count), 0.0f);
        const bool logits =
            (info.network == 0 && info.layer == ns_vpp::kKrvFdProposalLayerCount - 1) ||
            (info.network > 0 && info.shape.kind == krv_fd_layer_kind::head && info.shape.out == 2);
        if (logits && info.part == 1) v[0] = -margin / 2, v[1] = margin / 2;
        if (info.part == 2) std::fill(v.begin(), v.end(), 1.0f);
        m.Set(int32_t(t), v);
    }
    return m;
}
inline model NeverFace() {
    return BiasOnly(-20.0f);
}
inline model AlwaysFace() {
    return BiasOnly(20.0f);
}

// The logit of a network at weighted white share f: rises by `gain` per unit of the mean
// input (white 0.99609375, black −0.99609375) and equals `at` where f is `share`.
struct logit_line {
    float gain;
    float share;
    float at;
    float Bias() const { return at - gain * 0.99609375f * (2.0f * share - 1.0f); }
};
inline constexpr logit_line kProposalLine{30.0f, 0.85f, 0.4054651f};  // score 0.6
inline constexpr logit_line kRefineLine{19.2f, 0.80f, 0.8472979f};    // score 0.7
inline constexpr logit_line kOutputLine{15.0f, 0.75f, 1.3862944f};    // score 0.8

inline model BrightSquare() {
    model m;
    const std::vector<tensor> all = Tensors();
    const logit_line lines[3] = {kProposalLine, kRefineLine, kOutputLine};
    for (size_t t = 0; t < all.size(); ++t) {
        const tensor& info = all[t];
        const krv_fd_layer_shape& s = info.shape;
        std::vector<float> v(size_t(info.count), 0.0f);
        const logit_line& line = lines[info.network];
        const bool proposal_logits = info.network == 0 && info.layer == ns_vpp::kKrvFdProposalLayerCount - 1;
        const bool score_head = s.kind == krv_fd_layer_kind::head && s.out == 2;
        if (info.part == 2) {
            std::fill(v.begin(), v.end(), 1.0f);  // PReLU as the identity
        } else if (proposal_logits) {
            // [ci][lane] of the one group: lane 1 averages all input channels.
            for (int32_t ci = 0; ci < s.in; ++ci)
                if (info.part == 0) v[size_t(ci * 8 + 1)] = line.gain / float(s.in);
            if (info.part == 1) v[1] = line.Bias();
        } else if (score_head) {
            // [co][ci]: row 1 averages the input channels.
            for (int32_t ci = 0; ci < s.in; ++ci)
                if (info.part == 0) v[size_t(s.in + ci)] = line.gain / float(s.in);
            if (info.part == 1) v[1] = line.Bias();
        } else if (s.kind != krv_fd_layer_kind::head && info.part == 0) {
            std::fill(v.begin(), v.end(), 1.0f / float(FanIn(s)));
        }
        m.Set(int32_t(t), v);
    }
    return m;
}

// Writes a model to a file of its own and names it in MIRAVON_FD_MODEL until destroyed,
// when the earlier value (or none) comes back and the file goes.
class scoped_model_file {
public:
    explicit scoped_model_file(const model& m) : scoped_model_file(m.File()) {}
    explicit scoped_model_file(const std::vector<uint8_t>& bytes) {
        if (const char* was = std::getenv(ns_vpp::kKrvFdModelEnv)) previous_ = was;
        char name[] = "/tmp/krv_fd_model_XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            path_ = name;
            const ssize_t wrote = write(fd, bytes.data(), bytes.size());
            ok_ = wrote == ssize_t(bytes.size());
            close(fd);
        }
        setenv(ns_vpp::kKrvFdModelEnv, path_.c_str(), 1);
    }
    ~scoped_model_file() {
        if (!path_.empty()) std::remove(path_.c_str());
        if (previous_)
            setenv(ns_vpp::kKrvFdModelEnv, previous_->c_str(), 1);
        else
            unsetenv(ns_vpp::kKrvFdModelEnv);
    }
    scoped_model_file(const scoped_model_file&) = delete;
    scoped_model_file& operator=(const scoped_model_file&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::optional<std::string> previous_;
    bool ok_ = false;
};

}  // namespace fd_model_gen
