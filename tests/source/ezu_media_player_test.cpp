// The effects agent's media player node over the test module (plugins/ezuagent.so): the
// module logs every call of its player and runs the node's callbacks on the player's own
// thread. Pictures are checked byte for byte against what the test drew into the records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/byte_order.h"
#include "os/module.h"
#include "source/container.h"
#include "source/content.h"
#include "source/dynamic_loaders.h"
#include "source/ezu_media_player.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/global_context.h"
#include "tests/source/fake_plugins.h"

namespace ezu_media_player_test {

using namespace Corvane;

// IEZUPlayer's slots as the test module logs them.
constexpr int kSetParam = 1;
constexpr int kGetParam = 2;
constexpr int kOp3 = 3;
constexpr int kRegister = 4;

// Kept at namespace scope because the loader hook is handed a plain function, which cannot carry
// the folder with it. SetUp fills it in before the hook is installed.
std::string g_folder;

std::unique_ptr<os::module> LoadFromFolder(const char* fileName) {
    return os::module::load(g_folder + "/" + fileName);
}

// What the listener heard, one line per call.
class recording_listener final : public IMediaPlayerListener {
public:
    void OnVideoSize(uint32_t w, uint32_t h) override { Add("size " + std::to_string(w) + "x" + std::to_string(h)); }
    void OnPlayerEvent3(uint32_t a, uint32_t b) override { Add("3 " + std::to_string(a) + "," + std::to_string(b)); }
    void OnPlayerEvent6() override { Add("6"); }
    void OnPlayerEvent1(uint32_t v) override { Add("1 " + std::to_string(v)); }
    void OnPlayerEvent5(uint32_t v) override { Add("5 " + std::to_string(v)); }
    void OnPlayerEvent7(uint32_t v) override { Add("7 " + std::to_string(v)); }
    void OnPlayerEvent10() override { Add("10"); }
    void OnPlayerEvent11() override { Add("11"); }
    void OnPlayerNotify(uint32_t a, uint32_t b) override { Add("notify " + std::to_string(a) + "," + std::to_string(b)); }

    std::vector<std::string> Take() {
        // The callbacks run on the player's thread while the test reads on its own, so both Add
        // and Take hold the lock. Handing the list out and leaving an empty one behind means each
        // Take returns just the calls heard since the one before.
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(heard_, {});
    }

private:
    void Add(std::string line) {
        std::lock_guard<std::mutex> hold(lock_);
        heard_.push_back(std::move(line));
    }
    std::mutex lock_;
    std::vector<std::string> heard_;
};

// A sink that keeps every frame it is handed, for the video or the audio output.
class keeping_sink final : public CTvnUnknown, public IVideoInput, public IAudioInput, public IVideoAccelInput {
public:
    TVN_DECLARE_UNKNOWN
    int32_t Deliver(IContainer* frame) override {
        // The reference is taken by hand before the raw pointer is wrapped, as MakeSink does, so
        // the frame outlives this call and can be examined after the callback has returned.
        std::lock_guard<std::mutex> hold(lock_);
        frame->AddRef();
        frames_.emplace_back(frame);
        return CORVANE_OK;
    }
    // Answers from the two public fields below, which are zero unless a test sets them before the
    // node asks.
    int32_t QueryAccelSupport(uint32_t* mode, uint32_t device[2]) override {
        *mode = accel_mode;
        device[0] = accel_device[0];
        device[1] = accel_device[1];
        return CORVANE_OK;
    }
    std::vector<CTvnPtr<IContainer>> Take() {
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(frames_, {});
    }

    uint32_t accel_mode = 0;
    uint32_t accel_device[2] = {0, 0};

private:
    std::mutex lock_;
    std::vector<CTvnPtr<IContainer>> frames_;
};

// The casts matter: the class has several interface bases at different addresses, so each id must
// be answered with the pointer of its own base and not with the plain object address.
int32_t keeping_sink::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoInput)) return CopyOut(static_cast<IVideoInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IAudioInput)) return CopyOut(static_cast<IAudioInput*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoAccelInput)) return CopyOut(static_cast<IVideoAccelInput*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// Sizes and rectangles are compared as text, so a failed check prints both values in readable
// form.
std::string Text(const TvnSize& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}
std::string Text(const TvnRect& r) {
    return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
           std::to_string(r.height);
}

CTvnPtr<keeping_sink> MakeSink() {
    auto* sink = new keeping_sink();
    sink->AddRef();
    return CTvnPtr<keeping_sink>(sink);
}

// A seeded pattern of planes: every byte differs from its neighbours and from the other
// planes, so a swapped, shifted or cut plane shows.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    // The seed is multiplied by an odd constant, which maps different 32-bit seeds to different
    // states. Neighbouring seeds, as player_picture uses for its planes, therefore start from
    // states that lie far apart.
    uint32_t state = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator that wraps at 32 bits repeat
        // quickly: the lowest byte would come round again after 256 steps, and a plane shifted by
        // 256 bytes would look right.
        b = uint8_t(state >> 24);
    }
    return out;
}

