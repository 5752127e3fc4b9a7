// Hardware video decoding as this system offers it: VA-API over the DRM render node of each
// display adapter. The libraries are loaded at run time by absolute path from the system's
// library folders, so a machine without them still runs (and decodes in software); the
// hardware decoder pool asks here whether they are there, which node belongs to an adapter,
// whether a VA display opens on it, and what to call the adapter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os::hwcodec {

// The run-time libraries: the VA core ("libva.so.2"), its DRM display ("libva-drm.so.2")
// and the DRM library ("libdrm.so.2").
enum class library { va, va_drm, drm };

// Loads the library and looks up its entry points; true when all are there. Loading a
// loaded library does nothing; a failed load leaves it unloaded.
bool load(library which);
void unload(library which);
bool loaded(library which);

// The render node of each display adapter in the order of their card numbers under
// `sysfs_root` ("/dev/dri/renderD128"), empty for an adapter without one.
std::vector<std::string> render_nodes(const std::string& sysfs_root = "/sys");

// Opens a VA display on the render node and initialises it (then closes it again): true
// when the node can decode video through VA-API. Needs the three libraries loaded.
bool display_opens(const std::string& render_node);

// The VA driver's vendor string on the node; empty when no display opens there.
std::string va_vendor(const std::string& render_node);

// The kernel driver's version on the node as four numbers (major, minor, patch level, 0);
// false without libdrm or the node.
bool driver_version(const std::string& render_node, uint16_t out[4]);

// The names pci.ids gives a device's vendor and the device ("Intel Corporation HD Graphics
// 620"): the vendor's name is what tells the makers apart where the device's own name does
// not. Empty when the file or the ids are not there.
std::string pci_device_name(uint32_t vendor, uint32_t device,
                            const std::string& pci_ids = "/usr/share/misc/pci.ids");

}  // namespace os::hwcodec
