// A pre-processing library double that records what a processing object asks of it: every
// packed parameter with its value and every Process call with its two picture records and
// the bytes of the input's side information. It answers success except for the parameter
// it is told to refuse. Processing objects get it through a test subclass whose EnsureInit
// installs it (recorded<CVideoProcess>, recorded<CConvert2I420>, ...).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "codec/vpp/krv_vpp.h"

namespace miravon::test {

// What a processing object asked of its library.
struct vpp_log {
    struct param {
        uint32_t id;
        int32_t value;
    };
    struct call {
        int method;
        ns_util::krvPicture in;
        ns_util::krvPicture out;
        std::vector<uint8_t> inSide;
    };
    std::vector<param> params;
    std::vector<call> calls;
    uint32_t refuseParam = 0;  // a packed id whose setting fails
    int made = 0;
    int destroyed = 0;
};

class recording_vpp final : public krvIVpp {
public:
    explicit recording_vpp(vpp_log* log) : log_(log) { ++log_->made; }
    ~recording_vpp() override { ++log_->destroyed; }
    ns_util::krv_result Init(const krvDecoderInitParam*, int32_t) override { return 0; }
    ns_util::krv_result Uninit() override { return 0; }
    ns_util::krv_result SetParam(int32_t, int32_t, void*) override { return 1; }
    ns_util::krv_result SetParamPacked(uint32_t id, void* value) override {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        log_->params.push_back({id, v});
        return id == log_->refuseParam ? 1 : 0;
    }
    ns_util::krv_result GetParam(int32_t, int32_t, void*) override { return 1; }
    ns_util::krv_result GetParamPacked(uint32_t, void*) override { return 1; }
    ns_util::krv_result Control(uint32_t, void*, void*) override { return 1; }
    ns_util::krv_result Process(uint32_t method, ns_util::krvPicture* in, ns_util::krvPicture* out) override {
        const auto* side = static_cast<const uint8_t*>(in->side_info);
        log_->calls.push_back({static_cast<int>(method), *in, *out,
                               std::vector<uint8_t>(side, side + (side ? in->side_info_size : 0))});
        return 0;
    }

private:
    vpp_log* log_;
};

// A processing object of class Base whose library is the recorder above.
template <class Base>
class recorded final : public Base {
public:
    template <class... Args>
    explicit recorded(vpp_log* log, Args&&... args) : Base(std::forward<Args>(args)...), log_(log) {}
    bool EnsureInit() override {
        if (this->m_pVpp == nullptr) this->m_pVpp = std::make_unique<recording_vpp>(log_).release();
        return true;
    }

private:
    vpp_log* log_;
};

}  // namespace miravon::test
