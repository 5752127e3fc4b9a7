// The system's sound service, as far as the audio engine needs to know it before it picks
// an output device.
#pragma once

namespace os {

// True when the sound server (PulseAudio, or a server speaking its protocol such as
// PipeWire's) accepts a client within `timeout_ms`. Asks the server that PULSE_SERVER names,
// else the user's default one; never starts a server. Safe on any thread.
bool sound_server_answers(int timeout_ms = 500);

}  // namespace os
