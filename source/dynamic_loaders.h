// Libraries the framework never links against but loads when a feature needs them: the
// system's PNG and JPEG libraries, and the maker's optional plug-ins (capture and share, codec
// loader, effects agent). Each loader loads one library, resolves a fixed list of entry
// points into members that its users call directly, and keeps the library until Unload or
// its destruction. The loaders are shared through the global context, which loads each on
// first use: a missing library or entry point fails Load, the acquisition then gives null,
// and users treat that as a missing feature.
//
// The system libraries come by soname from the system's own library folders. Plug-ins come
// only from the program's folder, after their code-signature check: the application hands
// in the function that does both (SetTrustedModuleLoader) at start-up, and without it no
// plug-in loads.
#pragma once

#include <png.h>
#include <turbojpeg.h>

#include <cstdint>
#include <memory>

#include "codec/util/krv_trace.h"  // the codec library's trace sink, which the plug-in calls too
#include "os/module.h"

namespace ns_avc {
class krvIDecoder;
}

// The effects agent's log sink.
class IEZUMonitorLogCallBack {
public:
    virtual ~IEZUMonitorLogCallBack() = default;
    virtual int Log(const char* text, int length) = 0;
};

namespace Corvane {

// Loads the plug-in `fileName` from the program's folder once it passed its check; null
// otherwise.
using TrustedModuleLoader = std::unique_ptr<os::module> (*)(const char* fileName);
// Set at start-up, before the framework initialises; null takes it away.
void SetTrustedModuleLoader(TrustedModuleLoader loader);

// What every loader shares: one library and the lookup of its entry points.
class CLibraryLoader {
protected:
    CLibraryLoader() = default;
    ~CLibraryLoader() = default;
    CLibraryLoader(const CLibraryLoader&) = delete;
    CLibraryLoader& operator=(const CLibraryLoader&) = delete;

    // The library of this soname from the system's library folders.
    bool OpenSystemLibrary(const char* soname);
    // The plug-in of this file name through the trusted loader.
    bool OpenPlugin(const char* fileName);
    // Stores the entry point's address (null when the library lacks it); whether found.
    template <class Fn>
    bool Resolve(const char* name, Fn* entry) {
        void* address = m_module ? m_module->symbol(name) : nullptr;
        *entry = reinterpret_cast<Fn>(address);
        return address != nullptr;
    }
    void CloseLibrary() { m_module.reset(); }

private:
    std::unique_ptr<os::module> m_module;
};

// --- the system's image libraries -------------------------------------------------------------

struct TurboJpegEntries {
    decltype(&::TJBUFSIZEYUV) TJBUFSIZEYUV = nullptr;
    decltype(&::TJBUFSIZE) TJBUFSIZE = nullptr;
    decltype(&::tjInitDecompress) tjInitDecompress = nullptr;
    decltype(&::tjInitCompress) tjInitCompress = nullptr;
    decltype(&::tjDecompressHeader2) tjDecompressHeader2 = nullptr;
    decltype(&::tjDecompressToYUV) tjDecompressToYUV = nullptr;
    decltype(&::tjCompressFromYUVPlanes) tjCompressFromYUVPlanes = nullptr;
    decltype(&::tjDestroy) tjDestroy = nullptr;
    decltype(&::tjGetErrorStr) tjGetErrorStr = nullptr;
};

// libjpeg-turbo's TurboJPEG API; every entry point is required.
class CTurboJpegLoader final : public TurboJpegEntries, private CLibraryLoader {
public:
    ~CTurboJpegLoader() { Unload(); }
    bool Load();
    void Unload();
};

struct LibPngEntries {
    decltype(&::png_create_write_struct) png_create_write_struct = nullptr;
    decltype(&::png_create_info_struct) png_create_info_struct = nullptr;
    decltype(&::png_set_write_fn) png_set_write_fn = nullptr;
    decltype(&::png_set_IHDR) png_set_IHDR = nullptr;
    decltype(&::png_write_info) png_write_info = nullptr;
    decltype(&::png_write_row) png_write_row = nullptr;
    decltype(&::png_write_end) png_write_end = nullptr;
    decltype(&::png_destroy_write_struct) png_destroy_write_struct = nullptr;
    decltype(&::png_get_io_ptr) png_get_io_ptr = nullptr;
};

// libpng's write path; every entry point is required.
class CLibPngLoader final : public LibPngEntries, private CLibraryLoader {
public:
    ~CLibPngLoader() { Unload(); }
    bool Load();
    void Unload();
};

// --- the maker's plug-ins ---------------------------------------------------------------------

// The capture and share library's factories: 0 when they made an object into *out.
struct GmvShareEntries {
    int32_t (*gmv_create_capturer)(void** capturer) = nullptr;
    int32_t (*gmv_create_viewer)(void** viewer) = nullptr;
};

class CGmvShareLoader final : public GmvShareEntries, private CLibraryLoader {
public:
    ~CGmvShareLoader() { Unload(); }
    bool Load();  // both factories required
    void Unload();
};

// The codec loader library: creates and destroys its decoders and encoders (0 is success)
// and sets special features; feature 1 with a krvITraceCallBack installs a trace sink.
struct WyqEntries {
    int32_t (*wyqCreateDecoderInterface)(void** decoder, int32_t kind) = nullptr;
    int32_t (*wyqDestroyDecoderInterface)(void* decoder) = nullptr;
    int32_t (*wyqDecoderSpecialFeature)(int32_t feature, void* value, void* extra) = nullptr;
    int32_t (*wyqCreateEncoderInterface)(void** encoder, int32_t kind) = nullptr;
    int32_t (*wyqDestroyEncoderInterface)(void* encoder) = nullptr;
    int32_t (*wyqEncoderSpecialFeature)(int32_t feature, void* value, void* extra) = nullptr;
};

// Once loaded, the library's decoder and encoder trace lines reach the framework's trace as
// module 16.
class CWyqWrapper final : public WyqEntries, public krvITraceCallBack, private CLibraryLoader {
public:
    ~CWyqWrapper() override { Unload(); }
    bool Load();  // every entry point required
    void Unload();