// Puts the test module behind the content object and drives it from both sides: Answer scripts
// what the player returns, Sequence, Sent and Registered read the log of calls, and Send plays the
// player calling back into the node. Tests set ezu_->calls to zero to look at just the calls that
// follow.
class ezu_media_player : public testing::Test {
protected:
    void SetUp() override {
        g_folder = MIRAVON_FAKE_PLUGINS;
        SetTrustedModuleLoader(&LoadFromFolder);
        // A handle of the test's own, through which it finds the module's state and its send
        // function. The tests depend on the node's player using this same loaded module, since
        // they script and read it through these two symbols.
        probe_ = os::module::load(g_folder + "/ezuagent.so");
        // Skipping here leaves out the test body, but TearDown still runs, which is why it checks
        // ezu_ for null before using it.
        if (probe_ == nullptr) GTEST_SKIP() << "the test module " << g_folder << "/ezuagent.so is not built";
        ezu_ = static_cast<fake_ezu_state*>(probe_->symbol("fake_ezu"));
        send_ = reinterpret_cast<fake_ezu_player_send_fn>(probe_->symbol("fake_ezu_player_send"));
        ASSERT_NE(ezu_, nullptr);
        ASSERT_NE(send_, nullptr);
        // The state lives in the module and not in the fixture, so the script, the log length and
        // the scripted value are reset before the content is initialised.
        ezu_->program = {};
        ezu_->calls = 0;
        ezu_->player_value = 0;
        ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    }
    void TearDown() override {
        // The player must go before the count below: the node owns its player in the module, and a
        // reference still held here would leave live_players at one.
        player_ = CTvnPtr<IMediaPlayer>();
        if (ezu_ != nullptr) {
            GetContent(0)->Uninit();
            EXPECT_EQ(ezu_->live_players, 0) << "every player was destroyed";
        }
        SetTrustedModuleLoader(nullptr);
    }

    int32_t Create() {
        IMediaPlayer* made = nullptr;
        const int32_t result = GetContent(0)->CreateEzuMediaPlayer(&listener_, &made);
        // Stored whatever the result, so a failed creation leaves player_ null and the tests can
        // check for it.
        player_ = CTvnPtr<IMediaPlayer>(made);
        return result;
    }
    // Entry `index` of the script: a call on `slot` with `code` returns `result`. Entries with
    // different indexes work side by side, the same index is overwritten, and all of them stay in
    // force until the program is reset.
    void Answer(int index, int slot, uint32_t code, uint16_t result) {
        ezu_->program.answers[index] = {slot, code, result};
    }
    // The log as slot and code pairs, in call order. The creation of the player object is logged
    // as well, under its own slot number.
    std::vector<std::pair<int, uint32_t>> Sequence() const {
        std::vector<std::pair<int, uint32_t>> sequence;
        for (int i = 0; i < ezu_->calls; ++i) sequence.emplace_back(ezu_->call[i].slot, ezu_->call[i].code);
        return sequence;
    }
    // The bytes of the last SetParam of `code`; empty when there is none.
    std::vector<uint8_t> Sent(uint32_t code) const {
        // Searches from the end so that the latest call wins when a code was sent more than once.
        for (int i = ezu_->calls - 1; i >= 0; --i)
            if (ezu_->call[i].slot == kSetParam && ezu_->call[i].code == code)
                return {ezu_->call[i].record, ezu_->call[i].record + ezu_->call[i].bytes};
        return {};
    }
    // The words as the little-endian bytes a parameter record holds: Words({2, 1}) gives 02 00 00
    // 00 01 00 00 00.
    std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) const {
        std::vector<uint8_t> out(words.size() * 4);
        size_t at = 0;
        for (uint32_t w : words) os::store_le32(&out[4 * at++], w);
        return out;
    }
    // Looks at the log since calls was last set to zero, so an earlier registration that is still
    // in force does not count.
    bool Registered(uint32_t kind) const {
        for (int i = 0; i < ezu_->calls; ++i)
            if (ezu_->call[i].slot == kRegister && ezu_->call[i].code == kind) return true;
        return false;
    }
    // Connects a sink to the video and the audio output.
    CTvnPtr<keeping_sink> Connect() {
        CTvnPtr<keeping_sink> sink = MakeSink();
        EXPECT_EQ(player_->Connect(static_cast<IVideoInput*>(sink.get())), CORVANE_OK);
        // The query hands out a reference of its own, which has to be released once the sink is
        // connected. Otherwise the node would outlive player_ and the count of live players in
        // TearDown would not reach zero.
        IAudioOutput* audio = nullptr;
        EXPECT_EQ(player_->QueryInterface(IID_IAudioOutput, reinterpret_cast<void**>(&audio)), CORVANE_OK);
        if (audio != nullptr) {
            EXPECT_EQ(audio->Connect(static_cast<IAudioInput*>(sink.get())), CORVANE_OK);
            audio->Release();
        }
        return sink;
    }
    // Returns the callback's answer, or -1 when none of that kind is registered. The tests read
    // the listener and the sink as soon as this returns, so the callback has to be finished by
    // then. The argument order differs from send_, which takes the type before the record.
    int Send(uint32_t kind, const void* record, uint32_t type = 0, void* answer = nullptr) {
        return send_(kind, type, record, answer);
    }

    // The node is given this object's address, so it has to outlive player_. TearDown empties
    // player_ before the fixture's members are destroyed.
    recording_listener listener_;
    fake_ezu_state* ezu_ = nullptr;
    fake_ezu_player_send_fn send_ = nullptr;
    CTvnPtr<IMediaPlayer> player_;
    // Being declared last it is destroyed first, so player_ must already be empty by then. ezu_
    // and send_ point into this module and are of no use without it.
    std::unique_ptr<os::module> probe_;
};

