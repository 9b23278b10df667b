#include "core/extension/module_call_record.h"

#include <map>
#include <mutex>

namespace {

struct Record {
  std::mutex mutex;
  unsigned long long uNextEntry = 0;                                     // guarded by mutex
  std::map<unsigned long long, CModuleCallScope::PendingCall> mapCalls;  // guarded by mutex; oldest first
};

Record& TheRecord() {
  // Never destroyed: a module thread may still end a call while the process exits.
  static Record* s_pRecord = new Record();
  return *s_pRecord;
}

}  // namespace

CModuleCallScope::CModuleCallScope(const char* szCall) {
  Record& rRecord = TheRecord();
  std::lock_guard<std::mutex> lock(rRecord.mutex);
  m_uEntry = rRecord.uNextEntry++;
  rRecord.mapCalls.emplace(m_uEntry, PendingCall{szCall, Clock::now()});
}

CModuleCallScope::~CModuleCallScope() {
  Record& rRecord = TheRecord();
  std::lock_guard<std::mutex> lock(rRecord.mutex);
  rRecord.mapCalls.erase(m_uEntry);
}

std::optional<CModuleCallScope::PendingCall> CModuleCallScope::OldestPending() {
  Record& rRecord = TheRecord();
  std::lock_guard<std::mutex> lock(rRecord.mutex);
  if (rRecord.mapCalls.empty()) return std::nullopt;
  return rRecord.mapCalls.begin()->second;
}
