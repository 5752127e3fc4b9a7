// HTTP playback, pictures and slideshows on the control connection, and the reverse channel.
//
// A sender shares a video by URL ("/play"), steers it ("/rate", "/scrub", "/stop",
// "/volume") and asks where it is (GET "/scrub", "/playback-info"); it sends pictures (PUT
// "/photo") and starts slideshows (PUT "/slideshows/1"). For the receiver's events it opens
// a second connection with POST "/reverse" (a "PTTH/1.0" upgrade): the control server sends
// the request prepared here ("POST /event" with the playback state, or the request for the
// next slideshow picture) on that channel, and the sender's responses come back through the
// dispatcher. Steering and pictures go to the media session; the media session of this
// receiver shows its notice picture for a URL it cannot play.
#include <pugixml.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/util/check.h"
#include "liveplay/liveplay.h"
#include "server/air_handlers.h"
#include "server/air_negotiation.h"
#include "server/pl_node.h"
#include "server/stream_item.h"

namespace {

// Media-session properties of URL playback.
constexpr int32_t kPropertySeek = 1;   // set: fraction of the duration; get: the duration in seconds
constexpr int32_t kPropertyPause = 2;  // set; get: the position as a fraction of the duration
constexpr int32_t kPropertyResume = 3;
constexpr int32_t kPropertyStop = 4;
constexpr int32_t kPropertyDuration = 1;
constexpr int32_t kPropertyPosition = 2;
constexpr int32_t kPropertyAfterInfo = 3;

constexpr int32_t kStateLoading = 2;
constexpr const char* kStates[] = {"playing", "paused", "loading", "stopped"};

// Picture actions, as the media session's picture flags: bit 0 keep in the cache, bit 1 show.
constexpr int32_t kCacheOnly = 1;
constexpr int32_t kDisplayCached = 2;
constexpr int32_t kCacheAndShow = 3;

constexpr std::string_view kPlistHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr std::string_view kPlistDoctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// The last 1 of the pending request's room stays free, as in the text stream it was made for.
constexpr size_t kReverseRoom = air_negotiation::kReverseRequestBytes - 1;

std::string_view text_of(const uint8_t* body, uint32_t length) {
    return body ? std::string_view(reinterpret_cast<const char*>(body), length) : std::string_view();
}

// The decimal number that follows `key` in `text`; 0 when the key is absent.
double number_after(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) return 0;
    const std::string rest(text.substr(at + key.size()));
    return std::strtod(rest.c_str(), nullptr);
}

std::string fixed6(double value) {
    const int n = std::snprintf(nullptr, 0, "%.6f", value);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.6f", value);
    return text;
}

// What the media session answers for `id`; 0 when it answers nothing.
double ask_media(liveplay_it* media, int32_t id) {
    double answer = 0;
    if (media->get_property(id, &answer) != 0) answer = 0;
    return answer;
}

// "HTTP/1.1 200 OK", no body, the date: the reply of the steering requests.
int32_t common_reply(air_exchange& x, int32_t result) {
    x.reply << "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    x.date_line();
    x.reply << kCrLf;
    return result;
}

// Copies `text` into the pending request, cut to its room.
uint32_t store_request(uint8_t* room, std::string_view text) {
    const size_t n = std::min(text.size(), kReverseRoom);
    std::memcpy(room, text.data(), n);
    return static_cast<uint32_t>(n);
}

struct node_deleter {
    void operator()(pl_node_value* node) const { pl_free(node); }
};
using node_ptr = std::unique_ptr<pl_node_value, node_deleter>;

// A new string (or, with `data`, data) member as text; false when absent or of another type.
bool member_text(pl_node dict, const char* key, std::string* out, bool data_too = false) {
    const pl_node node = pl_dict_find(dict, key);
    if (pl_node_type(node) == PL_TYPE_STRING) {
        char* text = nullptr;
        if (pl_get_string(node, &text) != 0) return false;
        out->assign(text);
        std::free(text);
        return true;
    }
    if (data_too && pl_node_type(node) == PL_TYPE_DATA) {
        uint8_t* data = nullptr;
        uint32_t length = 0;
        if (pl_get_data(node, &data, &length) != 0) return false;
        out->assign(reinterpret_cast<const char*>(data), length);
        std::free(data);
        return true;
    }
    return false;
}

}  // namespace

liveplay_it* air_media_session(const air_exchange& x) {
    return x.session ? x.session->sink : nullptr;
}

