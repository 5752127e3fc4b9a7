// The GPU processing platform in the framework's tests, which make the GPU wrapper without
// testing OpenCL: platforms made while a no_gpu_runtime lives load no run time at all (they
// are made, and never become ready); while a gpu_switched_off lives, the user's switch in a
// registry of the test's own turns GPU processing off, so that no platform is made.
#pragma once

#include "codec/vpp/rhq_platform.h"
#include "os/registry.h"
#include "support/temp_dir.h"

namespace miravon::test {

class no_gpu_runtime {
public:
    no_gpu_runtime() : scope_({}, "") {}

private:
    ns_rhq::rhqTestRuntimeScope scope_;
};

class gpu_switched_off {
public:
    gpu_switched_off() : config_("XDG_CONFIG_HOME", home_.path()) {
        os::registry_key key;
        if (key.open(os::reg_root::current_user, "Software\\vexoapp", true) != 0 ||
            key.write_text("RhqEnable", "0") != 0) {
            ADD_FAILURE() << "the switch could not be written";
        }
    }

private:
    temp_dir home_;
    scoped_env config_;
};

}  // namespace miravon::test
