// Starting a thread where the system may refuse one: a process or user at its thread
// limit makes std::thread throw, and a throw on a road that outside input takes (a
// request, a page) would end the whole process. Here the refusal is a result instead.
//
// Free function without state; any thread.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace platform {

// Starts fnBody on a new thread held by rThread (which must hold none). False, with the
// system's reason in strError and rThread left empty, when no thread could be made.
bool StartThread(std::thread& rThread, std::function<void()> fnBody, std::string& strError);

}  // namespace platform
