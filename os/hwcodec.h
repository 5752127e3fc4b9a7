// Hardware video decoding as this system offers it: VA-API over the DRM render node of each
// display adapter. The libraries are loaded at run time by absolute path from the system's
// library folders, so a machine without them still runs (and decodes in software); the
// hardware decoder pool asks here whether they are there, which node belongs to an adapter,
// whether a VA display opens on it, and what to call the adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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
// An entry point of a loaded library; null when the library is not loaded or lacks it.
void* symbol(library which, const char* name);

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

// ---- decoding

// The four buffers of one H.264 picture, in the published DXVA layouts the decode core fills
// (picture parameters, inverse-quantisation matrices, slice control, bitstream); the device
// translates them into its own interface's records.
enum class buffer_kind : int { picture_parameters = 0, inverse_quantization = 4, slice_control = 5, bitstream = 6 };

struct buffer_desc {
    buffer_kind kind;
    uint32_t size;      // bytes of data in the buffer
    uint32_t mb_count;  // macroblocks of the picture
};

enum class call_status { done, pending, failed };

// Slice-control formats a decoder can take: 10 bytes a slice (the device finds the slice
// headers itself) or 864 (the core hands it the parsed fields too).
inline constexpr int kSliceFormatLong = 1;
inline constexpr int kSliceFormatShort = 2;

// One H.264 decoder on a video device, for one decode core and driven by one thread at a
// time. Every call that fails keeps the device's status code for last_status(); a call may
// also throw when the driver underneath does.
class h264_decoder_device {
public:
    virtual ~h264_decoder_device() = default;

    // The slice-control formats the device's decoder configurations take, as a mask of
    // 1 << format; the core chooses one before the first decoder is made.
    virtual int slice_formats() const = 0;
    virtual bool choose_slice_format(int format) = 0;
    // The adapter the device runs on, as the adapter list names it.
    virtual void adapter_luid(uint32_t* low, int32_t* high) const = 0;

    // Releases the decoder and surfaces of the previous size, then makes a decoder for
    // width × height and `surfaces` NV12 surfaces to decode into, indexed from 0.
    virtual bool create_decoder(int width, int height, int surfaces) = 0;

    // A picture into surface `surface`: begin, fill the four buffers (get, copy, release),
    // submit them, end. begin_frame answers pending while the surface is still in use.
    virtual call_status begin_frame(int surface) = 0;
    // The device's buffer of `kind` with room for *capacity bytes; null when none is had.
    virtual void* get_buffer(buffer_kind kind, uint32_t* capacity) = 0;
    virtual bool release_buffer(buffer_kind kind) = 0;
    virtual bool submit(const buffer_desc* buffers, int count) = 0;
    virtual bool end_frame() = 0;

    // Asks the device how the picture submitted last went (the status query of the role-16
    // interface): false when it reports a failure.
    virtual bool query_status(int surface) = 0;

    // A decoded surface readable by the CPU, until unmap_surface: NV12, luma rows `*pitch`
    // bytes apart from *data, the interleaved chroma rows from *data + *chroma_offset (which
    // may lie past the picture's rows, where the device aligns them).
    virtual bool map_surface(int surface, const uint8_t** data, uint32_t* pitch, size_t* chroma_offset) = 0;
    virtual void unmap_surface(int surface) = 0;

    // A fence after the work submitted so far, and whether the device has passed it.
    virtual bool issue_fence() = 0;
    virtual call_status poll_fence() = 0;

    // What a renderer that draws decoded surfaces directly needs of the device: its display,
    // the surface's id and a descriptor other processes or APIs can import it by (owned by
    // the device, valid until the surface is decoded into again; null when none is had).
    virtual void* native_display() = 0;
    virtual uint32_t native_surface(int surface) = 0;
    virtual const void* export_surface(int surface) = 0;

    virtual int64_t last_status() const = 0;
};

// Opens the decoding device for an interface role (0x20, else 0x10); null when the role
// cannot be served (no device, or no H.264 decoding in that role).
using decoder_device_maker = std::function<std::unique_ptr<h264_decoder_device>(int role)>;

}  // namespace os::hwcodec
