// The leak checker's suppressions for system libraries that keep allocations for the life of
// the process (GLib and libsecret behind the keychain, Mesa behind off-screen GL). A sanitizer
// build takes one list per program, so every list lives in one place; a file that uses such
// a library calls LinkLeakSuppressions from a static initializer, which pulls the list into
// every program that links it.
#pragma once

namespace platform {

// Does nothing but tie the suppression list to the caller's program; true.
bool LinkLeakSuppressions();

}  // namespace platform