TEST_F(ezu_media_player, creation_checks_and_registers_events_before_frames) {
    IMediaPlayer* out = nullptr;
    EXPECT_EQ(GetContent(0)->CreateEzuMediaPlayer(&listener_, nullptr), CORVANE_E_INVALIDARG);
    EXPECT_EQ(GetContent(0)->CreateEzuMediaPlayer(nullptr, &out), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);

    // One case for each step of creation, in the order the steps are made. A failure at a later
    // step has to undo the earlier ones, which the player count shows.
    const std::pair<const char*, std::function<void()>> failures[] = {
        {"the player is not made", [&] { ezu_->program.create_object_result = 5; }},
        {"the event callback is refused", [&] { Answer(0, kRegister, EZUPlayerCallback_Event, 4); }},
        {"the frame callback is refused", [&] { Answer(0, kRegister, EZUPlayerCallback_Frame, 4); }},
    };
    for (const auto& [name, apply] : failures) {
        SCOPED_TRACE(name);
        // Clears the previous case's script, so that each case fails at its own step and not at an
        // earlier one.
        ezu_->program = {};
        apply();
        EXPECT_EQ(Create(), CORVANE_E_FAIL);
        EXPECT_EQ(player_.get(), nullptr);
        EXPECT_EQ(ezu_->live_players, 0) << "the node went, and its player with it";
    }

    ezu_->program = {};
    ezu_->calls = 0;
    ASSERT_EQ(Create(), CORVANE_OK);
    ASSERT_NE(player_.get(), nullptr);
    const std::vector<std::pair<int, uint32_t>> expected = {
        {kFakeEzuCreateObject, 0}, {kRegister, EZUPlayerCallback_Event}, {kRegister, EZUPlayerCallback_Frame}};
    EXPECT_EQ(Sequence(), expected);
    EXPECT_EQ(ezu_->live_players, 1);
    void* video = nullptr;
    ASSERT_EQ(player_->QueryInterface(IID_IVideoOutput, &video), CORVANE_OK);
    // The video output is the very same address as the media player. The cast from void* on the
    // next line is valid because of this equality.
    EXPECT_EQ(video, static_cast<void*>(player_.get()));
    static_cast<IMediaPlayer*>(video)->Release();
}

TEST(ezu_media_player_without_module, creation_fails) {
    // Without a loader the module cannot be found. The test goes through three states: no
    // framework clock, content initialised but no module, and content shut down again, each with
    // its own way to fail.
    SetTrustedModuleLoader(nullptr);
    recording_listener listener;
    IMediaPlayer* out = nullptr;
    // A premise of the next check and not its result: content left initialised by an earlier test
    // would show up here.
    ASSERT_EQ(CGlobalContext::Instance().GetClock(), nullptr);
    EXPECT_EQ(CEzuMediaPlayer_EZU::Create(&listener, &out), CORVANE_E_FAIL) << "no framework clock";
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(GetContent(0)->Init(), CORVANE_OK);
    EXPECT_EQ(GetContent(0)->CreateEzuMediaPlayer(&listener, &out), CORVANE_E_FAIL);
    EXPECT_EQ(out, nullptr);
    GetContent(0)->Uninit();
    EXPECT_EQ(GetContent(0)->CreateEzuMediaPlayer(&listener, &out), CORVANE_E_NOTINITIALIZED);
}

TEST_F(ezu_media_player, operations_reach_the_player_as_the_table_says) {
    ASSERT_EQ(Create(), CORVANE_OK);
    struct op_case {
        const char* name;
        std::function<int32_t(IMediaPlayer&)> call;
        uint32_t code;               // of the SetParam looked at
        std::vector<uint8_t> bytes;  // what it was handed
    };
    // The text goes out with its closing zero, so the eight characters of clip.mp4 make nine
    // bytes. The flag of 70004 becomes two words, {2, 1} or {0, 0}, and 7000A adds 1000 and 0
    // after its two arguments.
    const std::vector<op_case> cases = {
        {"70005", [](IMediaPlayer& p) { return p.SetParam70005("clip.mp4"); }, 0x70005,
         {'c', 'l', 'i', 'p', '.', 'm', 'p', '4', 0}},
        {"70004 true", [](IMediaPlayer& p) { return p.SetParam70004(true); }, 0x70004, Words({2, 1})},
        {"70004 false", [](IMediaPlayer& p) { return p.SetParam70004(false); }, 0x70004, Words({0, 0})},
        {"70001", [](IMediaPlayer& p) { return p.SetParam70001(true); }, 0x70001, Words({1})},
        {"70003", [](IMediaPlayer& p) { return p.SetParam70003(false); }, 0x70003, Words({0})},
        {"70008", [](IMediaPlayer& p) { return p.SetParam70008(7, 9); }, 0x70008, Words({7, 9})},
        {"70009", [](IMediaPlayer& p) { return p.SetParam70009(11, 13); }, 0x70009, Words({11, 13})},
        {"7000A", [](IMediaPlayer& p) { return p.SetParam7000A(3, 4); }, 0x7000A, Words({3, 4, 1000, 0})},
    };
    for (const op_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two cases share the code 0x70004, so without the reset the second could be satisfied by
        // the record of the first.
        ezu_->calls = 0;
        EXPECT_EQ(c.call(*player_.get()), CORVANE_OK);
        EXPECT_EQ(Sent(c.code), c.bytes);
    }
    ezu_->calls = 0;
    EXPECT_EQ(player_->SetParam70013(2.5), CORVANE_OK);
    double sent = 0;
    // Stops the test before the copy when the record is not eight bytes long, as memcpy would
    // otherwise read past its end.
    ASSERT_EQ(Sent(0x70013).size(), 8u);
    std::memcpy(&sent, Sent(0x70013).data(), 8);
    EXPECT_EQ(sent, 2.5);

    ezu_->calls = 0;
    EXPECT_EQ(player_->SetParam70005(nullptr), CORVANE_E_FAIL);
    EXPECT_EQ(player_->SetParam70005(""), CORVANE_E_FAIL);
    EXPECT_EQ(ezu_->calls, 0) << "no call for a null or empty text";

    // Both refusals are scripted together under two indexes. The same answer of 9 makes the first
    // operation fail and is ignored by the second.
    Answer(0, kSetParam, 0x70001, 9);
    Answer(1, kSetParam, 0x7000A, 9);
    EXPECT_EQ(player_->SetParam70001(true), CORVANE_E_FAIL);
    EXPECT_EQ(player_->SetParam7000A(1, 2), CORVANE_OK) << "whatever the player answers";
}

