/*
 * Reads raw picture files into heap blocks and works out where text lines and glyphs sit on the
 * 1280 x 720 screen. Load finds the folder, joins it with the names in the tables below and reads
 * each picture straight into its member: backgrounds through the 24-bit reader, the rest as
 * stored. The folder override is the one piece of state shared between threads here, and a lock
 * guards it. The pictures themselves carry no lock, so a load or Clear must not overlap their use.
 */
#include "source/message_images.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/platform/util/byte_order.h"
#include "os/sysinfo.h"
#include "source/image_kernels.h"

namespace Corvane {

namespace {

// unique_ptr does not call its deleter for a null pointer, so fclose never gets the null of a
// failed fopen.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Indexed by screen number, which the position functions rely on too: 2 and 3 are the password
// pair, 4 and 5 the host-key pair, and 6 has no input line. Reordering the names would put text on
// the wrong picture.
constexpr const char* kBackgroundFiles[CMessageImages::kBackgrounds] = {
    "entermeetingid.1280.720.rgba.raw",   "entermeetingiderror.1280.720.rgba.raw",
    "enterpassword.1280.720.rgba.raw",    "enterpassworderror.1280.720.rgba.raw",
    "enterhostkey.1280.720.rgba.raw",     "enterhostkeyerror.1280.720.rgba.raw",
    "host_in_other_meeting.1280.720.rgba.raw",
};

// Overlay numbers start at 1, so a name's number is its index here plus 1. Inserting a name in the
// middle shifts the number of each one after it.
constexpr const char* kOverlayFiles[CMessageImages::kOverlays] = {
    "pleasewaitasmeetinghasnotstartedyet.1280.720.rgba.raw",
    "error_failedtoconnecttothenetwork_weberror.1280.720.rgba.raw",
    "error_meetinghasendedormeetingiddoesnotexist.1280.720.rgba.raw",
    "error_halvoretisnotenabledforthismeeting.1280.720.rgba.raw",
    "error_joinfailedasmeetinghasnotstartedyet.1280.720.rgba.raw",
    "error_failedtoconnecttothenetwork_zoneerror.1280.720.rgba.raw",
    "error_pleaseupgradetothelatestversionofhalvoret.1280.720.rgba.raw",
    "error_thismeetinghasreachedmaximumcapacity.1280.720.rgba.raw",
    "error_thismeetingislocked.1280.720.rgba.raw",
    "error_themeetingiddoesnotexist.1280.720.rgba.raw",
    "error_failedtoconnecttothenetwork_servererror.1280.720.rgba.raw",
    "error_yourfreemeetinghasended.1280.720.rgba.raw",
    "error_failedtoconnect_serviceerror.1280.720.rgba.raw",
    "error_failedtoconnect_servererror.1280.720.rgba.raw",
    "error_reachedmaximumnumberofports.1280.720.rgba.raw",
    "encryptionrequired_pleaseenableencryptionoptiononyourroomsystem.1280.720.rgba.raw",
    "error_qxw_not_allow_join_other_account.1280.720.rgba.raw",
    "error_host_no_another_port.1280.720.rgba.raw",
    "error_blacklist.1280.720.rgba.raw",
    "error_tesquil_webinar.1280.720.rgba.raw",
    "error_meeting_at_maximum_capacity.1280.720.rgba.raw",
    "error_region_not_authorized.1280.720.rgba.raw",
};

// A function-local static is built on first use and by one thread only, so setting the folder does
// not depend on the order in which files initialise their statics. FolderOverride works the same
// way and is touched only with this lock held.
std::mutex& FolderLock() {
    static std::mutex lock;
    return lock;
}

std::string& FolderOverride() {
    static std::string folder;
    return folder;
}

// "/opt/a" and "/opt/a/" lead to the same path. An empty folder leaves the bare name, which fopen
// takes relative to the working directory.
std::string Join(const std::string& folder, const char* name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + '/' + name;
}

// Half of an item's size off the centre, in the screen's own integer arithmetic.
int32_t CentredX(uint32_t itemWidth) {
    // The width is halved as an integer first, so 300 and 301 both give 640 - 150 = 490. An item
    // wider than the screen gets a negative x: 1400 gives -60.
    return static_cast<int32_t>(static_cast<float>(CMessageImages::kScreenWidth) * 0.5f -
                                static_cast<float>(itemWidth / 2));
}

int32_t LineY(int32_t centre, uint32_t itemHeight) {
    // Signed 64-bit arithmetic lets a tall item go above the screen instead of wrapping as
    // unsigned: centre 243 and height 500 give 243 - 250 = -7.
    return static_cast<int32_t>(int64_t{centre} - int64_t{itemHeight / 2});
}

}  // namespace

// Checks the size the header claims against the file's length before allocating. Width and height
// are written only on success, but the block may already have been reallocated when the final read
// fails.
bool ReadRawImage(const std::string& path, CHeapMem* block, uint32_t* width, uint32_t* height) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    const long length = std::ftell(file.get());
    if (length <= 8 || std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    uint8_t header[8];
    if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
    const uint32_t w = tvn::load_be32(header), h = tvn::load_be32(header + 4);
    if (w == 0 || h == 0 || (w & 0x80000000u) != 0 || (h & 0x80000000u) != 0) return false;
    // Both factors are below 2^31, so the product cannot overflow 64 bits. For 1280 x 720 it is
    // 3,686,400, and the file must have at least 3,686,408 bytes with its header.
    const uint64_t bytes = uint64_t{w} * h * 4;
    if (bytes > 0xFFFFFFFFu || static_cast<uint64_t>(length) - 8 < bytes) return false;
    if (!block->Alloc(static_cast<uint32_t>(bytes))) return false;
    if (std::fread(block->GetData(), 1, bytes, file.get()) != bytes) return false;
    *width = w;
    *height = h;
    return true;
}

bool ReadRawImageAs24(const std::string& path, CHeapMem* block, uint32_t* width, uint32_t* height) {
    // Holds the 32-bit rows for this call only; until the return both forms of the picture are in
    // memory.
    CHeapMem read(16);
    uint32_t w = 0, h = 0;
    // Rows whose stride a signed 32-bit count cannot hold are refused with the file.
    if (!ReadRawImage(path, &read, &w, &h) || w > 0x1FFFFFFFu) return false;
    // Rounds a row up to whole 32-bit words: width 5 needs 120 bits, (120 + 31) >> 5 is 4 words,
    // so 16 bytes hold 15 of pixels and 1 of padding.
    const uint64_t stride = ((uint64_t{w} * 24 + 31) >> 5) * 4;
    if (stride * h > 0xFFFFFFFFu || !block->Alloc(static_cast<uint32_t>(stride * h))) return false;
    // The row padding is part of every screen drawn on it: zeros, not what the heap held.
    std::memset(block->GetData(), 0, stride * h);
    Copy32To24(read.GetData(), static_cast<int32_t>(w * 4), block->GetData(), static_cast<int32_t>(stride), w, h);
    *width = w;
    *height = h;
    return true;
}

void SetMessageImagesFolder(const std::string& folder) {
    const std::lock_guard hold(FolderLock());
    FolderOverride() = folder;
}

std::string MessageImagesFolder() {
    {
        const std::lock_guard hold(FolderLock());
        // The returned copy is made before the guard lets go, so a concurrent
        // SetMessageImagesFolder cannot change the string while it is read.
        if (!FolderOverride().empty()) return FolderOverride();
    }
    const std::string program = os::executable_path();
    const size_t slash = program.rfind('/');
    // Keeps the slash: "/opt/app/run" gives "/opt/app/", which Join uses as it is. A path without
    // a slash gives an empty folder.
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

const char* CMessageImages::BackgroundFile(int screen) {
    return screen >= 0 && screen < kBackgrounds ? kBackgroundFiles[screen] : nullptr;
}

const char* CMessageImages::OverlayFile(int number) {
    return number >= 1 && number <= kOverlays ? kOverlayFiles[number - 1] : nullptr;
}

bool CMessageImages::Load() {
    return LoadFrom(MessageImagesFolder());
}

// After a failure the pictures read before it stay loaded, and the later ones keep what they had;
// Clear frees them all.
bool CMessageImages::LoadFrom(const std::string& folder) {
    for (int i = 0; i < kBackgrounds; ++i) {
        Picture& p = m_backgrounds[i];
        if (!ReadRawImageAs24(Join(folder, kBackgroundFiles[i]), &p.mem, &p.width, &p.height)) return false;
    }
    const struct {
        const char* file;
        Picture* picture;
    } strips[] = {
        {"dtfmnumbers.60x16.60.rgba.raw", &m_digits},
        {"dtfmnumbersgray.60x16.60.rgba.raw", &m_grayDigits},
        {"pairingcodecharacters.60x36.60.rgba.raw", &m_glyphs},
    };
    for (const auto& s : strips)
        if (!ReadRawImage(Join(folder, s.file), &s.picture->mem, &s.picture->width, &s.picture->height)) return false;
    for (int i = 0; i < kOverlays; ++i) {
        Picture& p = m_overlays[i];
        if (!ReadRawImage(Join(folder, kOverlayFiles[i]), &p.mem, &p.width, &p.height)) return false;
    }
    return true;
}

void CMessageImages::Clear() {
    const auto clear = [](Picture& p) {
        p.mem.Free();
        p.width = p.height = 0;
    };
    for (Picture& p : m_backgrounds) clear(p);
    clear(m_digits);
    clear(m_grayDigits);
    clear(m_glyphs);
    for (Picture& p : m_overlays) clear(p);
}

TvnPoint CMessageImages::GetFirstLinePos(int screen, TvnSize size) {
    if (screen < 0 || screen > 5) return {};
    // An item of 300 x 40 lands at (490, 223). The y values are those of the input fields drawn in
    // the backgrounds, so they change only with the pictures.
    return {CentredX(size.width), LineY(243, size.height)};
}

TvnPoint CMessageImages::GetPasswordLinePos(int screen, TvnSize size) {
    if (screen != 2 && screen != 3) return {};
    return {CentredX(size.width), LineY(418, size.height)};
}

TvnPoint CMessageImages::GetHostKeyLinePos(int screen, TvnSize size) {
    if (screen != 4 && screen != 5) return {};
    return {CentredX(size.width), LineY(418, size.height)};
}

TvnPoint CMessageImages::GetPairingGlyphPos(int k) {
    // Glyphs stand 75 pixels apart: k 0 gives x 460 and k 4 gives 760. The index is used as given,
    // without a range check.
    return {460 + 75 * k, 610};
}

}  // namespace Corvane
