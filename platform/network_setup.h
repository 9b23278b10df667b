// The networking kit's one-time set-up for the process (libcurl's global state).
// Call before other threads use the network; thread-safe and idempotent.
#pragma once

namespace platform {

// Sets up the networking kit once per process and answers whether that worked; later
// calls give the same answer. The set-up is undone at process exit.
bool SetUpNetworking();

}  // namespace platform
