// The player's version, answered by every scripting object of the plug-in.
#pragma once

#include <string>

// "2.7.49938.245"
extern const char* const g_szPlayerVersion;

// True when the player's version is at least strRequired (dotted-version order).
bool IsPlayerVersionSupported(const std::string& strRequired);
