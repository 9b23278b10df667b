// CLogSource: a named origin of log lines with a fixed maximum output level.
//
// Sources are static objects; they register in a process-wide map by id and by name
// when constructed and leave it when destroyed.
#pragma once

#include <mutex>
#include <unordered_map>

#include "common/text/bw_string.h"

class CLogSource {
 public:
  struct SourceMap {
    int nNextId = 0;
    std::unordered_map<int, CLogSource*> mapById = std::unordered_map<int, CLogSource*>(11);
    std::unordered_map<CBWString, CLogSource*> mapByName = std::unordered_map<CBWString, CLogSource*>(11);
    std::mutex mutex;  // guards the maps: sources of shared libraries come and go at load time
  };

  CLogSource(const char* szName, int nMaxOutputLogLevel);
  ~CLogSource();
  CLogSource(const CLogSource&) = delete;
  CLogSource& operator=(const CLogSource&) = delete;

  int GetId() const { return m_nId; }
  const CBWString& GetName() const { return m_strName; }
  int GetMaxOutputLogLevel() const { return m_nMaxOutputLogLevel; }

  static SourceMap& GetSourceMap();
  static CLogSource* FindByName(const CBWString& strName);

 private:
  int m_nId;
  CBWString m_strName;
  int m_nMaxOutputLogLevel;
};

// Levels of the system's scale.
enum : int { LVL_FAIL = 0, LVL_ERROR = 1, LVL_WARN = 4, LVL_INFO = 7, LVL_DEBUG = 15 };

// Sources of the common foundation.
extern CLogSource BWCOMMON;  // "BW Common"
extern CLogSource VERIFY;    // "Verification"
extern CLogSource PINDLE;    // "Pindle XML System"
extern CLogSource VELMORA;   // "Velmora"
