// Version-4 UUID text, for names that must not collide (a new save playable's name).
// Thread-safe.
#pragma once

#include "common/text/bw_string.h"

// Upper-case hexadecimal in the 8-4-4-4-12 grouping, e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427":
// random bits from the operating system, version 4, variant bits 10. Empty (with a report)
// when the system's random source fails.
CBWString GenerateUUID4();
