// CTypeRegistry: a process-wide map from a message type's name to its one static type
// record, for the message families that are rebuilt from their name (librarian requests and
// responses, pocket-server commands). It does not own the records.
//
// Filled while the core library is set up and emptied while it is cleaned up, on that
// thread; in between it is only read, without a lock.
//
// TType provides GetTypeName() and a registered flag that the registry sets through
// SetRegistered (declare the registry a friend).
#pragma once

#include <cstddef>
#include <unordered_map>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/text/bw_string.h"

template <class TType>
class CTypeRegistry {
 public:
  // bLogRegistering: log each registration at DEBUG.
  explicit CTypeRegistry(bool bLogRegistering = false) : m_bLogRegistering(bLogRegistering) {}
  CTypeRegistry(const CTypeRegistry&) = delete;
  CTypeRegistry& operator=(const CTypeRegistry&) = delete;

  // Maps the record's name to it. Refuses null, a record already registered and a second
  // record of a name already in the map (each logged); the map is then unchanged.
  bool Register(TType* pType) {
    if (BW_IS_NULL_ARG(pType)) return false;
    if (m_bLogRegistering) BW_LOG_DEBUG(VELMORA, "Registering type '%s'", pType->GetTypeName().c_str());
    if (pType->IsRegistered()) {
      BW_LOG_ERROR(VELMORA, "Type was already registered: '%s'", pType->GetTypeName().c_str());
      return false;
    }
    if (m_mapTypes.count(pType->GetTypeName()) != 0) {
      BW_LOG_ERROR(VELMORA, "Another type was registered with same name: '%s'", pType->GetTypeName().c_str());
      return false;
    }
    m_mapTypes.emplace(pType->GetTypeName(), pType);
    pType->SetRegistered(true);
    return true;
  }

  // Clears every record's registered flag and empties the map; true.
  bool Clear() {
    for (auto& entry : m_mapTypes) {
      TType* pType = entry.second;
      if (BW_IS_NULL_ARG(pType)) continue;
      pType->SetRegistered(false);
    }
    m_mapTypes.clear();
    return true;
  }

  // The record registered under the name (exact bytes), or null.
  TType* Find(const CBWString& strName) const {
    auto it = m_mapTypes.find(strName);
    return it == m_mapTypes.end() ? nullptr : it->second;
  }

  std::size_t GetCount() const { return m_mapTypes.size(); }

 private:
  std::unordered_map<CBWString, TType*> m_mapTypes;
  bool m_bLogRegistering;
};
