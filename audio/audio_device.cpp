#include "audio/audio_device.h"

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
