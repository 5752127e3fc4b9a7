// Shared by the picture tests: a picture record that names only its format and size, as a
// reader or a layout call takes it.
#pragma once

#include <cstdint>

#include "codec/util/krv_picture.h"

namespace ns_util::test {

inline krvPicture picture_shape(int32_t format, int width, int height) {
    krvPicture p{};
    p.format = format;
    p.width = width;
    p.height = height;
    return p;
}

}  // namespace ns_util::test
