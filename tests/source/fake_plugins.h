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
    int loads;          // trace sinks installed: once per load of the wrapper
    int decoder_kind;   // asked of the last wyqCreateDecoderInterface
    int live_decoders;  // created and not yet destroyed
};

// The agent's effect objects record every call: the object (numbered from 1 in the order
// they were made), the slot, its code, size and pointer arguments and the bytes it was handed.
// Slot numbers are those of IEZUProcessor; CreateObject and DestroyObject on a sub-host are
// logged as slots 107 and 108 with the sub-host's number as the object.
constexpr int kFakeEzuCreateObject = 107;
constexpr int kFakeEzuDestroyObject = 108;
struct fake_ezu_call {
    int object;
    int slot;
    uint32_t code;  // the parameter code, the kind made, the count of inputs or the flags
    uint32_t size;
    const void* data;
    // SetParam and Init: the data; GetParam: the buffer as handed in; SetInputs: each
    // descriptor followed by the bytes it names. Cut at the record's end.
    uint32_t bytes;
    uint8_t record[1200];
};
// A programmed answer: a call to `slot` with `code` (kFakeEzuAnyCode for every code)
// answers `result`, once the first `after` such calls have answered 0.
constexpr uint32_t kFakeEzuAnyCode = 0xFFFFFFFF;
struct fake_ezu_answer {
    int slot;
    uint32_t code;
    uint16_t result;
    uint32_t after = 0;
};
// What the effect objects do, set by the test.
struct fake_ezu_program {
    uint16_t create_object_result;  // of CreateObject; a failure makes no object
    uint16_t object_init_result;    // of an object's Init
    fake_ezu_answer answers[8];     // slot 0 ends the list
    uint32_t detection;             // the 4-byte detection result (GetParam 0x40002)
    uint32_t detail;                // the detail value (GetParam 0x10004)
    uint32_t mask_flags;            // of the mask result (GetParam 0x30003)
    uint32_t mask_value;
    uint8_t mask[64 * 64];  // the canned mask: stride 64, written by Process into a mask plane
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
    int hosts_made;             // sub-hosts are numbered from 1 in this order
    fake_ezu_program program;
    int objects_made;
    int live_objects;     // created and not yet destroyed
    int started_objects;  // Init succeeded and no Uninit yet
    int calls;
    fake_ezu_call call[256];
    // The player of the type-2 sub-host: its calls are logged with slots of IEZUPlayer
    // (RegisterCallback with the kind as its code, Op3 and Op6 with their first value as the
    // code and the second as the size), objects numbered from 1001.
    int players_made;
    int live_players;
    uint32_t player_value;  // what a player's 4- or 8-byte GetParam writes (8: twice)
};
// Runs the last player's callback of `kind` (EZUPlayerCallbackKind) on the player's own
// thread with the record (and the event type, or the format answer) and answers its result;
// -1 when there is no player or no callback of that kind.
using fake_ezu_player_send_fn = int (*)(uint32_t kind, uint32_t type, const void* record, void* answer);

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
