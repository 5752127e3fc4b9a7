// Stand-ins for the maker's optional plug-ins, built as loadable libraries: one source, one
// library per define (FAKE_GMVSHARE, FAKE_WYQ, FAKE_EZUAGENT). Each records what it was asked
// in an exported state (fake_plugins.h) that a test reaches by loading the same file again.
#include <cstdint>
#include <cstring>

#include "source/ezu_sub_host.h"
#include "tests/source/fake_plugins.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

#if defined(FAKE_GMVSHARE)

EXPORT int32_t gmv_create_capturer(void** capturer) {
    *capturer = nullptr;
    return 1;
}

#if !defined(FAKE_WITHOUT_VIEWER)
EXPORT int32_t gmv_create_viewer(void** viewer) {
    static int the_viewer;
    *viewer = &the_viewer;
    return 0;
}
#endif

#elif defined(FAKE_WYQ)

#include "tests/source/avcodec_krv_decoder.h"

extern "C" {
__attribute__((visibility("default"))) fake_wyq_state fake_wyq = {0, 0, 0, 0, 0};
}

namespace {
// Feature 1 installs the trace sink, which hears about it at once.
int32_t Feature(int32_t feature, void* value, int level, const char* line, int* recorded) {
    *recorded = feature;
    if (feature == 1 && value != nullptr)
        static_cast<krvITraceCallBack*>(value)->OnTrace(level, line, static_cast<int>(std::strlen(line)) + 1);
    return 0;
}
}  // namespace

// The H.263 decoder (kind 1) over libavcodec's; other kinds are not offered.
EXPORT int32_t wyqCreateDecoderInterface(void** decoder, int32_t kind) {
    fake_wyq.decoder_kind = kind;
    *decoder = nullptr;
    if (kind != 1) return -1;
    *decoder = static_cast<ns_avc::krvIDecoder*>(new miravon::test::avcodec_krv_decoder(AV_CODEC_ID_H263));
    ++fake_wyq.live_decoders;
    return 0;
}
EXPORT int32_t wyqDestroyDecoderInterface(void* decoder) {
    if (decoder == nullptr) return -1;
    delete static_cast<ns_avc::krvIDecoder*>(decoder);
    --fake_wyq.live_decoders;
    return 0;
}
EXPORT int32_t wyqDecoderSpecialFeature(int32_t feature, void* value, void*) {
    if (feature == 1) ++fake_wyq.loads;
    return Feature(feature, value, 8, "decoder traces here", &fake_wyq.decoder_feature);
}
EXPORT int32_t wyqCreateEncoderInterface(void** encoder, int32_t) {
    *encoder = nullptr;
    return -1;
}
EXPORT int32_t wyqDestroyEncoderInterface(void*) {
    return 0;
}
EXPORT int32_t wyqEncoderSpecialFeature(int32_t feature, void* value, void*) {
    return Feature(feature, value, 16, "encoder traces here", &fake_wyq.encoder_feature);
}

#elif defined(FAKE_EZUAGENT)

extern "C" {
__attribute__((visibility("default"))) fake_ezu_state fake_ezu = {0, 0, 0, nullptr, 0, 0, 0, 0, 0};
}

namespace {
class fake_sub_host final : public Corvane::IEZUSubHost {
public:
    void Reserved0() override {}
    void Reserved1() override {}
    void Reserved2() override {}
    uint16_t Init(uint32_t first, uint32_t second) override {
        if (first != 0 || second != 0) return 3;
        if (fake_ezu.host_init_result != 0) return fake_ezu.host_init_result;
        ++fake_ezu.started_hosts;
        return 0;
    }
    uint16_t Uninit() override {
        --fake_ezu.started_hosts;
        return 0;
    }
};
}  // namespace

EXPORT uint16_t EZUSetParam(uint32_t id, void* value, uint32_t size) {
    if (id != 0x10001 || size != 4) return 3;
    fake_ezu.log = static_cast<IEZUMonitorLogCallBack*>(value);
    return 0;
}
EXPORT uint16_t EZUInitialize() {
    if (fake_ezu.initialize_result != 0) return fake_ezu.initialize_result;
    ++fake_ezu.initialized;
    if (fake_ezu.log != nullptr) fake_ezu.log->Log("agent ready", 11);
    return 0;
}
EXPORT uint16_t EZUUninitialize() {
    ++fake_ezu.uninitialized;
    return 0;
}
EXPORT uint16_t EZUGetParam(uint32_t id, void* buffer, uint32_t size) {
    if (id != 0x40003 || size != 4) return 7;
    const uint32_t value = 0x00C0FFEE;
    std::memcpy(buffer, &value, 4);
    return 0;
}
EXPORT uint16_t EZUCreateSubHost(uint32_t type, void** host) {
    *host = nullptr;
    if (fake_ezu.create_result != 0) return fake_ezu.create_result;
    *host = static_cast<Corvane::IEZUSubHost*>(new fake_sub_host);
    ++fake_ezu.live_hosts;
    fake_ezu.last_type = type;
    return 0;
}
EXPORT uint16_t EZUDestroySubHost(void** host) {
    delete static_cast<fake_sub_host*>(static_cast<Corvane::IEZUSubHost*>(*host));
    *host = nullptr;
    --fake_ezu.live_hosts;
    return 0;
}

#endif
