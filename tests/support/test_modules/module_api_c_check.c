/* Compiles the module interface header as C, as module writers use it: its layout checks
 * then hold for C compilers too. */
#include "core/extension/velmora_module_api.h"

size_t TestModule_HostTableSize(void) { return sizeof(VL2VelmoraFuncs); }
