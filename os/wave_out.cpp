/*
 * Plays 16-bit PCM through ALSA without blocking and exposes ALSA's simple mixer under small
 * numeric control ids. Opening a device resolves an index to a PCM name, configures the handle and
 * passes it to an object that owns it; that object derives the played position from its count of
 * written frames less what ALSA still holds. Device and mixer lists are read afresh on each call,
 * so an index is only as current as the last look. The number mixer_id() gives for a PCM's card is
 * the index the card-based mixer list uses. Mixer control ids encode an element of one fixed
 * table, which ties listing, reading and setting together.
 */
#include "os/wave_out.h"

#include <alsa/asoundlib.h>
#include <time.h>

#include <array>
#include <cstring>

namespace os {

namespace {

constexpr const char* kDefaultPcm = "default";
constexpr uint32_t kBufferUs = 500000;  // far more than the device ever keeps queued
constexpr int kBlocksPerSecond = 100;   // 10 ms blocks

// A PCM name hint: NAME, DESC and IOID.
struct pcm_hint {
    // What snd_pcm_open() takes, and what describe() gives as the id.
    std::string name;
    std::string description;
};

// Copies one field of a hint. ALSA allocates the text and leaves it to the caller to free, and
// gives null for a field the hint lacks, which becomes an empty string here.
std::string hint_text(const void* hint, const char* id) {
    char* text = snd_device_name_get_hint(hint, id);
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

// The PCMs that play, in the order ALSA gives them.
std::vector<pcm_hint> playback_pcms() {
    std::vector<pcm_hint> found;
    void** hints = nullptr;
    // Card -1 asks for the hints of every card as well as the PCMs tied to none. A failure gives
    // an empty list, so count() is then 0 and only kDefault can still be opened.
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return found;
    for (void** h = hints; *h != nullptr; ++h) {
        const std::string io = hint_text(*h, "IOID");
        // ALSA gives no IOID for a PCM that works in both directions, so an empty text has to
        // count as one that plays.
        if (!io.empty() && io != "Output") continue;  // capture only
        pcm_hint p{hint_text(*h, "NAME"), hint_text(*h, "DESC")};
        // Entries without a name could not be opened. Since count(), describe() and open() all go
        // through this list, skipping one here keeps their indexes in step.
        if (!p.name.empty()) found.push_back(std::move(p));
    }
    snd_device_name_free_hint(hints);
    return found;
}

class alsa_wave_out final : public wave_out {
public:
    // Takes over a PCM that configure() has already set up. A block is a hundredth of the rate,
    // 480 frames at 48000 Hz or 441 at 44100; open() refuses rates below 100, so block_frames_ is
    // at least 1 and can be divided by.
    alsa_wave_out(snd_pcm_t* pcm, const wave_format& format)
        : pcm_(pcm),
          frame_bytes_(uint32_t(format.block_align)),
          block_frames_(uint32_t(format.rate / kBlocksPerSecond)) {}
    // Dropping first discards the queued frames, so closing does not wait for them to play.
    ~alsa_wave_out() override {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }

    // Takes the block whole or refuses it: a 1920-byte stereo block is 480 frames and needs 480
    // frames of room. A length that ends inside a frame is refused, since it would shift the
    // channels of what follows.
    bool write(const uint8_t* data, uint32_t bytes) override {
        if (data == nullptr || bytes == 0 || bytes % frame_bytes_ != 0) return false;
        const snd_pcm_uframes_t frames = bytes / frame_bytes_;
        snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_);
        if (room < 0) {
            // Ran dry (or was suspended): the stream starts again with this block, as a
            // device that kept playing silence would.
            if (snd_pcm_recover(pcm_, int(room), 1) < 0) return false;
            // The earlier answer was an error code, so the room has to be asked for again once the
            // stream is prepared.
            room = snd_pcm_avail_update(pcm_);
        }
        // A non-blocking write may take just the part that fits, so the room is compared with the
        // whole block beforehand.
        if (room < 0 || snd_pcm_uframes_t(room) < frames) return false;
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
        if (n < 0) return false;
        written_ += uint32_t(n);
        return snd_pcm_uframes_t(n) == frames;
    }

    // The position is what was written less what is still queued: with 4800 frames written and 960
    // queued it is 3840. The subtraction is unsigned and so stays right modulo 2^32.
    bool position(uint32_t* frames) override {
        if (frames == nullptr) return false;
        *frames = written_ - queued_frames();
        return true;
    }

    // Rounds up, so a part-played block still counts: with blocks of 480 frames, 481 queued give
    // (481 + 479) / 480 = 2, and 0 give 0.
    int queued_blocks() override {
        const uint32_t queued = queued_frames();
        return int((queued + block_frames_ - 1) / block_frames_);
    }

    // After a drop the PCM accepts no frames until it is prepared again, hence both calls in this
    // order. written_ is left as it is.
    bool reset() override { return snd_pcm_drop(pcm_) == 0 && snd_pcm_prepare(pcm_) == 0; }

    // The card number doubles as the index into alsa_mixer_list::names(). A PCM that belongs to no
    // card, as many plug-ins do, reports a negative number and gives -1.
    int mixer_id() override {
        snd_pcm_info_t* info = nullptr;
        if (snd_pcm_info_malloc(&info) < 0) return -1;
        const int card = snd_pcm_info(pcm_, info) == 0 ? snd_pcm_info_get_card(info) : -1;
        snd_pcm_info_free(info);
        return card >= 0 ? card : -1;
    }

private:
    // Written and not yet played; none once the stream ran dry or stopped.
    uint32_t queued_frames() {
        snd_pcm_sframes_t delay = 0;
        snd_pcm_avail_update(pcm_);  // brings the plug-ins' pointers up to date
        if (snd_pcm_delay(pcm_, &delay) < 0 || delay < 0) return 0;
        // Capped at what was written, as a larger delay would take position() below zero and wrap
        // it: with 480 written and a delay of 600, this gives 480 and the position is 0.
        return delay > snd_pcm_sframes_t(written_) ? written_ : uint32_t(delay);
    }

    snd_pcm_t* pcm_;
    uint32_t frame_bytes_;
    uint32_t block_frames_;
    uint32_t written_ = 0;  // wraps as a driver's counter does
};

class alsa_devices final : public wave_out_devices {
public:
    int count() override { return int(playback_pcms().size()); }

