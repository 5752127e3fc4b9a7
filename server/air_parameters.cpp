// Session parameters of an audio stream: GET_PARAMETER answers the volume, SET_PARAMETER
// takes the volume, the progress, the cover art and the DMAP track metadata whose title,
// artist and album become the protocol object's now-playing texts.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "liveplay/liveplay.h"
#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "server/dmap.h"

namespace {

constexpr int32_t kPictureShow = 2;  // a picture flag
constexpr std::string_view kArtworkName = "audiophoto";

// What the sender is told of the volume, whatever was set.
constexpr double kReportedVolume = -9.375;

std::string_view body_text(const air_request& request) {
    if (!request.body) return {};
    return {reinterpret_cast<const char*>(request.body), request.body_length};
}

// The number after "volume:" up to the end of its line; 0 without one.
double volume_value(std::string_view body) {
    const size_t at = body.find("volume:");
    if (at == std::string_view::npos) return 0;
    std::string_view rest = body.substr(at + 7);
    rest = rest.substr(0, rest.find_first_of("\r\n"));
    const std::string value(rest);
    return std::strtod(value.c_str(), nullptr);
}

// The texts the now-playing code keeps, by DMAP field name.
int now_playing_update(void* record, const char*, const char* name, const char* bytes, size_t length) {
    if (length == 0 || !bytes || !name) return 0;
    auto& texts = *static_cast<air_negotiation::texts*>(record);
    std::string* target = nullptr;
    if (air_iequals(name, "daap.songalbum")) {
        target = &texts.album;
    } else if (air_iequals(name, "daap.songartist")) {
        target = &texts.artist;
    } else if (air_iequals(name, "dmap.itemname")) {
        target = &texts.title;
    }
    if (target) target->assign(bytes, length);
    return 0;
}

int32_t set_volume(air_exchange& x, std::string_view body) {
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    int32_t level = air_volume_level(volume_value(body));
    // Every level goes to the session, mute (0) among them.
    media->control(liveplay_control::volume, &level);
    return air_rc::answered;
}

int32_t show_artwork(air_exchange& x) {
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    air_push_picture(media, kArtworkName, kPictureShow, x.request.body, x.request.body_length);
    return air_rc::artwork;
}

int32_t take_metadata(air_exchange& x) {
    dmap_callbacks callbacks;
    callbacks.on_text = now_playing_update;
    callbacks.user_context = &x.protocol.now_playing();
    // What was decoded before a malformed field is kept.
    dmap_decode(&callbacks, x.request.body, x.request.body_length);
    return air_rc::now_playing;
}

}  // namespace

int32_t air_volume_level(double volume) {
    const double level = std::trunc((volume / 31 + 1) * 255);
    if (!(level > 0)) return 0;  // negative, and not a number
    return level >= 255 ? 255 : static_cast<int32_t>(level);
}

int32_t air_handle_get_parameter(air_exchange& x) {
    char line[64];
    const int n = std::snprintf(line, sizeof line, "volume: %.6f", kReportedVolume);
    x.reply << "Content-Length: " << static_cast<int32_t>(n + 2) << kCrLf << kCrLf << line << kCrLf;
    return air_rc::answered;
}

int32_t air_handle_set_parameter(air_exchange& x) {
    x.reply << "Content-Length: 0\r\n";
    const std::string_view type = x.request.header("Content-Type");
    int32_t result = air_rc::answered;
    if (air_iequals(type, "text/parameters")) {
        // A progress report is taken and not used.
        if (const std::string_view body = body_text(x.request); body.find("volume") != std::string_view::npos)
            result = set_volume(x, body);
    } else if (air_iequals(type, "image/jpeg")) {
        result = show_artwork(x);
    } else if (air_iequals(type, "application/x-dmap-tagged")) {
        result = take_metadata(x);
    }
    x.reply << kCrLf;
    return result;
}