int32_t air_push_picture(liveplay_it* media, std::string_view name, int32_t flags, const uint8_t* data,
                         uint32_t length) {
    liveplay_item_info info;
    info.name = name.data();
    info.name_length = static_cast<int32_t>(name.size());
    info.flags = flags;
    liveplay_item item;
    item.media_type = kMediaPicture;
    item.sample_bits = 8;
    item.info = &info;
    item.data = data;
    item.length = static_cast<int32_t>(length);
    return media->push(&item);
}

// ---- the reverse channel

int32_t air_negotiation::build_event_request(int32_t state) {
    const char* text = state >= 0 && state <= 3 ? kStates[state] : kStates[kStateLoading];
    std::string body;
    body.append(kPlistHead).append("\n\r\n").append(kPlistDoctype).append("\n\r\n");
    body.append("<plist version=\"1.0\">\r\n<dict>\r\n");
    body.append("<key>category</key>\r\n<string>video</string>\r\n");
    body.append("<key>sessionID</key>\r\n<integer>").append(std::to_string(event_session_number_));
    body.append("</integer>\r\n<key>state</key>\r\n<string>").append(text).append("</string>\r\n");
    body.append("</dict>\r\n</plist>");
    const std::string request =
        "POST /event HTTP/1.1\r\nContent-Type: text/x-apple-plist+xml\r\nX-Apple-Session-ID: " +
        reverse_session_id_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    reverse_request_length_ = store_request(reverse_request_, request);
    return static_cast<int32_t>(reverse_request_length_);
}

int32_t air_negotiation::build_asset_request() {
    const std::string request =
        "GET /slideshows/1/assets/1 HTTP/1.1\r\nAccept: application/x-apple-binary-plist\r\nContent-Length: "
        "0\r\nX-Apple-Session-ID: " +
        reverse_session_id_ + "\r\n\r\n";
    reverse_request_length_ = store_request(reverse_request_, request);
    return static_cast<int32_t>(reverse_request_length_);
}

int32_t air_handle_reverse(air_exchange& x) {
    x.protocol.set_reverse_session_id(x.request.header("X-Apple-Session-ID"));
    x.reply << "HTTP/1.1 101 Switching Protocols\r\n";
    x.date_line();
    x.reply << "Upgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
    return air_rc::reverse_opened;
}

// A response of the sender on the reverse channel: a slideshow picture is kept and the next
// one asked for.
int32_t air_handle_reverse_response(air_exchange& x) {
    const std::string_view length = x.request.header("Content-Length");
    if (length.empty() || length == "0") return air_rc::not_answered;
    if (x.session) x.session->store_slideshow_asset(x.request.body, x.request.body_length);
    x.protocol.build_asset_request();
    return air_rc::response_taken;
}

// ---- URL playback

int32_t air_handle_play(air_exchange& x) {
    const air_request& r = x.request;
    if (r.body_length == 0 || !r.body || !x.session) return air_rc::failed;
    if (x.session->parse_play(r.body, r.body_length) != 0) return air_rc::failed;
    liveplay_it* media = air_media_session(x);
    if (!media || x.session->play_start_is_date != 0) return air_rc::failed;
    liveplay_item item;
    item.media_type = kMediaNotice;
    item.sample_bits = 8;
    item.info = nullptr;
    item.info_size = 0;
    item.data = reinterpret_cast<const uint8_t*>(x.session->play_location.data());
    item.length = static_cast<int32_t>(x.session->play_location.size());
    item.start_position = x.session->play_start_position;
    media->push(&item);
    x.protocol.build_event_request(kStateLoading);
    return common_reply(x, air_rc::playback_started);
}

int32_t air_handle_rate(air_exchange& x) {
    const double rate = number_after(x.request.target, "value=");
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    media->set_property(rate < 0.5 ? kPropertyPause : kPropertyResume, nullptr);
    x.session->playback_rate = rate;
    return common_reply(x, air_rc::answered);
}

int32_t air_handle_volume(air_exchange& x) {
    // A share of 1 is the media session's level 100; the level stays within the session's
    // range 0 … 255 whatever number the target carries.
    const double value = number_after(x.request.target, "value=") * 100;
    int32_t level = value > 0 ? static_cast<int32_t>(std::min(value, 255.0)) : 0;
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    media->control(liveplay_control::volume, &level);
    return common_reply(x, air_rc::answered);
}

int32_t air_handle_stop(air_exchange& x) {
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    media->set_property(kPropertyStop, nullptr);
    return common_reply(x, air_rc::playback_stopped);
}