    // Either output may be null when the caller does not want it. kDefault succeeds even when no
    // hint is called "default"; the PCM name then serves as the description too.
    bool describe(int device, std::string* name, std::string* id) override {
        const std::vector<pcm_hint> pcms = playback_pcms();
        if (device == kDefault) {
            if (id != nullptr) *id = kDefaultPcm;
            if (name != nullptr) *name = kDefaultPcm;
            for (const pcm_hint& p : pcms)
                if (p.name == kDefaultPcm && name != nullptr) *name = p.description;
            return true;
        }
        if (device < 0 || size_t(device) >= pcms.size()) return false;
        if (name != nullptr) *name = pcms[size_t(device)].description;
        if (id != nullptr) *id = pcms[size_t(device)].name;
        return true;
    }

    // The one sample format accepted is 16-bit mono or stereo without padding, so block_align must
    // be 2 or 4. That is what configure() asks ALSA for and what write() divides by.
    std::unique_ptr<wave_out> open(int device, const wave_format& format) override {
        if (format.bits != 16 || format.channels < 1 || format.channels > 2 ||
            format.rate < kBlocksPerSecond || format.block_align != 2 * format.channels)
            return nullptr;
        std::string name = kDefaultPcm;
        // describe() puts the PCM name into `name` as the id; an index outside the current list
        // ends here.
        if (device != kDefault && !describe(device, nullptr, &name)) return nullptr;
        snd_pcm_t* pcm = nullptr;
        // Non-blocking mode covers the opening as well as the writes: a PCM that is in use fails
        // at once instead of waiting to be released.
        if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return nullptr;
        // Until the wave-out object exists nothing else owns the handle, so a failed setup has to
        // close it here.
        if (!configure(pcm, format)) {
            snd_pcm_close(pcm);
            return nullptr;
        }
        return std::make_unique<alsa_wave_out>(pcm, format);
    }

