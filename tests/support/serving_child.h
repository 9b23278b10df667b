// A program started as a service on a loopback port and waited for until it accepts
// connections there: the tests' librarian services and memcached, and the benchmarks'
// services. Stateless; any thread. Tests and benchmarks only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/child_program.h"
#include "tests/support/child_limits.h"

namespace velmora_test {

// True when a program accepts connections on the loopback port (127.0.0.1). A plain
// connection tells, where binding a probe socket would hold the port for a moment after it
// closes and could take it from a program that is starting.
bool LoopbackPortListens(int nPort);

// Whether a child came to accept connections on its port.
enum class Listening { kListening, kEnded, kTimedOut };

// Waits until a program accepts connections on the loopback port, or the child ends, or the
// bound passes; looks every 10 ms.
Listening WaitUntilListening(platform::CChildProgram& rChild, int nPort, std::chrono::milliseconds tdBound);

// Waits until nothing accepts connections on the loopback port (a program that held it is
// ending), starts the program (StartChild) and waits until it accepts connections there. A
// child that ends first (it could not take the port) is started again. The child, or null
// with the reason in strError once the bound has passed.
std::unique_ptr<platform::CChildProgram> StartServing(const std::string& strProgram,
                                                      const std::vector<std::string>& vecArgs,
                                                      const platform::CChildProgram::Streams& rStreams,
                                                      const ChildLimits& rLimits, int nPort,
                                                      std::chrono::milliseconds tdBound, std::string& strError);

// The most resident memory a child has had so far (VmHWM of /proc/<pid>/status), in bytes;
// 0 when it cannot be read.
size_t PeakResidentBytes(int nPid);

}  // namespace velmora_test
