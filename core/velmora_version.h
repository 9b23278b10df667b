// The version of the core library, as the programs log it at start-up.
#pragma once

const char* VelmoraVersionString();
