/*
 * Sets and reads the volume and mute of the output line that feeds speakers or headphones, through
 * control ids found beforehand. FindSpeakers scans the mixers and keeps one record per mixer
 * number; an open call then maps a wave device to its mixer, refuses one whose record holds no
 * line, and keeps a copy of the line's description. The volume and mute calls combine the record's
 * ids with the open mixer handle, while bounds and steps come from the copied description.
 * FindSpeakers must therefore run before an open call can succeed. The recursive lock_ guards the
 * records, the handle and the description.
 */
#include "audio/wave_out_mixer.h"

#include <algorithm>
#include <vector>

namespace {

using os::mixer_control_kind;
using os::mixer_line_kind;

bool FeedsSpeakers(const os::mixer_line& line) {
    return line.kind == mixer_line_kind::speakers || line.kind == mixer_line_kind::headphones;
}

// The first control of `kind` among the first examined ones.
const os::mixer_control* FirstControl(const os::mixer_line& line, mixer_control_kind kind) {
    // The cap limits what gets recorded: a line with 25 controls has its last five ignored here.
    // The returned pointer refers into `line`, so callers copy the id out before the line goes
    // away.
    const size_t n = std::min(line.controls.size(), WaveOutMixer::kMaxLineControls);
    for (size_t i = 0; i < n; ++i)
        if (line.controls[i].kind == kind) return &line.controls[i];
    return nullptr;
}

}  // namespace

WaveOutMixer::WaveOutMixer(std::shared_ptr<os::mixers> mixers, std::shared_ptr<os::wave_out_devices> devices)
    : mixers_(std::move(mixers)), devices_(std::move(devices)) {}

WaveOutMixer::~WaveOutMixer() {
    CloseAll();
}

int32_t WaveOutMixer::FindSpeakers() {
    SysLockGuard g(lock_);
    // Old findings are dropped before the count is checked, so after a failed scan no mixer can be
    // opened until a later scan succeeds. A null mixers_ counts as zero mixers and also ends in
    // -1.
    records_ = {};
    const int count = mixers_ ? mixers_->count() : 0;
    if (count > kMaxMixers) return -1;
    bool any = false;
    for (int m = 0; m < count; ++m) {
        std::vector<os::mixer_line> lines;
        if (!mixers_->destinations(m, &lines)) continue;
        // The first active, connected line to speakers or headphones that something feeds.
        const auto line = std::find_if(lines.begin(), lines.end(), [](const os::mixer_line& l) {
            return !l.sources.empty() && l.active && !l.disconnected && FeedsSpeakers(l);
        });
        if (line == lines.end()) continue;
        // The mixer number is the index, which the kMaxMixers check above keeps in range; Open
        // looks its record up by the same number.
        SpeakerRecord& r = records_[size_t(m)];
        r.lineId = line->id;
        r.lineFound = true;
        any = true;
        if (const os::mixer_control* c = FirstControl(*line, mixer_control_kind::volume))
            r.volume = {c->id, true};
        if (const os::mixer_control* c = FirstControl(*line, mixer_control_kind::mute))
            r.mute = {c->id, true};
        for (const os::mixer_line& source : line->sources) {
            // A control of the line itself wins, then the first wave-out source that has one. If
            // the line has only a mute with id 3 and its source has a volume 7 and a mute 8, the
            // record ends up with volume 7 and mute 3.
            if (source.kind != mixer_line_kind::wave_out) continue;
            // The source's controls stand in for those the line lacks.
            if (const os::mixer_control* c = FirstControl(source, mixer_control_kind::volume); c && !r.volume.found)
                r.volume = {c->id, true};
            if (const os::mixer_control* c = FirstControl(source, mixer_control_kind::mute); c && !r.mute.found)
                r.mute = {c->id, true};
        }
    }
    return any ? 0 : -1;
}

int32_t WaveOutMixer::OpenForRole(int16_t) {
    // Both roles reach the system's default device.
    return Open(os::wave_out_devices::kDefault);
}

int32_t WaveOutMixer::OpenForDevice(int16_t index) {
    if (index < 0) return -1;
    return Open(index);
}

int32_t WaveOutMixer::Open(int device) {
    SysLockGuard g(lock_);
    // The previous mixer is let go before anything can fail, so a failed open leaves none open
    // rather than the old one.
    open_.reset();
    // The device's mixer, asked of the device opened briefly; the first mixer when it names none.
    int id = 0;
    if (devices_) {
        // The wave device is needed just for its mixer number and closes at the end of this
        // statement, before the mixer is opened. A negative number becomes 0, as does a device
        // that will not open.
        if (std::unique_ptr<os::wave_out> out = devices_->open(device, os::wave_format{}))
            id = std::max(out->mixer_id(), 0);
    }
    // The range test has to come first, since it guards the index into records_.
    if (id >= kMaxMixers || !records_[size_t(id)].lineFound || !mixers_) return -1;
    std::vector<os::mixer_line> lines;
    std::unique_ptr<os::mixer> m = mixers_->open(id);
    if (!m || !mixers_->destinations(id, &lines)) return -1;
    const auto line = std::find_if(lines.begin(), lines.end(), FeedsSpeakers);
    // Without a matching line the description stays empty: the bounds and step calls then answer
    // -1, while setting and reading the volume still work from the recorded id.
    speaker_line_ = line != lines.end() ? *line : os::mixer_line{};
    // The handle is stored only once every check has passed, so an open mixer always comes with
    // its own line description and number.
    open_ = std::move(m);
    open_id_ = id;
    return 0;
}

