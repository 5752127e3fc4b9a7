/*
 * Binds three video and DRM libraries at run time and uses them to probe render nodes; the sysfs
 * walk and the pci.ids lookup need none of them. Callers load the libraries first, otherwise the
 * probes answer false or empty. Function pointers and modules live in one process-wide state, and
 * its mutex is held for the whole of each probe, so unload cannot remove code that a probe is
 * running. The helpers in the unnamed namespace take no lock themselves and rely on the public
 * functions for it.
 */
#include "os/hwcodec.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>
#include <xf86drm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "os/module.h"

namespace os::hwcodec {

namespace {

// Types come from the library headers through decltype, which is unevaluated and so creates no
// link-time reference. A null pointer means that the entry is not bound.
struct entry_points {
    decltype(&vaInitialize) initialize = nullptr;
    decltype(&vaTerminate) terminate = nullptr;
    decltype(&vaQueryVendorString) vendor = nullptr;
    decltype(&vaGetDisplayDRM) display_drm = nullptr;
    decltype(&drmGetVersion) get_version = nullptr;
    decltype(&drmFreeVersion) free_version = nullptr;
};

struct library_slot {
    const char* file;
    std::unique_ptr<os::module> module;
};

// Kept for the whole process (never destroyed): a static object's destructor may still
// unload through here at exit, in any order with this file's statics.
struct state {
    std::mutex lock;
    // Indexed by the numeric value of `library`, so the order must match the enum: va 0, va_drm 1,
    // drm 2.
    library_slot slots[3] = {{"libva.so.2", nullptr}, {"libva-drm.so.2", nullptr}, {"libdrm.so.2", nullptr}};
    entry_points entry;
};
state& st() {
    static state* s = new state;  // never deleted
    return *s;
}

template <class Fn>
bool bind(const os::module& m, const char* name, Fn* out) {
    *out = reinterpret_cast<Fn>(m.symbol(name));
    return *out != nullptr;
}

// Stops at the first missing symbol and may leave earlier pointers set; load clears them when this
// fails.
bool bind_all(library which, const os::module& m) {
    switch (which) {
        case library::va:
            return bind(m, "vaInitialize", &st().entry.initialize) && bind(m, "vaTerminate", &st().entry.terminate) &&
                   bind(m, "vaQueryVendorString", &st().entry.vendor);
        case library::va_drm:
            return bind(m, "vaGetDisplayDRM", &st().entry.display_drm);
        case library::drm:
            return bind(m, "drmGetVersion", &st().entry.get_version) && bind(m, "drmFreeVersion", &st().entry.free_version);
    }
    return false;
}

void clear_entries(library which) {
    switch (which) {
        case library::va: st().entry.initialize = nullptr, st().entry.terminate = nullptr, st().entry.vendor = nullptr; break;
        case library::va_drm: st().entry.display_drm = nullptr; break;
        case library::drm: st().entry.get_version = nullptr, st().entry.free_version = nullptr; break;
    }
}

// An open render node with an initialised VA display; closed and terminated on exit.
class va_session {
public:
    // Must run with the state's lock held. Each early return leaves the later members at their
    // defaults, which tell the destructor what there is to undo.
    explicit va_session(const std::string& node) {
        if (!st().entry.initialize || !st().entry.display_drm || node.empty()) return;
        fd_ = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        display_ = st().entry.display_drm(fd_);
        int major = 0, minor = 0;
        if (display_ && st().entry.initialize(display_, &major, &minor) == VA_STATUS_SUCCESS) initialised_ = true;
    }
    // The display works through the descriptor, so it is terminated before the descriptor is
    // closed.
    ~va_session() {
        if (initialised_) st().entry.terminate(display_);
        if (fd_ >= 0) ::close(fd_);
    }
    va_session(const va_session&) = delete;
    va_session& operator=(const va_session&) = delete;
    bool ok() const { return initialised_; }
    VADisplay display() const { return display_; }

private:
    int fd_ = -1;
    VADisplay display_ = nullptr;
    bool initialised_ = false;
};

// Accepts the prefix followed by digits alone: "card0" gives 0, while "card0-HDMI-A-1" gives -1.
// The first digit is checked by hand because strtol would also take spaces or a sign.
long number_after(const char* name, const char* prefix) {
    const size_t n = std::char_traits<char>::length(prefix);
    if (std::char_traits<char>::compare(name, prefix, n) != 0 || name[n] < '0' || name[n] > '9') return -1;
    char* end = nullptr;
    const long v = std::strtol(name + n, &end, 10);
    return *end == '\0' ? v : -1;
}

}  // namespace

bool load(library which) {
    std::lock_guard<std::mutex> hold(st().lock);
    library_slot& slot = st().slots[static_cast<int>(which)];
    if (slot.module) return true;
    const std::string path = os::system_library_path(slot.file);
    if (path.empty()) return false;
    std::unique_ptr<os::module> m = os::module::load(path);
    if (!m || !bind_all(which, *m)) {
        // Runs while `m` still holds the module, so no bound pointer outlives the code it points
        // to.
        clear_entries(which);
        return false;
    }
    slot.module = std::move(m);
    return true;
}

void unload(library which) {
    std::lock_guard<std::mutex> hold(st().lock);
    // Pointers go first, then the module. For a library that is not loaded both steps do nothing.
    clear_entries(which);
    st().slots[static_cast<int>(which)].module.reset();
}

bool loaded(library which) {
    std::lock_guard<std::mutex> hold(st().lock);
    return st().slots[static_cast<int>(which)].module != nullptr;
}

// The lock ends with the call, so the caller must keep the library loaded for as long as it uses
// the pointer.
void* symbol(library which, const char* name) {
    std::lock_guard<std::mutex> hold(st().lock);
    const library_slot& slot = st().slots[static_cast<int>(which)];
    return slot.module ? slot.module->symbol(name) : nullptr;
}

std::vector<std::string> render_nodes(const std::string& sysfs_root) {
    std::vector<std::pair<long, std::string>> cards;
    const std::string drm = sysfs_root + "/class/drm";
    if (DIR* dir = opendir(drm.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const long card = number_after(entry->d_name, "card");
            // Skips connectors such as "card0-HDMI-A-1", along with "." and "..", so each adapter
            // counts once.
            if (card < 0) continue;
            std::string node;
            const std::string nodes = drm + "/" + entry->d_name + "/device/drm";
            if (DIR* sub = opendir(nodes.c_str())) {
                while (const dirent* e = readdir(sub))
                    if (number_after(e->d_name, "renderD") >= 0) node = std::string("/dev/dri/") + e->d_name;
                closedir(sub);
            }
            // A card without a render node keeps its place with an empty string, so positions
            // still follow the adapters.
            cards.emplace_back(card, node);
        }
        closedir(dir);
    }
    // readdir gives no order. Sorting by number puts card2 before card10, which sorting by name
    // would not.
    std::sort(cards.begin(), cards.end());
    std::vector<std::string> out;
    for (auto& c : cards)
        out.push_back(std::move(c.second));
    return out;
}

bool display_opens(const std::string& render_node) {
    std::lock_guard<std::mutex> hold(st().lock);
    // The temporary session is closed at the end of this statement, before the lock is released.
    return va_session(render_node).ok();
}

std::string va_vendor(const std::string& render_node) {
    std::lock_guard<std::mutex> hold(st().lock);
    va_session va(render_node);
    // The string belongs to the library; the return below copies it before `va` terminates the
    // display.
    const char* vendor = va.ok() ? st().entry.vendor(va.display()) : nullptr;
    return vendor ? vendor : "";
}

// Leaves `out` untouched on failure. Version 3.40.0 comes out as 3, 40, 0, 0.
bool driver_version(const std::string& render_node, uint16_t out[4]) {
    std::lock_guard<std::mutex> hold(st().lock);
    if (!st().entry.get_version || render_node.empty()) return false;
    const int fd = ::open(render_node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    drmVersionPtr v = st().entry.get_version(fd);
    ::close(fd);
    if (!v) return false;
    out[0] = static_cast<uint16_t>(v->version_major);
    out[1] = static_cast<uint16_t>(v->version_minor);
    out[2] = static_cast<uint16_t>(v->version_patchlevel);
    out[3] = 0;
    // The record was allocated by libdrm, so libdrm has to free it.
    st().entry.free_version(v);
    return true;
}

// For 8086 and 5916, the line "8086  Intel Corporation" sets the vendor, then the tabbed "5916  HD
// Graphics 620" completes the result. A known vendor with an unknown device still gives an empty
// string.
std::string pci_device_name(uint32_t vendor, uint32_t device, const std::string& pci_ids) {
    // Vendors start a line with four hex digits, their devices follow indented by one tab.
    std::ifstream in(pci_ids);
    // Masking to 16 bits keeps each key at four digits plus the terminator.
    char vendor_key[8], device_key[8];
    std::snprintf(vendor_key, sizeof vendor_key, "%04x", vendor & 0xffff);
    std::snprintf(device_key, sizeof device_key, "%04x", device & 0xffff);
    std::string vendor_name;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] != '\t') {
            // The name starts at 6, after four digits and two spaces. Any other unindented line
            // empties it, so devices of other vendors are passed over.
            vendor_name = line.size() > 6 && line.compare(0, 4, vendor_key) == 0 ? line.substr(6) : "";
            continue;
        }
        // The leading tab shifts the name to 7. A second tab marks a subsystem line, which is not
        // a device.
        if (!vendor_name.empty() && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device_key) == 0)
            return vendor_name + " " + line.substr(7);
    }
    return {};
}

}  // namespace os::hwcodec
