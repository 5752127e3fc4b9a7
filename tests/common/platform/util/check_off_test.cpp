// The checks as a build without them compiles them.
#undef TVN_DCHECK_ON
#include "common/platform/util/check.h"

namespace miravon::test {

bool compiled_out_check_evaluates() {
    bool evaluated = false;
    TVN_DCHECK((evaluated = true));
    static_assert(TVN_DCHECK_IS_ON() == 0);
    return evaluated;
}

}  // namespace miravon::test
