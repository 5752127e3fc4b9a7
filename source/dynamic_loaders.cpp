/*
 * Binds optional libraries at run time and keeps their entry points as callable members. Each Load
 * opens one library and looks its names up in turn, stopping at the first that is missing; the
 * plug-ins with a log sink are then given the wrapper itself as that sink. Unload clears the entry
 * points and closes the library, and each destructor calls it too. Callers must go by Load's
 * result, because a failed Load can leave some entry points set until Unload.
 */
#include "source/dynamic_loaders.h"

#include <atomic>

#include "codec/avc/krv_decoder.h"
#include "source/corvane_trace.h"

namespace Corvane {

namespace {

// The number after .so is the library's ABI version, so a library with a different ABI is not
// loaded against the types of the included headers.
constexpr const char* kTurboJpegSoname = "libturbojpeg.so.0";
constexpr const char* kLibPngSoname = "libpng16.so.16";
constexpr const char* kGmvSharePlugin = "gmvshare.so";
constexpr const char* kWyqPlugin = "wyq.so";
constexpr int32_t kDecoderKindH263 = 1;
constexpr const char* kEzuPlugin = "ezuagent.so";

constexpr int32_t kFeatureTraceSink = 1;
constexpr uint32_t kEzuLogCallback = 0x10001;
constexpr uint32_t kEzuFaceDetectParam = 0x40003;
constexpr uint32_t kEventAgentLog = 8;

std::atomic<TrustedModuleLoader>& TrustedLoader() {
    // A static inside the function is built on first use, so the setter works even during another
    // file's static initialisation. It is atomic because setting and loading may happen on
    // different threads.
    static std::atomic<TrustedModuleLoader> loader{nullptr};
    return loader;
}

}  // namespace

void SetTrustedModuleLoader(TrustedModuleLoader loader) {
    // Affects later plug-in loads only; libraries already open stay open.
    TrustedLoader().store(loader);
}

bool CLibraryLoader::OpenSystemLibrary(const char* soname) {
    const std::string path = os::system_library_path(soname);
    // An empty path means that the library was not found, and no load by bare name is tried
    // instead.
    m_module = path.empty() ? nullptr : os::module::load(path);
    return m_module != nullptr;
}

bool CLibraryLoader::OpenPlugin(const char* fileName) {
    // Read once into a local, so the null test and the call use the same pointer even if another
    // thread replaces it meanwhile.
    const TrustedModuleLoader load = TrustedLoader().load();
    m_module = load != nullptr ? load(fileName) : nullptr;
    return m_module != nullptr;
}

// --- image libraries ------------------------------------------------------------------------

bool CTurboJpegLoader::Load() {
    // The && chain stops at the first failure. If tjInitCompress were missing, the three entries
    // before it would be set, and it and the later ones null.
    return OpenSystemLibrary(kTurboJpegSoname) && Resolve("TJBUFSIZEYUV", &TJBUFSIZEYUV) &&
           Resolve("TJBUFSIZE", &TJBUFSIZE) && Resolve("tjInitDecompress", &tjInitDecompress) &&
           Resolve("tjInitCompress", &tjInitCompress) &&
           Resolve("tjDecompressHeader2", &tjDecompressHeader2) &&
           Resolve("tjDecompressToYUV", &tjDecompressToYUV) &&
           Resolve("tjCompressFromYUVPlanes", &tjCompressFromYUVPlanes) && Resolve("tjDestroy", &tjDestroy) &&
           Resolve("tjGetErrorStr", &tjGetErrorStr);
}

void CTurboJpegLoader::Unload() {
    // Assigning through the base type resets just the entry points to null. It comes before the
    // close, so no member is left pointing into unloaded code, and a second Unload does no harm.
    static_cast<TurboJpegEntries&>(*this) = {};
    CloseLibrary();
}

bool CLibPngLoader::Load() {
    // png_set_write_fn gives libpng a write callback and a user pointer, and png_get_io_ptr lets
    // that callback fetch the pointer back, so a user needs both.
    return OpenSystemLibrary(kLibPngSoname) && Resolve("png_create_write_struct", &png_create_write_struct) &&
           Resolve("png_create_info_struct", &png_create_info_struct) &&
           Resolve("png_set_write_fn", &png_set_write_fn) && Resolve("png_set_IHDR", &png_set_IHDR) &&
           Resolve("png_write_info", &png_write_info) && Resolve("png_write_row", &png_write_row) &&
           Resolve("png_write_end", &png_write_end) &&
           Resolve("png_destroy_write_struct", &png_destroy_write_struct) &&
           Resolve("png_get_io_ptr", &png_get_io_ptr);
}

void CLibPngLoader::Unload() {
    static_cast<LibPngEntries&>(*this) = {};
    CloseLibrary();
}

// --- plug-ins -------------------------------------------------------------------------------

bool CGmvShareLoader::Load() {
    return OpenPlugin(kGmvSharePlugin) && Resolve("gmv_create_capturer", &gmv_create_capturer) &&
           Resolve("gmv_create_viewer", &gmv_create_viewer);
}

void CGmvShareLoader::Unload() {
    static_cast<GmvShareEntries&>(*this) = {};
    CloseLibrary();
}

bool CWyqWrapper::Load() {
    if (!OpenPlugin(kWyqPlugin) || !Resolve("wyqCreateDecoderInterface", &wyqCreateDecoderInterface) ||
        !Resolve("wyqDestroyDecoderInterface", &wyqDestroyDecoderInterface) ||
        !Resolve("wyqDecoderSpecialFeature", &wyqDecoderSpecialFeature) ||
        !Resolve("wyqCreateEncoderInterface", &wyqCreateEncoderInterface) ||
        !Resolve("wyqDestroyEncoderInterface", &wyqDestroyEncoderInterface) ||
        !Resolve("wyqEncoderSpecialFeature", &wyqEncoderSpecialFeature))
        return false;
    // The features take a void pointer, and this wrapper has several bases. Converting to the sink
    // type first passes the address of that base, which the plug-in expects, instead of the start
    // of the object. The results are not tested, so Load succeeds even without tracing.
    krvITraceCallBack* sink = this;
    wyqDecoderSpecialFeature(kFeatureTraceSink, sink, nullptr);
    wyqEncoderSpecialFeature(kFeatureTraceSink, sink, nullptr);
    return true;
}

// Decoders and encoders of the plug-in must be destroyed before this, since their code goes with
// the library and DestroyDecoderInterface then only returns -1.
void CWyqWrapper::Unload() {
    static_cast<WyqEntries&>(*this) = {};
    CloseLibrary();
}

ns_util::krv_result CWyqWrapper::OnTrace(int level, const char* text, int length) {
    // Levels are compared as whole values, not as bits, so 12 (8 + 4) maps to 1.
    uint32_t mapped = 1;
    if (level == 2) {
        mapped = 2;
    } else if (level == 4 || level == 16) {
        mapped = 4;
    } else if (level == 8) {
        mapped = 8;
    }
    TraceRaw(kTraceModuleCodecLoader, mapped, text, static_cast<uint32_t>(length));
    return 0;
}

int32_t CWyqWrapper::CreateDecoderInterface(ns_avc::krvIDecoder** decoder) {
    if (wyqCreateDecoderInterface == nullptr || decoder == nullptr) return -1;
    // The factory fills a void pointer, so a local receives it and is then cast. It starts null,
    // so a failing factory that writes nothing leaves the caller with null.
    void* made = nullptr;
    const int32_t result = wyqCreateDecoderInterface(&made, kDecoderKindH263);
    *decoder = static_cast<ns_avc::krvIDecoder*>(made);
    return result;
}

int32_t CWyqWrapper::DestroyDecoderInterface(ns_avc::krvIDecoder* decoder) {
    return wyqDestroyDecoderInterface != nullptr ? wyqDestroyDecoderInterface(decoder) : -1;
}

int CWyqWrapper::CreateKrvDecoder(ns_avc::krvIDecoder** decoder, int kind) {
    // Calls the codec directly, so it works without the plug-in being loaded.
    return krvCreateDecoder(decoder, kind);
}

bool CEzuWrapper::Load() {
    if (!OpenPlugin(kEzuPlugin) || !Resolve("EZUInitialize", &EZUInitialize) ||
        !Resolve("EZUCreateSubHost", &EZUCreateSubHost) ||
        !Resolve("EZUDestroySubHost", &EZUDestroySubHost) || !Resolve("EZUSetParam", &EZUSetParam) ||
        !Resolve("EZUGetParam", &EZUGetParam) || !Resolve("EZUUninitialize", &EZUUninitialize))
        return false;
    IEZUMonitorLogCallBack* sink = this;
    // The sink is registered before the agent starts, so lines logged during its initialisation
    // can already reach Log.
    if (EZUSetParam(kEzuLogCallback, sink, 4) != 0) return false;
    if (EZUInitialize() != 0) return false;
    // Set only once the agent has started, so that Unload after an earlier failure skips the
    // uninitialise call, whose entry point may be null.
    m_initialized = true;
    return true;
}

void CEzuWrapper::Unload() {
    // The agent is shut down first, while its entry point and code are still there. Clearing the
    // flag keeps the destructor from doing it again after an explicit Unload.
    if (m_initialized) EZUUninitialize();
    m_initialized = false;
    static_cast<EzuEntries&>(*this) = {};
    CloseLibrary();
}

// Needs a successful Load, as the entry point is called untested, and room for 4 bytes at value.
uint16_t CEzuWrapper::GetFaceDetectParam(void* value) {
    return EZUGetParam(kEzuFaceDetectParam, value, 4);
}

int CEzuWrapper::Log(const char* text, int length) {
    // The cast only meets TraceEvent's parameter type, which is not const.
    if (text != nullptr) TraceEvent(kEventAgentLog, const_cast<char*>(text), static_cast<uint32_t>(length));
    return 0;
}

}  // namespace Corvane
