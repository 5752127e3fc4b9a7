// What a receiver that has ended may have left behind: its shared-memory mappings and the
// named events of the private runtime folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/runtime_dir.h"
#include "os/shm.h"

namespace miravon::test {

// The mappings of process `pid` still there: its frames, its audio, its log ring.
inline std::vector<std::string> receiver_mappings_left(pid_t pid) {
    std::vector<std::string> left;
    for (const char* stem : {"miravonasshm", "miravonaudioshm", "miravonlog"}) {
        const std::string name = stem + std::to_string(pid);
        for (const std::string& n : os::shared_mapping_names(name))
            if (n == name) left.push_back(n);
    }
    return left;
}

// The named events in the user's private runtime folder.
inline size_t runtime_events_left() {
    std::string folder;
    if (!os::private_runtime_dir(&folder) || !std::filesystem::exists(folder + "/events")) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder + "/events"),
                                             std::filesystem::directory_iterator()));
}

}  // namespace miravon::test
