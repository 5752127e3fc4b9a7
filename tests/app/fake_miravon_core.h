// A stand-in for the application core until the real one exists: the holder and query rules
// of the core's factory over the real if_miravon interface, with every operation written to a
// log line that names the core ("core3 start flags=1"). Its answers follow from its
// arguments, so that a test can tell that an answer came from the core:
//   start      tells the client 772 with value 1 and answers true unless that failed (-9999);
//   stop, set_flag                         true;
//   set_display_mode                       true for 1, 2 and 3;
//   command    kind 1 writes window id 100 + x and answers true; other kinds false;
//   set_params true for keys 48 to 63 with data, and for key 49 without;
//   send_data  true for types 1 and 2 with data.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "app/if_miravon.h"
#include "fake_meeting_link.h"

namespace miravon::test {

class fake_core_factory {
public:
    explicit fake_core_factory(call_log* log) : log_(log) {}

    // A new core with one reference, as the factory of id 0x71000000 gives it; null when
    // `fail` is set.
    if_miravon* create();
    std::function<if_miravon*()> as_hook() {
        return [this] { return create(); };
    }

    bool fail = false;
    int created() const { return created_.load(); }
    int alive() const { return alive_.load(); }

private:
    friend class fake_core;
    call_log* log_;
    std::atomic<int> created_{0};
    std::atomic<int> alive_{0};
};

}  // namespace miravon::test