int32_t air_handle_scrub(air_exchange& x) {
    const double position = number_after(x.request.target, "position=");
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    const double duration = ask_media(media, kPropertyDuration);
    if (duration != 0) {
        const double fraction = position / duration;
        media->set_property(kPropertySeek, &fraction);
    }
    return common_reply(x, air_rc::answered);
}

int32_t air_handle_post(air_exchange& x) {
    return common_reply(x, air_rc::answered);
}

int32_t air_reply_scrub(air_exchange& x) {
    x.reply << "HTTP/1.1 200 OK\r\nContent-Type: text/parameters\r\n";
    x.date_line();
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    const double duration = ask_media(media, kPropertyDuration);
    const double fraction = ask_media(media, kPropertyPosition);
    const std::string body = "duration: " + fixed6(duration) + "\r\nposition: " + fixed6(fraction * duration);
    x.reply << "Content-Length: " << static_cast<int64_t>(body.size()) << "\r\n\r\n" << body;
    return air_rc::answered;
}

int32_t air_reply_playback_info(air_exchange& x) {
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    const double duration = ask_media(media, kPropertyDuration);
    const double fraction = ask_media(media, kPropertyPosition);
    const bool ready = duration > 0.000001;
    std::string body;
    body.append(kPlistHead).append("\r\n").append(kPlistDoctype).append("\r\n");
    body.append("<plist version=\"1.0\">\r\n<dict>\r\n");
    body.append("<key>duration</key>\r\n<real>").append(fixed6(duration)).append("</real>\r\n");
    body.append("<key>playbackBufferEmpty</key>\r\n<true/>\r\n");
    body.append("<key>playbackBufferFull</key>\r\n<false/>\r\n");
    body.append("<key>playbackLikelyToKeepUp</key>\r\n<false/>\r\n");
    body.append("<key>position</key>\r\n<real>").append(fixed6(fraction * duration)).append("</real>\r\n");
    body.append("<key>rate</key>\r\n<real>").append(fixed6(x.session->playback_rate)).append("</real>\r\n");
    body.append("<key>readyToPlay</key>\r\n").append(ready ? "<true/>" : "<false/>").append("\r\n");
    body.append("</dict>\r\n</plist>\r\n");
    x.reply << "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\n";
    x.date_line();
    x.reply << "Content-Length: " << static_cast<int64_t>(body.size()) << "\r\n\r\n" << body;
    ask_media(media, kPropertyAfterInfo);
    x.protocol.build_event_request(kStateLoading);
    return air_rc::send_reverse;
}

// ---- pictures and slideshows

int32_t air_handle_photo(air_exchange& x) {
    const std::string_view action = x.request.header("X-Apple-AssetAction");
    int32_t flags = kCacheAndShow;
    if (action == "cacheOnly") {
        flags = kCacheOnly;
    } else if (action == "displayCached") {
        flags = kDisplayCached;
    } else if (!action.empty()) {
        return air_rc::unknown_action;
    }
    liveplay_it* media = air_media_session(x);
    if (!media) return air_rc::failed;
    // A cached picture is shown by its key alone.
    const bool data = flags != kDisplayCached;
    air_push_picture(media, x.request.header("X-Apple-AssetKey"), flags, data ? x.request.body : nullptr,
                     data ? x.request.body_length : 0);
    return common_reply(x, flags == kCacheOnly ? air_rc::answered : air_rc::picture_shown);
}

int32_t air_handle_slideshow(air_exchange& x) {
    constexpr std::string_view kEmptyList = "<plist version=\"1.0\"></plist>";
    x.reply << "HTTP/1.1 200 OK\r\nContent-Length: "
            << static_cast<int64_t>(kPlistHead.size() + kPlistDoctype.size() + kEmptyList.size()) << kCrLf;
    x.date_line();
    x.reply << kCrLf << kPlistHead << kPlistDoctype << kEmptyList;
    if (!x.session) return air_rc::answered;
    x.session->parse_slideshow_settings(x.request.body, x.request.body_length);
    if (x.session->slideshow_playing != 1) return air_rc::answered;
    x.protocol.build_asset_request();
    return air_rc::send_reverse;
}

int32_t air_handle_put(air_exchange& x) {
    x.reply << "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n";
    x.date_line();
    x.reply << kCrLf;
    return air_rc::answered;
}

// ---- the request bodies

