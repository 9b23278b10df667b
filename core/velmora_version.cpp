/*
 * Gives callers the text of VELMORA_VERSION_STRING through one function.
 */
#include "core/velmora_version.h"

const char* VelmoraVersionString() { return VELMORA_VERSION_STRING; }
