/*
 * Holds the two process-wide switch points through which the decoder reaches its parts: a table of
 * functions that make the software parts, and the pool of hardware cores. Each has a built-in
 * default and a setter that swaps in another and hands back the previous one.
 */
#include "codec/avc/krv_decoder_services.h"

#include "codec/avc/krv_dec_postprocess.h"
#include "codec/avc/krv_decode_core.h"
#include "codec/avc/krv_hw_dec_manager.h"
#include "codec/avc/krv_hw_decode_core.h"
#include "codec/avc/krv_trc_core.h"

namespace ns_avc {

// ---- the decoder factory

namespace {

// The software decoder's own parts.
const krvDecoderFactory kSoftwareDecoder = {
    [](int kind, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags) -> std::unique_ptr<krvIDecoderCore> {
        return std::unique_ptr<krvIDecoderCore>(krvCreateDecoderCore(kind, threads, cpu_flags));
    },
    [](int, ns_util::krvCThreadMgrWrapper* threads, uint32_t cpu_flags,
       krv_result* code) -> std::unique_ptr<krvIDecoderCore> { return krvCreateTranscodeCore(threads, cpu_flags, code); },
    [](ns_util::krvCAllocator* allocator, krvIVpp* vpp, krv_result* code) -> std::unique_ptr<krvIDecPostprocess> {
        return krvCDecPostprocess::Create(allocator, vpp, code);
    },
};

const krvDecoderFactory* g_factory = &kSoftwareDecoder;

}  // namespace

const krvDecoderFactory* krv_set_decoder_factory(const krvDecoderFactory* factory) {
    const krvDecoderFactory* previous = g_factory;
    g_factory = factory ? factory : &kSoftwareDecoder;
    // The built-in table is reported as null, so passing the result back to this setter restores
    // what was there before.
    return previous == &kSoftwareDecoder ? nullptr : previous;
}

const krvDecoderFactory& krv_decoder_factory() {
    return *g_factory;
}

// ---- the hardware pool

namespace {

krvIHwDecPool* g_pool = nullptr;

// The static is built on the first call, so while another pool is installed the lookup creates no
// hardware pool of its own.
krvIHwDecPool* own_pool() {
    // Cores over the VA-API device of the adapter the system check examined.
    static krvCHwDecManager pool(krv_machine_hw_system(), [](int index) -> std::unique_ptr<krvIHwPoolCore> {
        return std::make_unique<krvCVaHwDecodeCore>(index, krv_machine_decoder_device_maker());
    });
    return &pool;
}

}  // namespace

krvIHwDecPool* krv_hw_dec_pool() {
    return g_pool ? g_pool : own_pool();
}

// The pointer is only borrowed: an installed pool must outlive its use here. Null brings back the
// process's own.
krvIHwDecPool* krv_set_hw_dec_pool(krvIHwDecPool* pool) {
    krvIHwDecPool* previous = g_pool;
    g_pool = pool;
    return previous;
}

}  // namespace ns_avc
