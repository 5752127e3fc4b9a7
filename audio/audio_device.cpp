/*
 * Decides whether the sound server is usable, probing it only when the version suffices, and
 * copies device texts into fixed buffers.
 */
#include "audio/audio_device.h"

#include <algorithm>
#include <cstring>

#include "os/audio.h"
#include "os/sysinfo.h"

namespace {

constexpr int kFirstCoreAudioVersion = 60;  // 6.0
constexpr int kServerAnswerMs = 500;

}  // namespace

bool CoreAudioAvailable() {
    return CoreAudioAvailable(os::version_code(), &os::sound_server_answers);
}

bool CoreAudioAvailable(int versionCode, bool (*soundServerAnswers)(int timeoutMs)) {
    if (versionCode < kFirstCoreAudioVersion) return false;
    return soundServerAnswers != nullptr && soundServerAnswers(kServerAnswerMs);
}

void CopyDeviceText(const std::string& text, char* out, size_t bytes) {
    if (out == nullptr || bytes == 0) return;
    size_t n = std::min(text.size(), bytes - 1);
    // text[n] is the first byte left out: "aé" into 3 bytes starts at n = 2, a continuation byte,
    // and backs up to 1, so only "a" is copied.
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;  // do not end inside a character
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}