    // Keeps the low 32 bits of the milliseconds, which wrap after about 49.7 days; unsigned
    // differences between two readings stay right across the wrap. The seconds are widened before
    // the multiplication so that it cannot overflow.
    uint32_t now_ms() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
    }

private:
    // The format, a buffer far larger than the device keeps queued, in periods of one block,
    // and a start at the first frame written: a wave device plays a block as soon as it has
    // it, after a gap too (a plug-in such as PulseAudio's waits for a period's worth then).
    static bool configure(snd_pcm_t* pcm, const wave_format& format) {
        snd_pcm_hw_params_t* hw = nullptr;
        if (snd_pcm_hw_params_malloc(&hw) < 0) return false;
        // The "near" calls write back what they settled on, so they get local copies. The rate
        // must come back unchanged or the sound would play at the wrong speed; the buffer and
        // period times may differ from the request.
        unsigned rate = unsigned(format.rate);
        unsigned buffer_us = kBufferUs;
        unsigned period_us = 1000000 / kBlocksPerSecond;
        // The first call fills the set of possible configurations, the setters narrow it, and the
        // last call installs the result. The chain stops at the first refusal, and `hw` is freed
        // either way.
        bool ok =
            snd_pcm_hw_params_any(pcm, hw) >= 0 && snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) == 0 &&
            snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
            snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0 &&
            snd_pcm_hw_params_set_channels(pcm, hw, unsigned(format.channels)) == 0 &&
            snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) == 0 && rate == unsigned(format.rate) &&
            snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr) == 0 &&
            snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr) == 0 &&
            snd_pcm_hw_params(pcm, hw) == 0;
        snd_pcm_hw_params_free(hw);
        if (!ok) return false;
        snd_pcm_sw_params_t* sw = nullptr;
        if (snd_pcm_sw_params_malloc(&sw) < 0) return false;
        // The software parameters are read from the PCM after the hardware ones are installed,
        // since ALSA derives their defaults from that setup; only the start threshold is changed.
        ok = snd_pcm_sw_params_current(pcm, sw) == 0 &&
             snd_pcm_sw_params_set_start_threshold(pcm, sw, 1) == 0 && snd_pcm_sw_params(pcm, sw) == 0;
        snd_pcm_sw_params_free(sw);
        return ok;
    }
};

// --- mixers -------------------------------------------------------------------------------

// The simple-mixer elements a speaker line is looked for in, in order; the last is also the
// wave-out source.
struct line_element {
    const char* name;
    mixer_line_kind kind;
};
// The order is the order of preference, and the position also determines control and line ids, so
// moving an entry changes the ids.
constexpr std::array<line_element, 4> kLineElements{{{"Master", mixer_line_kind::speakers},
                                                     {"Speaker", mixer_line_kind::speakers},
                                                     {"Headphone", mixer_line_kind::headphones},
                                                     {"PCM", mixer_line_kind::wave_out}}};
// Index of "PCM" in kLineElements; it must follow that entry if the table changes.
constexpr size_t kWaveSource = 3;

// Control ids: two per element, volume then switch, from 1.
uint32_t volume_id(size_t element) {
    return uint32_t(2 * element + 1);
}
uint32_t mute_id(size_t element) {
    return uint32_t(2 * element + 2);
}

// One simple mixer attached to a control device, loaded.
class simple_mixer {
public:
    // Attaching, registering the simple-element class and loading must happen in this order before
    // elements can be found. If a step fails the handle is closed and left null, which good()
    // reports.
    explicit simple_mixer(const std::string& device) {
        if (snd_mixer_open(&handle_, 0) < 0) {
            handle_ = nullptr;
            return;
        }
        if (snd_mixer_attach(handle_, device.c_str()) < 0 ||
            snd_mixer_selem_register(handle_, nullptr, nullptr) < 0 || snd_mixer_load(handle_) < 0) {
            snd_mixer_close(handle_);
            handle_ = nullptr;
        }
    }
    ~simple_mixer() {
        if (handle_ != nullptr) snd_mixer_close(handle_);
    }
    // A copy would close the same handle a second time.
    simple_mixer(const simple_mixer&) = delete;
    simple_mixer& operator=(const simple_mixer&) = delete;

