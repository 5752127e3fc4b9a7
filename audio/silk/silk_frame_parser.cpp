/*
 * Fails every parsed frame, which ends the redundancy search at once.
 */
#include "audio/silk/silk_frame_parser.h"

#include "audio/silk/silk_rc.h"

silk_frame_scan silk_unavailable_frame_parser::parse_frame() {
    return silk_frame_scan{0, 0, kSilkUnavailable};
}