TEST_F(ezu_media_player, op3_maps_the_players_codes) {
    ASSERT_EQ(Create(), CORVANE_OK);
    // Player code on the left, reported error on the right: 3, 30 and 31 become 1, 2 and 3, and 7
    // becomes 4.
    const std::pair<uint16_t, uint32_t> codes[] = {{3, 1}, {30, 2}, {31, 3}, {7, 4}};
    for (const auto& [code, error] : codes) {
        SCOPED_TRACE(code);
        Answer(0, kOp3, kFakeEzuAnyCode, code);
        // 99 is none of the expected errors, so it shows whether the output was written at all.
        // The success case further down relies on the same value staying put.
        uint32_t got = 99;
        EXPECT_EQ(player_->RunPlayerOp3(5, &got, true), CORVANE_E_FAIL);
        EXPECT_EQ(got, error);
    }
    ezu_->program = {};
    ezu_->calls = 0;
    uint32_t got = 99;
    EXPECT_EQ(player_->RunPlayerOp3(5, &got, true), CORVANE_OK);
    EXPECT_EQ(got, 99u) << "nothing written on success";
    ASSERT_EQ(ezu_->calls, 1);
    EXPECT_EQ(ezu_->call[0].code, 5u);
    EXPECT_EQ(ezu_->call[0].size, 1u) << "the flag";
}

TEST_F(ezu_media_player, getters_write_what_the_player_answers) {
    ASSERT_EQ(Create(), CORVANE_OK);
    uint32_t reserved = 7;
    EXPECT_EQ(player_->GetReserved(&reserved), CORVANE_OK);
    EXPECT_EQ(reserved, 0u);
    const std::function<int32_t(bool*)> getters[] = {
        [&](bool* o) { return player_->GetParam7000F(o); }, [&](bool* o) { return player_->GetParam7000D(o); },
        [&](bool* o) { return player_->GetParam7000E(o); }, [&](bool* o) { return player_->GetParam70010(o); },
        [&](bool* o) { return player_->GetParam70001(o); }, [&](bool* o) { return player_->GetParam70004(o); },
    };
    // 0x100 has a low byte of zero, so a getter that looked at one byte of the answer in place of
    // the whole word would report false for it.
    for (const uint32_t value : {0u, 1u, 0x100u}) {
        ezu_->player_value = value;
        for (const auto& get : getters) {
            // Starts as the opposite of the expected result, so a getter that returns success
            // without writing fails the check.
            bool got = value == 0;
            EXPECT_EQ(get(&got), CORVANE_OK);
            EXPECT_EQ(got, value != 0) << value;
        }
    }
    ezu_->player_value = 0x01020304;
    uint8_t eight[8] = {};
    EXPECT_EQ(player_->GetParam7000C(eight), CORVANE_OK);
    // The player's word lands in bytes 4 to 7 of the eight, lowest byte first.
    EXPECT_EQ(os::load_le32(eight + 4), 0x01020304u);
    Answer(0, kGetParam, kFakeEzuAnyCode, 2);
    bool got = false;
    EXPECT_EQ(player_->GetParam70004(&got), CORVANE_E_FAIL);
    EXPECT_EQ(player_->GetParam7000B(eight), CORVANE_E_FAIL);
}

