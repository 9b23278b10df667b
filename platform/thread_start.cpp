/*
 * Turns the std::system_error of a failed thread creation into false and a message.
 */
#include "platform/thread_start.h"

#include <system_error>
#include <utility>

namespace platform {

bool StartThread(std::thread& rThread, std::function<void()> fnBody, std::string& strError) {
  try {
    // Assigning over a thread that is still joinable would call std::terminate.
    rThread = std::thread(std::move(fnBody));
  } catch (const std::system_error& e) {
    strError = e.code().message();
    return false;
  }
  return true;
}

}  // namespace platform