int32_t WaveOutMixer::Close() {
    SysLockGuard g(lock_);
    if (!open_) return -1;
    open_.reset();
    // Closing also forgets what was found on this mixer, so FindSpeakers must run again before it
    // can be reopened. CloseAll differs here: it keeps the records.
    records_[size_t(open_id_)] = {};
    speaker_line_ = {};
    return 0;
}

void WaveOutMixer::CloseAll() {
    SysLockGuard g(lock_);
    open_.reset();
    speaker_line_ = {};
}

bool WaveOutMixer::IsOpen() const {
    SysLockGuard g(lock_);
    return open_ != nullptr;
}

// Matches by control id, first on the line and then on its sources, because the recorded volume
// may belong to a source. The pointer refers into speaker_line_ and is good only while the caller
// still holds lock_.
const os::mixer_control* WaveOutMixer::VolumeDescription() const {
    if (!open_) return nullptr;
    const uint32_t id = records_[size_t(open_id_)].volume.id;
    const auto find = [id](const os::mixer_line& line) -> const os::mixer_control* {
        for (const os::mixer_control& c : line.controls)
            if (c.id == id) return &c;
        return nullptr;
    };
    if (const os::mixer_control* c = find(speaker_line_)) return c;
    for (const os::mixer_line& source : speaker_line_.sources)
        if (const os::mixer_control* c = find(source)) return c;
    return nullptr;
}

int32_t WaveOutMixer::SetVolume(uint32_t volume) {
    SysLockGuard g(lock_);
    // Indexing before the open_ test stays in range, because open_id_ starts at 0 and changes only
    // after Open has checked it against kMaxMixers.
    const Control& c = records_[size_t(open_id_)].volume;
    if (!open_ || !c.found) return -1;
    return open_->set_value(c.id, volume) ? 0 : -1;
}

int32_t WaveOutMixer::GetVolume(uint32_t* volume) const {
    SysLockGuard g(lock_);
    const Control& c = records_[size_t(open_id_)].volume;
    if (!open_ || !c.found || volume == nullptr) return -1;
    return open_->value(c.id, volume) ? 0 : -1;
}

int32_t WaveOutMixer::GetMaxVolume(uint32_t* volume) const {
    SysLockGuard g(lock_);
    // The bounds were read when the mixer was opened; the system is not asked again.
    const os::mixer_control* c = VolumeDescription();
    if (c == nullptr || volume == nullptr) return -1;
    *volume = c->maximum;
    return 0;
}

int32_t WaveOutMixer::GetMinVolume(uint32_t* volume) const {
    SysLockGuard g(lock_);
    const os::mixer_control* c = VolumeDescription();
    if (c == nullptr || volume == nullptr) return -1;
    *volume = c->minimum;
    return 0;
}

int32_t WaveOutMixer::GetVolumeStep(uint16_t* steps) const {
    SysLockGuard g(lock_);
    const os::mixer_control* c = VolumeDescription();
    if (c == nullptr || steps == nullptr) return -1;
    *steps = uint16_t(std::min<uint32_t>(c->steps, UINT16_MAX));
    return 0;
}

int32_t WaveOutMixer::VolumeAvailable(bool* available) const {
    SysLockGuard g(lock_);
    if (!open_) return -1;
    // A null pointer is accepted, which turns the call into a plain test for an open mixer.
    if (available != nullptr) *available = records_[size_t(open_id_)].volume.found;
    return 0;
}

int32_t WaveOutMixer::MuteAvailable(bool* available) const {
    SysLockGuard g(lock_);
    if (!open_) return -1;
    if (available != nullptr) *available = records_[size_t(open_id_)].mute.found;
    return 0;
}

int32_t WaveOutMixer::SetMute(bool mute) {
    SysLockGuard g(lock_);
    const Control& c = records_[size_t(open_id_)].mute;
    if (!open_) return -1;
    // A missing mute control counts as success here, unlike in SetVolume and GetMute, which answer
    // -1 for a missing control.
    if (!c.found) return 0;  // nothing to set
    return open_->set_value(c.id, mute ? 1 : 0) ? 0 : -1;
}

int32_t WaveOutMixer::GetMute(bool* mute) const {
    SysLockGuard g(lock_);
    const Control& c = records_[size_t(open_id_)].mute;
    uint32_t value = 0;
    if (!open_ || !c.found || mute == nullptr || !open_->value(c.id, &value)) return -1;
    // A muted line settles the answer; otherwise a later source overrides an earlier one. Sources
    // reading 1 then 0 report not muted, 0 then 1 report muted, and a source whose read fails
    // leaves the value as it was.
    if (value == 0) {
        for (const os::mixer_line& source : speaker_line_.sources) {
            if (source.kind != mixer_line_kind::wave_out) continue;
            for (const os::mixer_control& sc : source.controls) {
                uint32_t v = 0;
                if (sc.kind == mixer_control_kind::mute && open_->value(sc.id, &v)) value = v;
            }
        }
    }
    *mute = value != 0;
    return 0;
}