TEST_F(ezu_media_player, registrations_of_the_audio_notice_and_format_callbacks) {
    ASSERT_EQ(Create(), CORVANE_OK);
    ezu_->calls = 0;
    // The flag works in reverse for the callback: true leaves audio unregistered, so the player's
    // frame finds nobody and Send returns -1, while false registers it.
    EXPECT_EQ(player_->SetParam70002(true), CORVANE_OK);
    EXPECT_FALSE(Registered(EZUPlayerCallback_Audio));
    EZUPlayerAudioFrame audio{};
    audio.format = 2;
    audio.unitsPerSecond = 1000;
    EXPECT_EQ(Send(EZUPlayerCallback_Audio, &audio), -1) << "no audio callback";
    EXPECT_EQ(player_->SetParam70002(false), CORVANE_OK);
    EXPECT_TRUE(Registered(EZUPlayerCallback_Audio));

    struct mode_case {
        uint32_t type, mode;
        bool notice;
    };
    // Type to mode is 0 to 0, 1 to 1, 2 to 1, 3 to 2 and 4 to 0. Types 1 and 2 share mode 1 and
    // differ in the notice: type 1 alone also sends 0x70006 and registers the notice callback. The
    // format callback is registered for each of the five.
    for (const mode_case& c : {mode_case{0, 0, false}, mode_case{1, 1, true}, mode_case{2, 1, false},
                               mode_case{3, 2, false}, mode_case{4, 0, false}}) {
        SCOPED_TRACE(c.type);
        ezu_->calls = 0;
        EXPECT_EQ(player_->SetParam70007(c.type), CORVANE_OK);
        EXPECT_EQ(Sent(0x70007), Words({c.mode}));
        EXPECT_EQ(Sent(0x70006), c.notice ? Words({1}) : std::vector<uint8_t>{});
        EXPECT_EQ(Registered(EZUPlayerCallback_Notice), c.notice);
        EXPECT_TRUE(Registered(EZUPlayerCallback_Format));
    }
    Answer(0, kRegister, EZUPlayerCallback_Format, 4);
    EXPECT_EQ(player_->SetParam70007(2), CORVANE_E_FAIL);

    EZUPlayerNotice notice{{0, 0}, 17, 19};
    // The notice callback was registered by the case of type 1 and still answers, although the
    // later types did not ask for it. The two words after the leading pair reach the listener.
    EXPECT_EQ(Send(EZUPlayerCallback_Notice, &notice), 0);
    EXPECT_EQ(listener_.Take(), std::vector<std::string>{"notify 17,19"});
}

TEST_F(ezu_media_player, events_reach_their_listener_operations) {
    ASSERT_EQ(Create(), CORVANE_OK);
    struct event_case {
        uint32_t type;
        std::vector<uint32_t> words;
        std::vector<std::string> heard;
    };
    std::vector<uint32_t> size(14, 0);
    // The size event carries its width and height in words 12 and 13, behind other data, so the
    // record needs at least 14 words.
    size[12] = 640;
    size[13] = 360;
    const std::vector<event_case> cases = {
        {1, {42}, {"1 42"}},
        {2, size, {"size 640x360"}},
        {3, {5, 6}, {"3 5,6"}},
        {5, {8}, {"5 8"}},
        {6, {}, {"6"}},
        {7, {9}, {"7 9"}},
        {10, {}, {"10"}},
        {11, {}, {"11"}},
        {4, {1}, {}},
        {8, {1}, {}},
        {12, {1}, {}},
    };
    for (const event_case& c : cases) {
        SCOPED_TRACE(c.type);
        std::vector<uint32_t> data = c.words;
        // Padded with zeros to one length for every type, so a callback reading a longer record
        // than the case spells out stays inside the buffer. Types 4, 8 and 12 are accepted with 0
        // but reach no listener operation.
        data.resize(16, 0);
        EXPECT_EQ(Send(EZUPlayerCallback_Event, data.data(), c.type), 0);
        EXPECT_EQ(listener_.Take(), c.heard);
    }
}

// A picture of the given size in its planes, as the player would hand it.
struct player_picture {
    uint32_t width, height, bufferWidth, bufferHeight;
    int32_t strideY, strideC;
    std::vector<uint8_t> y, u, v, uv;

    player_picture(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh, uint32_t seed)
        : width(w), height(h), bufferWidth(bw), bufferHeight(bh), strideY(int32_t(bw + 32)),
          strideC(int32_t(bw / 2 + 16)) {
        // The planes have seeds that follow each other, so no two are filled alike and an exchange
        // of U and V is noticed. The interleaved UV plane uses the luma stride, since its rows
        // hold two bytes for each chroma pair.
        y = Pattern(size_t(strideY) * bh, seed);
        u = Pattern(size_t(strideC) * bh / 2, seed + 1);
        v = Pattern(size_t(strideC) * bh / 2, seed + 2);
        uv = Pattern(size_t(strideY) * bh / 2, seed + 3);
    }
    // The record points into this object's vectors, so the picture has to live until Send has
    // returned.
    EZUPlayerVideoFrame I420() {
        EZUPlayerVideoFrame frame{};
        frame.plane[0] = y.data();
        frame.plane[1] = u.data();
        frame.plane[2] = v.data();
        frame.stride[0] = strideY;
        frame.stride[1] = frame.stride[2] = strideC;
        Fill(&frame, EZUPlayerFrame_I420);
        return frame;
    }
    EZUPlayerVideoFrame Nv12() {
        EZUPlayerVideoFrame frame{};
        frame.plane[0] = y.data();
        frame.plane[1] = uv.data();
        // NV12 has one chroma plane with the stride of Y. The third plane pointer and stride stay
        // zero.
        frame.stride[0] = frame.stride[1] = strideY;
        Fill(&frame, EZUPlayerFrame_NV12);
        return frame;
    }
    void Fill(EZUPlayerVideoFrame* frame, uint32_t format) const {
        frame->width = width;
        frame->height = height;
        frame->bufferWidth = bufferWidth;
        frame->bufferHeight = bufferHeight;
        frame->format = format;
    }
};

