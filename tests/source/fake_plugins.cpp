// Stand-ins for the maker's optional plug-ins, built as loadable libraries: one source, one
// library per define (FAKE_GMVSHARE, FAKE_WYQ, FAKE_EZUAGENT). Each records what it was asked
// in an exported state that a test reaches by loading the same file again.
#include <cstdint>
#include <cstring>

#include "source/dynamic_loaders.h"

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

struct fake_wyq_state {
    int decoder_feature;
    int encoder_feature;
};
extern "C" {
__attribute__((visibility("default"))) fake_wyq_state fake_wyq = {0, 0};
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

EXPORT int32_t wyqCreateDecoderInterface(void** decoder, int32_t) {
    *decoder = nullptr;
    return -1;
}
EXPORT int32_t wyqDestroyDecoderInterface(void*) {
    return 0;
}
EXPORT int32_t wyqDecoderSpecialFeature(int32_t feature, void* value, void*) {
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

struct fake_ezu_state {
    uint16_t initialize_result;  // set by the test
    int initialized;
    int uninitialized;
    IEZUMonitorLogCallBack* log;
};
extern "C" {
__attribute__((visibility("default"))) fake_ezu_state fake_ezu = {0, 0, 0, nullptr};
}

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
EXPORT uint16_t EZUCreateSubHost(uint32_t, void** host) {
    *host = nullptr;
    return 9;
}
EXPORT uint16_t EZUDestroySubHost(void**) {
    return 0;
}

#endif