int32_t air_session::parse_play(const uint8_t* body, uint32_t length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    const std::string_view text = text_of(body, length);
    double position = 0;
    uint32_t date = 0;
    if (text.find("bplist") != std::string_view::npos) {
        pl_node root = nullptr;
        if (pl_parse(body, length, &root) == 0) {
            const node_ptr owned(root);
            if (pl_node_type(root) == PL_TYPE_DICT) {
                std::string location, path, host;
                const bool has_location = member_text(root, "Content-Location", &location, true);
                const bool has_path = member_text(root, "path", &path);
                const bool has_host = member_text(root, "host", &host);
                if (has_location) {
                    play_location = location;
                } else if (has_host && has_path) {
                    play_location = "http://" + host + path;
                } else {
                    play_location.clear();
                }
                if (const pl_node start = pl_dict_find(root, "Start-Position")) {
                    pl_get_real(start, &position);
                    play_start_is_date = 0;
                }
                if (const pl_node estimated = pl_dict_find(root, "Start-Estimated-Date")) {
                    int32_t seconds = 0, other = 0;
                    if (pl_get_date(estimated, &seconds, &other) == 0) date = static_cast<uint32_t>(seconds);
                    play_start_is_date = 1;
                }
            }
        }
        play_start_position = position;
        play_start_date = date;
        play_start_date_high = 0;
        return 0;
    }

    constexpr std::string_view kLocation = "Content-Location";
    constexpr std::string_view kPosition = "Start-Position";
    constexpr std::string_view kDate = "Start-Estimated-Date";
    const size_t location = text.find(kLocation);
    if (location == std::string_view::npos) return -1;
    // The location starts after "Content-Location: " and runs to the start of what follows
    // it, or to the end of the body when that comes first.
    const auto location_up_to = [&](size_t end) {
        const size_t start = std::min(location + kLocation.size() + 2, text.size());
        play_location.assign(text.substr(start, end >= start ? end - start : std::string_view::npos));
    };
    if (const size_t at = text.find(kPosition); at != std::string_view::npos) {
        location_up_to(at);
        // The number starts after "Start-Position: " and runs to the end.
        if (const size_t start = at + kPosition.size() + 2; start < text.size()) {
            const std::string number(text.substr(start));
            position = std::strtod(number.c_str(), nullptr);
        }
        play_start_is_date = 0;
    } else if (const size_t at_date = text.find(kDate); at_date != std::string_view::npos) {
        location_up_to(at_date);
        play_start_is_date = 1;
    } else {
        return -1;
    }
    play_start_position = position;
    play_start_date = date;
    play_start_date_high = 0;
    return 0;
}

// <plist><dict> … <key>settings</key><dict><key>slideDuration</key><integer>5</integer>
// <key>theme</key><string>Classic</string></dict> … <key>state</key><string>playing</string>
int32_t air_session::parse_slideshow_settings(const uint8_t* body, uint32_t length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (!body || length == 0) return 0;
    pugi::xml_document document;
    if (!document.load_buffer(body, length)) return 0;
    const pugi::xml_node dict = document.first_child().first_child();
    for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
        const std::string_view name = key.text().get();
        const pugi::xml_node value = key.next_sibling();
        if (name == "settings") {
            for (pugi::xml_node setting = value.first_child(); setting; setting = setting.next_sibling()) {
                const std::string_view setting_name = setting.text().get();
                if (setting_name == "slideDuration") {
                    slide_duration =
                        static_cast<int32_t>(std::strtol(setting.next_sibling().text().get(), nullptr, 10));
                } else if (setting_name == "theme") {
                    slide_theme = setting.next_sibling().text().get();
                }
            }
        } else if (name == "state") {
            slideshow_playing = air_iequals(value.text().get(), "playing") ? 1 : 0;
        }
    }
    return 0;
}

int32_t air_session::store_slideshow_asset(const uint8_t* body, uint32_t length) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (text_of(body, length).find("bplist") == std::string_view::npos) return -1;
    pl_node root = nullptr;
    if (pl_parse(body, length, &root) != 0) return -1;
    const node_ptr owned(root);
    uint8_t* data = nullptr;
    uint32_t data_length = 0;
    if (pl_get_data(pl_dict_find(root, "data"), &data, &data_length) != 0) return -1;
    slideshow_asset.assign(data, data + data_length);
    std::free(data);
    int64_t id = 0;
    pl_get_integer(pl_dict_find(pl_dict_find(root, "info"), "id"), &id);
    slideshow_asset_id = static_cast<int32_t>(id);
    return 0;
}
