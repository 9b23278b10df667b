/*
 * Each source enters one shared map when constructed and leaves it when destroyed, under the map's
 * mutex. Lookup by name takes the same lock but returns a bare pointer, good only while that
 * source lives.
 */
#include "common/logging/log_source.h"

CLogSource BWCOMMON("BW Common", 7);
CLogSource VERIFY("Verification", 7);
CLogSource PINDLE("Pindle XML System", 7);
CLogSource VELMORA("Velmora", 7);

CLogSource::SourceMap& CLogSource::GetSourceMap() {
  // Built on first use, so sources constructed as globals in other translation units find the map
  // ready.
  static SourceMap s_objSourceMap;
  return s_objSourceMap;
}

CLogSource::CLogSource(const char* szName, int nMaxOutputLogLevel)
    : m_strName(szName), m_nMaxOutputLogLevel(nMaxOutputLogLevel) {
  SourceMap& map = GetSourceMap();
  std::lock_guard<std::mutex> lock(map.mutex);
  m_nId = map.nNextId++;
  map.mapById[m_nId] = this;
  map.mapByName[m_strName] = this;  // a later source of the same name takes the name over
}

CLogSource::~CLogSource() {
  SourceMap& map = GetSourceMap();
  std::lock_guard<std::mutex> lock(map.mutex);
  map.mapById.erase(m_nId);
  auto it = map.mapByName.find(m_strName);
  // A later source may hold the name by now, and its entry must stay.
  if (it != map.mapByName.end() && it->second == this) map.mapByName.erase(it);
}

CLogSource* CLogSource::FindByName(const CBWString& strName) {
  SourceMap& map = GetSourceMap();
  std::lock_guard<std::mutex> lock(map.mutex);
  auto it = map.mapByName.find(strName);
  return it == map.mapByName.end() ? nullptr : it->second;
}
