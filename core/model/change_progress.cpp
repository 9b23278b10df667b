/*
 * Writes a plan's byte counts to JSON, reads them back, and takes bytes off the downloaded count
 * while other threads may be adding to it. Reading and writing stop at the first key that fails.
 */
#include "core/model/change_progress.h"

#include "common/json/json_helpers.h"
#include "common/logging/verify.h"

namespace {

bool ReadCount(const json::Object& rJSONObject, const char* szKey, std::atomic<uint64_t>& ruCount,
               CBWString* pStrError) {
  // Read into a plain integer first, so a missing or malformed value leaves the counter as it was.
  uint64_t uCount = 0;
  if (!JSON_GetPropValue(rJSONObject, szKey, uCount, pStrError)) return false;
  ruCount = uCount;
  return true;
}

}  // namespace

bool CChangeProgress::ToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BYTES_DOWNLOADED, m_uBytesDownloaded.load()))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BYTES_INSTALLED, m_uBytesInstalled.load()))) return false;
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_BYTES_UNINSTALLED, m_uBytesUninstalled.load()))) return false;
  return true;
}

bool CChangeProgress::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  if (BW_CALL_FAILED(ReadCount(rJSONObject, SZ_BYTES_DOWNLOADED, m_uBytesDownloaded, pStrError))) return false;
  if (BW_CALL_FAILED(ReadCount(rJSONObject, SZ_BYTES_INSTALLED, m_uBytesInstalled, pStrError))) return false;
  if (BW_CALL_FAILED(ReadCount(rJSONObject, SZ_BYTES_UNINSTALLED, m_uBytesUninstalled, pStrError))) return false;
  return true;
}

void CChangeProgress::WithdrawDownloaded(uint64_t uBytes) {
  uint64_t uCount = m_uBytesDownloaded.load();
  // A failed exchange loads the current count into uCount, so the result is worked out afresh and
  // bytes added meanwhile are not lost. Withdrawing 50 from 80 leaves 30, and from 20 leaves 0.
  while (!m_uBytesDownloaded.compare_exchange_weak(uCount, uCount > uBytes ? uCount - uBytes : 0)) {
  }
}
