// Decodes each PNG file named on the command line with the window layer and writes, per
// file, "width height\n" and the premultiplied BGRA rows (or "error\n").
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "os/ui/image.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const auto picture = os::ui::image::decode_png(data);
        if (!picture) {
            std::fputs("error\n", stdout);
            continue;
        }
        std::printf("%d %d\n", picture->width(), picture->height());
        for (int32_t y = 0; y < picture->height(); ++y)
            std::fwrite(picture->pixels() + static_cast<size_t>(y) * picture->stride(), 4,
                        static_cast<size_t>(picture->width()), stdout);
    }
    return 0;
}
