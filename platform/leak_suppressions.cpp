#include "platform/leak_suppressions.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_LEAK_CHECKER 1
#endif
#endif

#if defined(VELMORA_LEAK_CHECKER)
// GLib and GDBus keep type and bus bookkeeping for the whole process without freeing it;
// Mesa keeps its screen and state tracker. The leak checker would report those on every exit
// of a program that used the keychain or GL.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\n"
         "leak:libOSMesa.so\nleak:libLLVM\n";
}
#endif

namespace platform {

bool LinkLeakSuppressions() { return true; }

}  // namespace platform
