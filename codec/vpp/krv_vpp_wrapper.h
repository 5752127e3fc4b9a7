// The object behind krvIVpp. krvCVppWrapperImpl does the work: it makes one algorithm per
// method id on first use (a failed id stays failed until Uninit), lends every algorithm
// its worker pool, error reporter and shared word, forwards pictures, parameters and
// commands, and reports failed pictures through the caller's event sink, at most one per
// five seconds. krvCVppWrapper is the forwarding shell the entries hand out.
//
// Calls on one instance must not overlap; the instance takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "codec/util/krv_err_help.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Where an instance gets its algorithms and its reporter's clock. The defaults are the
// library's factory over the process's CPU-flag word and the monotonic clock; tests and
// vppcli replace them.
struct krv_vpp_options {
    std::function<krvIVppAlgoBase*(int32_t method)> create_algo;
    ns_util::krvCErrHelp::clock_fn clock = &ns_util::krv_get_time_us;
};
krv_vpp_options krv_vpp_default_options(uint32_t cpu_flags);

class krvCVppWrapperImpl final : public krvIVpp {
public:
    explicit krvCVppWrapperImpl(krv_vpp_options options);
    ~krvCVppWrapperImpl() override;  // as Uninit

    // A null record counts as one without event callback.
    krv_result Init(const krvDecoderInitParam* param, int32_t reserved) override;
    krv_result Uninit() override;
    krv_result Process(uint32_t method, krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t method, int32_t id, void* value) override;
    krv_result SetParamPacked(uint32_t packed, void* value) override;
    krv_result GetParam(int32_t method, int32_t id, void* value) override;
    krv_result GetParamPacked(uint32_t packed, void* value) override;
    krv_result Control(uint32_t command, void* object, void* argument) override;

    // odd_region when a region word of the picture is odd and the method is not 5.
    krv_result CheckRegion(uint32_t method, const krvPicture& picture) const;
    // The algorithm of the method id, made on first use; null when there is none.
    krvIVppAlgoBase* GetAlgo(int32_t method);

private:
    krv_result RunAlgo(int32_t method, krvPicture* in, krvPicture* out);
    void Announce(krvIVppAlgoBase* algo);

    krv_vpp_options options_;
    std::map<int32_t, std::unique_ptr<krvIVppAlgoBase>> algos_;  // null: the id has none
    ns_util::krvCThreadMgrWrapper thread_mgr_;
    std::unique_ptr<ns_util::krvCErrHelp> err_help_;
    int32_t shared_value_ = 0;
};

class krvCVppWrapper final : public krvIVpp {
public:
    // Null when memory runs out.
    static krvCVppWrapper* Create();
    static krvCVppWrapper* Create(krv_vpp_options options);

    ~krvCVppWrapper() override = default;

    krv_result Init(const krvDecoderInitParam* param, int32_t reserved) override;
    krv_result Uninit() override;
    krv_result Process(uint32_t method, krvPicture* in, krvPicture* out) override;
    krv_result SetParam(int32_t method, int32_t id, void* value) override;
    krv_result SetParamPacked(uint32_t packed, void* value) override;
    krv_result GetParam(int32_t method, int32_t id, void* value) override;
    krv_result GetParamPacked(uint32_t packed, void* value) override;
    krv_result Control(uint32_t command, void* object, void* argument) override;

    krv_result CheckRegion(uint32_t method, const krvPicture& picture) const;
    krvIVppAlgoBase* GetAlgo(int32_t method);

private:
    explicit krvCVppWrapper(std::unique_ptr<krvCVppWrapperImpl> impl) : impl_(std::move(impl)) {}

    std::unique_ptr<krvCVppWrapperImpl> impl_;
};

// Lets the codec utilities' loader (krvCVppLoader) make instances of this library. The
// program calls it once at start-up, as do tests that load the library.
void krv_vpp_install_loader();

}  // namespace ns_vpp
