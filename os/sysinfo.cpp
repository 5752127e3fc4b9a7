#include "os/sysinfo.h"

namespace os {

int version_code() {
    return 100;
}

}  // namespace os