// The delivered I420 frame's planes of the buffer size, against the picture's planes; for
// an NV12 picture its U and V are the even and odd bytes of the UV rows.
void ExpectSamePixels(IContainer* frame, const player_picture& p, bool fromNv12) {
    const TvnSize size = GetVideoFrameSize(frame);
    const uint8_t* data = GetVideoFrameData(frame);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(GetVideoFrameDataSize(frame), size.width * size.height * 3 / 2);
    // The frame's planes lie back to back without row padding. At 64x36 Y takes 2304 bytes, U
    // starts at 2304, V at 2880, and the whole is 3456 bytes.
    const uint8_t* u = data + size.width * size.height;
    const uint8_t* v = u + size.width * size.height / 4;
    // Differences are counted and checked once at the end, as a check per byte would flood the
    // output when a plane is wrong.
    int wrong = 0;
    // Runs over the picture's buffer and not over the frame, which may be larger when the picture
    // is turned. Bytes the frame has beyond the buffer are not compared.
    for (uint32_t r = 0; r < p.bufferHeight; ++r)
        for (uint32_t c = 0; c < p.bufferWidth; ++c)
            wrong += data[r * size.width + c] != p.y[r * p.strideY + c];
    for (uint32_t r = 0; r < p.bufferHeight / 2; ++r)
        for (uint32_t c = 0; c < p.bufferWidth / 2; ++c) {
            // In an NV12 row the chroma column c sits at bytes 2c and 2c + 1: column 3 has its U
            // at byte 6 and its V at byte 7.
            const uint8_t wantU = fromNv12 ? p.uv[r * p.strideY + 2 * c] : p.u[r * p.strideC + c];
            const uint8_t wantV = fromNv12 ? p.uv[r * p.strideY + 2 * c + 1] : p.v[r * p.strideC + c];
            wrong += u[r * (size.width / 2) + c] != wantU;
            wrong += v[r * (size.width / 2) + c] != wantV;
        }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ezu_media_player, i420_and_nv12_pictures_arrive_as_i420_frames) {
    ASSERT_EQ(Create(), CORVANE_OK);
    const CTvnPtr<keeping_sink> sink = Connect();
    for (const bool nv12 : {false, true}) {
        SCOPED_TRACE(nv12 ? "NV12" : "I420");
        // A 62x34 picture in a 64x36 buffer, so frame size and valid rectangle differ and cannot
        // be mistaken for each other. The two rounds use different seeds, so pixels left over from
        // the first would show in the second.
        player_picture picture(62, 34, 64, 36, nv12 ? 5 : 9);
        EZUPlayerVideoFrame record = nv12 ? picture.Nv12() : picture.I420();
        record.range = 2;
        EXPECT_EQ(Send(EZUPlayerCallback_Frame, &record), 0);
        const std::vector<CTvnPtr<IContainer>> frames = sink->Take();
        ASSERT_EQ(frames.size(), 1u);
        IContainer* frame = frames[0].get();
        EXPECT_EQ(GetVideoFrameFormat(frame), uint32_t(VideoPixelFormat_I420));
        EXPECT_EQ(GetVideoFrameFormatFlag(frame), 1u);
        EXPECT_EQ(Text(GetVideoFrameSize(frame)), Text(TvnSize{64, 36})) << "the buffer's size without rotation";
        EXPECT_EQ(Text(GetVideoFrameValidRect(frame)), Text(TvnRect{0, 0, 62, 34}));
        EXPECT_EQ(GetVideoFrameRotation(frame), 0u);
        ExpectSamePixels(frame, picture, nv12);
    }
}

TEST_F(ezu_media_player, refused_pictures_deliver_nothing) {
    ASSERT_EQ(Create(), CORVANE_OK);
    const CTvnPtr<keeping_sink> sink = Connect();
    player_picture picture(32, 16, 32, 16, 3);
    // Each case breaks one rule of an otherwise accepted record. The odd sizes change picture and
    // buffer together, 31 and 31, so the buffer is not smaller than the picture and the oddness
    // alone is at fault.
    const std::pair<const char*, std::function<void(EZUPlayerVideoFrame&)>> faults[] = {
        {"buffer lower than the picture", [](EZUPlayerVideoFrame& f) { f.bufferHeight = 14; }},
        {"buffer narrower than the picture", [](EZUPlayerVideoFrame& f) { f.bufferWidth = 30; }},
        {"odd buffer width", [](EZUPlayerVideoFrame& f) { f.width = 31, f.bufferWidth = 31; }},
        {"odd buffer height", [](EZUPlayerVideoFrame& f) { f.height = 15, f.bufferHeight = 15; }},
        {"unequal chroma strides", [](EZUPlayerVideoFrame& f) { f.stride[2] += 2; }},
        {"no V plane", [](EZUPlayerVideoFrame& f) { f.plane[2] = nullptr; }},
        {"unknown format", [](EZUPlayerVideoFrame& f) { f.format = 6; }},
    };
    for (const auto& [name, fault] : faults) {
        SCOPED_TRACE(name);
        // A fresh record for every case, so the faults do not add up.
        EZUPlayerVideoFrame record = picture.I420();
        fault(record);
        EXPECT_EQ(Send(EZUPlayerCallback_Frame, &record), 12);
        EXPECT_TRUE(sink->Take().empty());
    }
    EZUPlayerVideoFrame nv12 = picture.Nv12();
    nv12.stride[1] += 2;
    EXPECT_EQ(Send(EZUPlayerCallback_Frame, &nv12), 12) << "NV12 with unequal strides";
    EXPECT_TRUE(sink->Take().empty());
}

