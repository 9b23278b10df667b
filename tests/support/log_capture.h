// Captures log lines for assertions: installs a CLoggerImpl (unless one is installed)
// and an output that records every message with its source and level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging/log_output.h"

class CLoggerImpl;

namespace velmora_test {

struct CapturedLine {
  std::string source;
  int level = 0;
  std::string function;
  std::string file;
  int line = 0;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> Lines() const;
  // True when some captured message equals the text exactly.
  bool Contains(const std::string& message) const;
  // True when some captured message contains the text.
  bool ContainsSubstring(const std::string& text) const;
  void Clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> m_spOutput;
  CLoggerImpl* m_pOwnLogger = nullptr;
};

}  // namespace velmora_test
