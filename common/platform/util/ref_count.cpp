#include "common/platform/util/ref_count.h"

#include <unistd.h>

namespace tvn {

thread_checker::thread_checker() : thread_id_(static_cast<uint32_t>(::gettid())) {}

}  // namespace tvn
