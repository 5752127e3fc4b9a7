// The choice of the sound-system device: systems older than 6.0 never ask the sound server;
// otherwise the answer is whether the server answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "audio/audio_device.h"
#include "support/service_fixture.h"

namespace core_audio_test {

// Kept at namespace scope because the probe is passed as a plain function, which can capture
// nothing.
int g_probes = 0;
int g_probe_timeout = 0;
bool probe(int timeout_ms) {
    ++g_probes;
    g_probe_timeout = timeout_ms;
    return true;
}

TEST(core_audio, older_systems_do_not_ask_the_sound_server) {
    struct version_case {
        int version;
        bool available;
        int probes;
    };
    // Versions 59 and 60 sit on either side of the limit: 59 is refused without a probe, 60 costs
    // exactly one.
    const version_case cases[] = {{51, false, 0}, {59, false, 0}, {60, true, 1}, {100, true, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        g_probes = 0;
        EXPECT_EQ(CoreAudioAvailable(c.version, &probe), c.available);
        EXPECT_EQ(g_probes, c.probes);
        // The timeout is left over from the last probe and is not reset between cases, so it says
        // something only when this case probed.
        if (c.probes) {
            EXPECT_EQ(g_probe_timeout, 500);
        }
    }
}

TEST(core_audio, available_when_the_sound_server_answers) {
    MIRAVON_REQUIRE_SERVICE("pulse");
    EXPECT_TRUE(CoreAudioAvailable());
}

TEST(core_audio, unavailable_when_no_server_listens_where_it_is_named) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/miravon/pulse/native", 1);
    EXPECT_FALSE(CoreAudioAvailable());
}

}  // namespace
