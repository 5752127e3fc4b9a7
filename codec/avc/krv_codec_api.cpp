/*
 * Both setters end in one krv_set_trace call, whose mask has every bit set.
 */
#include "codec/avc/krv_codec_api.h"

int krvSetTraceCallBack(int, krvITraceCallBack* sink) {
    ns_util::krv_set_trace(0xffffffffu, sink);
    return 0;
}

int krvSetTraceCallBackEx(int type, krvITraceCallBack* sink) {
    if (type == 1) krvSetTraceCallBack(0, sink);
    return 0;
}
