/*
 * Records log messages in memory through an output registered with the logger for the lifetime of
 * a LogCapture. Logging threads append lines under the recorder's mutex, while the query methods
 * search a copy taken under the same mutex.
 */
#include "tests/support/log_capture.h"

#include "common/logging/log_source.h"
#include "common/logging/logger_impl.h"

namespace velmora_test {

class LogCapture::Recorder : public CLogOutput {
 public:
  Recorder() : CLogOutput(nullptr) {}

  void Output(const CLogSource* pSource, std::chrono::microseconds, int nLevel, const char* szFunction,
              const char* szFile, int nLine, const char* szMessage) override {
    CapturedLine line;
    line.source = pSource != nullptr ? std::string(pSource->GetName().data(), pSource->GetName().size()) : "";
    line.level = nLevel;
    line.function = szFunction != nullptr ? szFunction : "";
    line.file = szFile != nullptr ? szFile : "";
    line.line = nLine;
    line.message = szMessage != nullptr ? szMessage : "";
    // The line is built before locking, so the mutex covers only the append.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::move(line));
  }
  // Text that arrives without source or level is not recorded.
  void Output(const CBWString&) override {}

  std::vector<CapturedLine> Lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<CapturedLine> m_lines;
};

LogCapture::LogCapture() : m_spOutput(std::make_shared<Recorder>()) {
  // Stays null when a logger was already installed, so the destructor deletes only a logger
  // created here.
  if (!CLogger::IsInstalled()) m_pOwnLogger = new CLoggerImpl();
  CLogger::AddOutput(m_spOutput);
}

LogCapture::~LogCapture() {
  // The output is removed while the logger still exists; deleting first would leave no own logger
  // to remove it from.
  CLogger::RemoveOutput(m_spOutput);
  delete m_pOwnLogger;
}

std::vector<CapturedLine> LogCapture::Lines() const { return m_spOutput->Lines(); }

bool LogCapture::Contains(const std::string& message) const {
  for (const CapturedLine& l : Lines())
    if (l.message == message) return true;
  return false;
}

bool LogCapture::ContainsSubstring(const std::string& text) const {
  for (const CapturedLine& l : Lines())
    if (l.message.find(text) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() { m_spOutput->Clear(); }

}  // namespace velmora_test