    bool good() const { return handle_ != nullptr; }

    // Null when the card has no element of that name. The element belongs to the mixer handle and
    // is valid only while this object lives.
    snd_mixer_elem_t* element(size_t which) {
        if (handle_ == nullptr) return nullptr;
        snd_mixer_handle_events(handle_);  // take in what others changed meanwhile
        snd_mixer_selem_id_t* sid = nullptr;
        snd_mixer_selem_id_alloca(&sid);
        snd_mixer_selem_id_set_index(sid, 0);
        snd_mixer_selem_id_set_name(sid, kLineElements[which].name);
        return snd_mixer_find_selem(handle_, sid);
    }

    // The element's playback controls.
    std::vector<mixer_control> controls(size_t which) {
        std::vector<mixer_control> found;
        snd_mixer_elem_t* e = element(which);
        if (e == nullptr) return found;
        long minimum = 0, maximum = 0;
        // Control bounds are unsigned, so a range that starts below zero or has no span yields no
        // volume control, and destinations() then passes the element over as a line. A range of 0
        // to 87 is given as 87 steps.
        if (snd_mixer_selem_has_playback_volume(e) &&
            snd_mixer_selem_get_playback_volume_range(e, &minimum, &maximum) == 0 && minimum >= 0 &&
            maximum > minimum && maximum <= long(UINT32_MAX))
            found.push_back({volume_id(which), mixer_control_kind::volume, uint32_t(minimum),
                             uint32_t(maximum), uint32_t(maximum - minimum)});
        // The switch is offered as a mute with the two values 0 and 1.
        if (snd_mixer_selem_has_playback_switch(e))
            found.push_back({mute_id(which), mixer_control_kind::mute, 0, 1, 2});
        return found;
    }

private:
    snd_mixer_t* handle_ = nullptr;
};

bool has_volume(const std::vector<mixer_control>& controls) {
    for (const mixer_control& c : controls)
        if (c.kind == mixer_control_kind::volume) return true;
    return false;
}

class alsa_mixer final : public mixer {
public:
    explicit alsa_mixer(const std::string& device) : mixer_(device) {}
    bool good() const { return mixer_.good(); }

    bool set_value(uint32_t control, uint32_t value) override {
        snd_mixer_elem_t* e = find(control);
        if (e == nullptr) return false;
        if (control % 2 == 1) return snd_mixer_selem_set_playback_volume_all(e, long(value)) == 0;
        // ALSA's switch is 1 when sound passes, the opposite of a mute, so muting with 1 writes 0.
        return snd_mixer_selem_set_playback_switch_all(e, value != 0 ? 0 : 1) == 0;  // the switch is "on"
    }

    // The front left channel stands for the whole element, which matches set_value() writing the
    // same value to every channel. `value` is left untouched on failure.
    bool value(uint32_t control, uint32_t* value) override {
        snd_mixer_elem_t* e = find(control);
        if (e == nullptr || value == nullptr) return false;
        if (control % 2 == 1) {
            long v = 0;
            if (snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &v) < 0 || v < 0)
                return false;
            *value = uint32_t(v);
            return true;
        }
        int on = 0;
        if (snd_mixer_selem_get_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on) < 0) return false;
        *value = on != 0 ? 0 : 1;
        return true;
    }

private:
    // Undoes volume_id() and mute_id(): 7 and 8 both lead to (7 - 1) / 2 = (8 - 1) / 2 = 3. Zero
    // is refused first because subtracting 1 from it would wrap.
    snd_mixer_elem_t* find(uint32_t control) {
        if (control == 0 || control > mute_id(kLineElements.size() - 1)) return nullptr;
        return mixer_.element((control - 1) / 2);
    }

    simple_mixer mixer_;
};

