// The codec's public entry points. The library's user installs its trace sink here before
// it creates codec objects; the sink receives every level of trace.
#pragma once

#include "codec/util/krv_trace.h"

// Installs `sink` for every trace level (the first argument is not used). Returns 0.
int krvSetTraceCallBack(int unused, krvITraceCallBack* sink);
// The same when type is 1; any other type changes nothing. Returns 0.
int krvSetTraceCallBackEx(int type, krvITraceCallBack* sink);
