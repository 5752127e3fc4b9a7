// Facts about the running system that the program's version-dependent branches ask for.
#pragma once

namespace os {

// The Windows version code (major × 10 + minor) that the program's branches test. This
// platform answers as the newest version those branches know, 10.0, so that every
// legacy path stays off.
int version_code();

}  // namespace os
