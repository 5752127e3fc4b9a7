#include "codec/avc/krv_decoder_services.h"

#include "codec/avc/krv_dec_postprocess.h"
#include "codec/avc/krv_decode_core.h"

namespace ns_avc {

// ---- the decoder factory

namespace {

// The software decoder's own parts. The screen-content transcoder is not part of it yet.
const krvDecoderFactory kSoftwareDecoder = {
    [](int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags) -> std::unique_ptr<krvIDecoderCore> {
        return std::unique_ptr<krvIDecoderCore>(krvCreateDecoderCore(kind, threads, cpu_flags));
    },
    [](int, ns_util::krvCThreadMgrWrapper*, uint32_t, krv_result* code) -> std::unique_ptr<krvIDecoderCore> {
        *code = KRV_ERROR(18);
        return nullptr;
    },
    [](ns_util::krvCAllocator* allocator, krvIVpp* vpp, krv_result* code) -> std::unique_ptr<krvIDecPostprocess> {
        return krvCDecPostprocess::Create(allocator, vpp, code);
    },
};

const krvDecoderFactory* g_factory = &kSoftwareDecoder;

}  // namespace

const krvDecoderFactory* krv_set_decoder_factory(const krvDecoderFactory* factory) {
    const krvDecoderFactory* previous = g_factory;
    g_factory = factory ? factory : &kSoftwareDecoder;
    return previous == &kSoftwareDecoder ? nullptr : previous;
}

const krvDecoderFactory& krv_decoder_factory() {
    return *g_factory;
}

// ---- the hardware pool

namespace {

// The pool of a machine without a video-decoding interface: the probe fails with 256 (no
// usable interface) and nothing registers.
class no_hardware_pool final : public krvIHwDecPool {
public:
    std::recursive_mutex& Lock() override { return lock_; }
    krv_result StartProbe() override {
        if (started_) return 0;
        started_ = true;
        probe_ = KRV_ERROR(256);
        return probe_;
    }
    int IsReady() override { return 0; }
    int IsSetUp() override { return 0; }
    krv_result Register(const void*) override { return KRV_ERROR(8); }
    krv_result Unregister(const void*) override { return KRV_ERROR(8); }
    krv_result Acquire(const void*, const krvHwDecRequest*, krvIHwDecodeCore** core) override {
        *core = nullptr;
        return KRV_ERROR(8);
    }
    krv_result ReleaseInUse(const void*) override { return KRV_ERROR(8); }
    krv_result MarkRecycle(const void*, int) override { return KRV_ERROR(8); }
    void ReportInitStats(ns_util::krvCErrHelp* sink) override {
        if (sink == nullptr || reported_) return;
        reported_ = true;
        sink->Report(0, "[hwD-is]=%d", static_cast<int32_t>(probe_));
    }
    void ReportSetupStats(ns_util::krvCErrHelp*) override {}

private:
    std::recursive_mutex lock_;
    bool started_ = false;
    bool reported_ = false;
    krv_result probe_ = 0;
};

krvIHwDecPool* g_pool = nullptr;

krvIHwDecPool* own_pool() {
    static no_hardware_pool pool;
    return &pool;
}

}  // namespace

krvIHwDecPool* krv_hw_dec_pool() {
    return g_pool ? g_pool : own_pool();
}

krvIHwDecPool* krv_set_hw_dec_pool(krvIHwDecPool* pool) {
    krvIHwDecPool* previous = g_pool;
    g_pool = pool;
    return previous;
}

}  // namespace ns_avc
