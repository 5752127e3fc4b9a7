// What the stand-in plug-ins (fake_plugins.cpp) record, exported under the names
// "fake_wyq" and "fake_ezu"; a test reaches a plug-in's record by loading the same file
// again.
#pragma once

#include <cstdint>

#include "source/dynamic_loaders.h"

struct fake_wyq_state {
    int decoder_feature;  // the last feature set on the decoder side
    int encoder_feature;
    int loads;  // trace sinks installed: once per load of the wrapper
    int decoder_kind;   // asked of the last wyqCreateDecoderInterface
    int live_decoders;  // created and not yet destroyed
};

struct fake_ezu_state {
    uint16_t initialize_result;  // set by the test
    int initialized;
    int uninitialized;
    IEZUMonitorLogCallBack* log;
    uint16_t create_result;     // of EZUCreateSubHost, set by the test
    uint16_t host_init_result;  // of a sub-host's Init, set by the test
    int live_hosts;             // created and not yet destroyed
    int started_hosts;          // Init succeeded and no Uninit yet
    uint32_t last_type;         // of the last sub-host created
};