TEST_F(ezu_media_player, a_turned_picture_fills_whole_blocks_and_keeps_its_rectangle) {
    ASSERT_EQ(Create(), CORVANE_OK);
    const CTvnPtr<keeping_sink> sink = Connect();
    struct turn_case {
        uint32_t code, degrees;
    };
    for (const turn_case& c : {turn_case{2, 90}, turn_case{3, 180}, turn_case{4, 270}, turn_case{1, 0},
                               turn_case{5, 0}}) {
        SCOPED_TRACE(c.code);
        std::vector<uint32_t> event(14, 0);
        // The rotation code comes in word 6 of the size event, not in the frame record, so the
        // event has to be sent before the picture. Codes 2, 3 and 4 mean 90, 180 and 270 degrees.
        // Codes 1 and 5 follow them and must bring the rotation back to 0.
        event[6] = c.code;
        event[12] = 1918;
        event[13] = 1078;
        EXPECT_EQ(Send(EZUPlayerCallback_Event, event.data(), 2), 0);
        EXPECT_EQ(listener_.Take(), std::vector<std::string>{"size 1918x1078"});
        player_picture picture(1918, 1078, 1918, 1078, c.code);
        EZUPlayerVideoFrame record = picture.I420();
        EXPECT_EQ(Send(EZUPlayerCallback_Frame, &record), 0);
        const std::vector<CTvnPtr<IContainer>> frames = sink->Take();
        ASSERT_EQ(frames.size(), 1u);
        // A turned frame is rounded up to multiples of 16: 1918 becomes 120 x 16 = 1920, and 1078
        // becomes 68 x 16 = 1088, as 67 x 16 = 1072 is too small. Without a turn the buffer's size
        // is kept.
        const TvnSize expected = c.degrees != 0 ? TvnSize{1920, 1088} : TvnSize{1918, 1078};
        EXPECT_EQ(Text(GetVideoFrameSize(frames[0].get())), Text(expected));
        EXPECT_EQ(Text(GetVideoFrameValidRect(frames[0].get())), Text(TvnRect{0, 0, 1918, 1078}));
        EXPECT_EQ(GetVideoFrameRotation(frames[0].get()), c.degrees);
        ExpectSamePixels(frames[0].get(), picture, false);
    }
}

TEST_F(ezu_media_player, a_rectangle_of_width_one_is_delivered_as_two) {
    ASSERT_EQ(Create(), CORVANE_OK);
    const CTvnPtr<keeping_sink> sink = Connect();
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 8}, {5, 7}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        // The buffer stays at 16x8 for all three sizes, so it has room for a rectangle widened to
        // two.
        player_picture picture(w, h, 16, 8, 1);
        EZUPlayerVideoFrame record = picture.I420();
        EXPECT_EQ(Send(EZUPlayerCallback_Frame, &record), 0);
        const std::vector<CTvnPtr<IContainer>> frames = sink->Take();
        ASSERT_EQ(frames.size(), 1u);
        const TvnRect rect = GetVideoFrameValidRect(frames[0].get());
        // Each side is rounded down to an even number but not below two: 1x1 becomes 2x2, 1x8
        // becomes 2x8 and 5x7 becomes 4x6.
        EXPECT_EQ(rect.width, w > 1 ? int32_t(w & ~1u) : 2);
        EXPECT_EQ(rect.height, h > 1 ? int32_t(h & ~1u) : 2);
    }
}

