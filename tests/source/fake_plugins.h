// What the stand-in plug-ins (fake_plugins.cpp) record, exported under the names
// "fake_wyq" and "fake_ezu"; a test reaches a plug-in's record by loading the same file
// again.
#pragma once

#include <cstdint>

#include "source/dynamic_loaders.h"
#include "source/gmv_share.h"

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

// The capture/share library's stand-in: a viewer, its remote-control sessions and its
// annotation objects log every call ('v', 's' or 'a' and the slot, with up to three
// arguments) and keep the sinks they were given, so that a test can raise their events.
// fake_gmv_snapshot copies the record under the library's lock; fake_gmv_reset clears it.
struct fake_gmv_call {
    char object;
    int slot;
    intptr_t a, b, c;
};
struct fake_gmv_state {
    // Set by the test: what the viewer's Init, a session's Open and Start, its command and
    // its flag answer.
    int32_t viewer_init_result;
    int32_t session_open_result;
    int32_t session_start_result;
    int32_t command_result;
    int32_t flag_result;
    int live_viewers;
    int live_sessions;
    int live_annotations;
    Corvane::gmv_viewer_init viewer_init;
    Corvane::gmv_viewer_options viewer_options;
    Corvane::gmv_sharing_sink* sharing_sink;
    Corvane::gmv_remote_control_sink* remote_sink;
    Corvane::gmv_annotation_sink* annotation_sink;
    os::ui::window_handle session_window;
    uint32_t session_option;
    Corvane::gmv_rect source, destination;  // of the last slot 8
    Corvane::gmv_message last_key, last_mouse;
    char16_t start_text[64];  // the annotation start record's text, with its zero
    int calls;
    fake_gmv_call call[1024];
};
using fake_gmv_snapshot_fn = void (*)(fake_gmv_state* out);
using fake_gmv_reset_fn = void (*)();
using fake_gmv_results_fn = void (*)(int32_t viewer_init, int32_t open, int32_t start, int32_t command,
                                     int32_t flag);
