// Prints what the system helpers say about the running executable and the user's folders,
// one per line: module base name, module folder, logs folder. Tests copy it under other
// names and run it.
#include <cstdio>

#include "common/platform/util/sys_util.h"

int main() {
    char text[tvn::kLogsFolderSize];
    uint32_t length = sizeof text;
    if (tvn::get_module_base_name(text, &length) != 0) return 1;
    std::printf("%s\n", text);
    length = sizeof text;
    if (tvn::get_module_dir(text, &length) != 0) return 1;
    std::printf("%s\n", text);
    if (tvn::get_logs_folder(text, sizeof text) != 0) return 1;
    std::printf("%s\n", text);
    return 0;
}