    // The library's level mapped (2 → 2, 4 or 16 → 4, 8 → 8, else 1) and passed on; 0.
    ns_util::krv_result OnTrace(int level, const char* text, int length) override;

    // The library's H.263 decoder, which takes and fills the records of the in-house
    // codec's decoder; 0 with the decoder in *decoder. Only the library may destroy it.
    int32_t CreateDecoderInterface(ns_avc::krvIDecoder** decoder);
    int32_t DestroyDecoderInterface(ns_avc::krvIDecoder* decoder);
    // The in-house codec's decoder of `kind`.
    static int CreateKrvDecoder(ns_avc::krvIDecoder** decoder, int kind);
};

// The effects agent: every result a 16-bit status, 0 meaning success.
struct EzuEntries {
    uint16_t (*EZUInitialize)() = nullptr;
    uint16_t (*EZUCreateSubHost)(uint32_t type, void** host) = nullptr;
    uint16_t (*EZUDestroySubHost)(void** host) = nullptr;
    uint16_t (*EZUSetParam)(uint32_t id, void* value, uint32_t size) = nullptr;
    uint16_t (*EZUGetParam)(uint32_t id, void* buffer, uint32_t size) = nullptr;
    uint16_t (*EZUUninitialize)() = nullptr;
};

// Load registers the wrapper as the agent's log sink, then initialises the agent; either
// failing fails Load. The agent is uninitialised on Unload only when it was initialised.
class CEzuWrapper final : public EzuEntries, public IEZUMonitorLogCallBack, private CLibraryLoader {
public:
    ~CEzuWrapper() override { Unload(); }
    bool Load();
    void Unload();

    // The 4-byte face-detection parameter into `value`; the agent's status unchanged.
    uint16_t GetFaceDetectParam(void* value);

    // Non-null lines go to the framework's event forwarder as kind 8; 0.
    int Log(const char* text, int length) override;

private:
    bool m_initialized = false;
};

}  // namespace Corvane
