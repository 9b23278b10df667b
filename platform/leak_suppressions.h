// The leak checker's suppressions for system libraries that keep allocations for the life
// of the process (GLib and its D-Bus bookkeeping, Mesa's screen and state tracker). There
// can be only one definition per program, so every user of such a library calls
// KeepLeakSuppressions once, which links the one definition in.
#pragma once

namespace platform {

void KeepLeakSuppressions();

}  // namespace platform
