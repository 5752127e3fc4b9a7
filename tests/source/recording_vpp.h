// A pre-processing library double that records what a processing object asks of it: every
// library call in order (steps), every packed parameter with its value and every Process
// call with its two picture records and the bytes of the input's side information.
//
// Sets and Process succeed, except the parameter it is told to refuse and the step it is
// told to fail; gets and Control commands fail unless the test's hook answers them, since
// only the test knows what they should write. The hook sees every call while its pointers
// are valid. Processing objects get the double through a test subclass: recorded<Base>
// installs it in place of EnsureInit, made<Base> makes it where the library instance is
// made, so the object's own EnsureInit runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "codec/vpp/krv_vpp.h"

namespace miravon::test {

// What a processing object asked of its library.
struct vpp_log {
    enum class op { set, get, process, control };
    // One library call; the pointers are valid only during the call.
    struct step {
        op kind;
        uint32_t id;               // set and get: the packed id; Process: the method; Control: the command
        void* value;               // set and get: the value; Control: the object
        void* argument;            // Control: the argument
        ns_util::krvPicture* in;   // Process
        ns_util::krvPicture* out;  // Process
    };
    struct param {
        uint32_t id;
        int32_t value;
        const void* address;
    };
    struct call {
        int method;
        ns_util::krvPicture in;
        ns_util::krvPicture out;
        std::vector<uint8_t> inSide;
    };
    std::vector<std::pair<op, uint32_t>> steps;
    std::vector<param> params;
    std::vector<call> calls;
    uint32_t refuseParam = 0;  // a packed id whose setting fails
    int refuseStep = -1;       // the index of a step that fails
    // Called during every step; an answer replaces the double's own.
    std::function<std::optional<ns_util::krv_result>(const step&)> hook;
    int made = 0;
    int destroyed = 0;

    ns_util::krv_result Answer(const step& s, ns_util::krv_result own) {
        const bool refused = static_cast<int>(steps.size()) == refuseStep;
        steps.emplace_back(s.kind, s.id);
        if (hook) {
            if (auto answer = hook(s)) own = *answer;
        }
        return refused ? 1 : own;
    }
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
        log_->params.push_back({id, v, value});
        return log_->Answer({vpp_log::op::set, id, value, nullptr, nullptr, nullptr},
                            id == log_->refuseParam ? 1 : 0);
    }
    ns_util::krv_result GetParam(int32_t, int32_t, void*) override { return 1; }
    ns_util::krv_result GetParamPacked(uint32_t id, void* value) override {
        return log_->Answer({vpp_log::op::get, id, value, nullptr, nullptr, nullptr}, 1);
    }
    ns_util::krv_result Control(uint32_t command, void* object, void* argument) override {
        return log_->Answer({vpp_log::op::control, command, object, argument, nullptr, nullptr}, 1);
    }
    ns_util::krv_result Process(uint32_t method, ns_util::krvPicture* in, ns_util::krvPicture* out) override {
        const auto* side = static_cast<const uint8_t*>(in->side_info);
        log_->calls.push_back({static_cast<int>(method), *in, *out,
                               std::vector<uint8_t>(side, side + (side ? in->side_info_size : 0))});
        return log_->Answer({vpp_log::op::process, method, nullptr, nullptr, in, out}, 0);
    }

private:
    vpp_log* log_;
};

// A processing object of class Base whose library is the recorder above, installed without
// making anything else.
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

// A processing object of class Base that makes the recorder wherever it makes an instance.
template <class Base>
class made final : public Base {
public:
    explicit made(vpp_log* log) : log_(log) {}

protected:
    krvIVpp* MakeVpp() override { return new recording_vpp(log_); }

private:
    vpp_log* log_;
};

}  // namespace miravon::test
