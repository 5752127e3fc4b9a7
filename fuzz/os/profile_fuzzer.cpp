// Feeds arbitrary bytes, as a settings file, to the profile reader and writer: reads two
// keys, writes one, and the written value must read back.
#include <unistd.h>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "os/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A scratch folder in memory where there is one (every write is synced), removed at exit.
    static const struct scratch {
        scratch() {
            std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  std::string("/miravon-profile-fuzz-XXXXXX");
            if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
        }
        ~scratch() {
            if (dir.empty()) return;
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
        std::string dir;
    } scratch;
    if (scratch.dir.empty()) return 0;
    const std::string path = scratch.dir + "/Vexoapp.ini";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    os::profile::read_string(path, "AS", "lastsharerect", "", 255);
    os::profile::read_int(path, "as", "framerate", 0);
    if (os::profile::write_string(path, "AS", "mouserate", "17") &&
        os::profile::read_int(path, "AS", "mouserate", 0) != 17) {
        std::abort();  // what was written must read back, whatever else the file holds
    }
    return 0;
}