class alsa_mixer_list final : public mixers {
public:
    alsa_mixer_list(bool cards, std::vector<std::string> devices)
        : cards_(cards), devices_(std::move(devices)) {}

    // Counts the gaps too: with cards 0 and 2 this is 3, and mixer 1 is refused by destinations()
    // and open().
    int count() override { return int(names().size()); }

    // Opens the mixer just for this call. `lines` is cleared only once the mixer is open; a mixer
    // with no usable element still returns true, with an empty list.
    bool destinations(int mixer_id, std::vector<mixer_line>* lines) override {
        const std::vector<std::string> all = names();
        if (lines == nullptr || mixer_id < 0 || size_t(mixer_id) >= all.size() || all[size_t(mixer_id)].empty())
            return false;
        simple_mixer m(all[size_t(mixer_id)]);
        if (!m.good()) return false;
        lines->clear();
        for (size_t i = 0; i < kLineElements.size(); ++i) {
            std::vector<mixer_control> controls = m.controls(i);
            // Also skips an element the card lacks, whose control list is empty.
            if (!has_volume(controls)) continue;
            mixer_line line;
            line.id = uint32_t(i + 1);
            // When the PCM element has to serve as the line itself, it is reported as speakers,
            // because its own kind describes a source.
            line.kind = i == kWaveSource ? mixer_line_kind::speakers : kLineElements[i].kind;
            line.controls = std::move(controls);
            // The PCM stream always feeds the line; its own controls are the PCM element's.
            mixer_line wave;
            wave.id = uint32_t(kWaveSource + 1);
            wave.kind = mixer_line_kind::wave_out;
            // Left empty when PCM is the line, so the same control ids do not appear twice.
            if (i != kWaveSource) wave.controls = m.controls(kWaveSource);
            line.sources.push_back(std::move(wave));
            lines->push_back(std::move(line));
            break;  // the first one only
        }
        return true;
    }

    std::unique_ptr<mixer> open(int mixer_id) override {
        const std::vector<std::string> all = names();
        if (mixer_id < 0 || size_t(mixer_id) >= all.size() || all[size_t(mixer_id)].empty()) return nullptr;
        auto m = std::make_unique<alsa_mixer>(all[size_t(mixer_id)]);
        if (!m->good()) return nullptr;
        return m;
    }

private:
    // Indexed by mixer id. A card's mixer id is its card number, the one a device's mixer_id()
    // names, so numbers the system skips (a card unplugged, a fixed index) stay empty.
    std::vector<std::string> names() const {
        if (!cards_) return devices_;
        std::vector<std::string> found;
        // Starting from -1 asks for the first card; ALSA sets the number back to -1 after the
        // last, which ends the loop.
        for (int card = -1; snd_card_next(&card) == 0 && card >= 0;) {
            // Grows the list up to this card's number, leaving empty names for skipped ones: card
            // 2 after card 0 makes entries 0, 1 and 2, with 1 empty.
            if (size_t(card) >= found.size()) found.resize(size_t(card) + 1);
            found[size_t(card)] = "hw:" + std::to_string(card);
        }
        return found;
    }

    // Chooses between the system's cards, looked up on each call, and the fixed devices_ list,
    // where the mixer id is simply the position.
    bool cards_;
    std::vector<std::string> devices_;
};

}  // namespace

std::shared_ptr<wave_out_devices> alsa_wave_devices() {
    return std::make_shared<alsa_devices>();
}

// The device list stays empty because names() does not read it in card mode.
std::shared_ptr<mixers> alsa_mixers() {
    return std::make_shared<alsa_mixer_list>(true, std::vector<std::string>{});
}

std::shared_ptr<mixers> alsa_mixers(std::vector<std::string> control_devices) {
    return std::make_shared<alsa_mixer_list>(false, std::move(control_devices));
}

}  // namespace os