TEST_F(ezu_media_player, audio_frames_carry_the_samples_and_the_players_time) {
    ASSERT_EQ(Create(), CORVANE_OK);
    const CTvnPtr<keeping_sink> sink = Connect();
    // False is the value that registers the audio callback. Without this call Send would return -1
    // for every case.
    ASSERT_EQ(player_->SetParam70002(false), CORVANE_OK);
    // 160 samples of two values with two bytes each, 640 bytes in all.
    const std::vector<uint8_t> samples = Pattern(160 * 2 * 2, 77);
    struct audio_case {
        const char* name;
        uint32_t configuredLayout;  // for SetAudioFormat: 1 makes format code 3
        uint32_t format;
        int32_t units;
        int result;
        uint32_t param3;
        uint64_t timestamp;
    };
    // The time is counted in units and delivered in thousandths of a second: 90000000 x 1000 /
    // 48000 = 1875000, and with 90000 units 1000000. The product is beyond 32 bits, so the
    // multiplication has to be done in 64. Zero or negative units are refused with 12, as is a
    // format other than the configured one.
    const audio_case cases[] = {
        {"format 2", 0, 2, 48000, 0, 0, 90000000ull * 1000 / 48000},
        {"format 3", 1, 3, 90000, 0, 1, 90000000ull * 1000 / 90000},
        {"format 3 while 2 is configured", 0, 3, 48000, 12, 0, 0},
        {"format 2 while 3 is configured", 1, 2, 48000, 12, 0, 0},
        {"no units per second", 0, 2, 0, 12, 0, 0},
        {"negative units per second", 0, 2, -48000, 12, 0, 0},
    };
    for (const audio_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, because the configured format stays with the player node from
        // one frame to the next. Layout 0 goes with format 2, layout 1 with format 3.
        ASSERT_EQ(player_->SetAudioFormat(48000, 2, 10, 16, c.configuredLayout), CORVANE_OK);
        EZUPlayerAudioFrame audio{};
        audio.samples = reinterpret_cast<const int16_t*>(samples.data());
        audio.valueA = 48000;
        audio.valueB = 2;
        audio.count = 160;
        audio.format = c.format;
        audio.time = 90000000;
        audio.unitsPerSecond = c.units;
        EXPECT_EQ(Send(EZUPlayerCallback_Audio, &audio), c.result);
        // Taken before the result is looked at, so a refused frame that was delivered anyway is
        // caught in its own case.
        const std::vector<CTvnPtr<IContainer>> frames = sink->Take();
        if (c.result != 0) {
            EXPECT_TRUE(frames.empty());
            continue;
        }
        ASSERT_EQ(frames.size(), 1u);
        IContainer* frame = frames[0].get();
        ASSERT_EQ(GetAudioFrameDataSize(frame), samples.size()) << "count x value B x 2";
        EXPECT_EQ(std::memcmp(GetAudioFrameData(frame), samples.data(), samples.size()), 0);
        EXPECT_EQ(GetAudioFrameParam1(frame), 2u) << "value B";
        EXPECT_EQ(GetAudioFrameParam2(frame), 48000u) << "value A";
        EXPECT_EQ(GetAudioFrameBitsPerSample(frame), 16u);
        EXPECT_EQ(GetAudioFrameParam3(frame), c.param3);
        uint32_t pair[2] = {0, 0};
        ASSERT_EQ(frame->GetPair(AFKEY_EXTRA_PAIR, pair), CORVANE_OK);
        // The 64-bit time is stored as two words, the low one first.
        EXPECT_EQ(pair[0] | uint64_t(pair[1]) << 32, c.timestamp);
    }
}

TEST_F(ezu_media_player, audio_format_and_format_queries) {
    ASSERT_EQ(Create(), CORVANE_OK);
    // This registers the format callback, which the queries below are sent to.
    ASSERT_EQ(player_->SetParam70007(2), CORVANE_OK);
    // Eight bits are refused, yet the call is not without effect: rate, channels and frame length
    // are taken over, and just the format code stays at 2 where layout 1 would have made it 3.
    EXPECT_EQ(player_->SetAudioFormat(44100, 2, 20, 8, 1), CORVANE_E_FAIL);
    EZUPlayerFormat query{};
    query.kind = 2;
    EZUPlayerFormat answer{};
    EXPECT_EQ(Send(EZUPlayerCallback_Format, &query, 0, &answer), 0);
    EXPECT_EQ(answer.kind, 2u);
    EXPECT_EQ(answer.format, 2u) << "the code is kept when the bits are refused";
    EXPECT_EQ(answer.channels, 2u);
    EXPECT_EQ(answer.rate, 44100u);
    // The samples of one frame are rate x milliseconds / 1000: 44100 x 20 / 1000 = 882, and for
    // the second format 16000 x 10 / 1000 = 160.
    EXPECT_EQ(answer.frameSamples, 882u);

    ASSERT_EQ(player_->SetAudioFormat(16000, 1, 10, 16, 1), CORVANE_OK);
    // Cleared so that values from the first answer cannot pass for the second.
    answer = {};
    EXPECT_EQ(Send(EZUPlayerCallback_Format, &query, 0, &answer), 0);
    EXPECT_EQ(answer.format, 3u);
    EXPECT_EQ(answer.frameSamples, 160u);

    struct offer_case {
        uint32_t kind, format;
        int result;
    };
    // For kind 1 the formats 1 and 3 are accepted, and both are answered with format 1 and the two
    // offered values copied back. The other formats, and kind 3, get 32.
    for (const offer_case& c : {offer_case{1, 1, 0}, offer_case{1, 3, 0}, offer_case{1, 2, 32}, offer_case{1, 16, 32},
                                offer_case{1, 17, 32}, offer_case{1, 18, 32}, offer_case{3, 1, 32}}) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.format));
        EZUPlayerFormat offer{};
        offer.kind = c.kind;
        offer.format = c.format;
        offer.value[0] = 30;
        offer.value[1] = 1001;
        EZUPlayerFormat got{};
        EXPECT_EQ(Send(EZUPlayerCallback_Format, &offer, 0, &got), c.result);
        if (c.result == 0) {
            EXPECT_EQ(got.kind, 1u);
            EXPECT_EQ(got.format, 1u) << "I420";
            EXPECT_EQ(got.value[0], 30u);
            EXPECT_EQ(got.value[1], 1001u);
        }
    }
}

}  // namespace
