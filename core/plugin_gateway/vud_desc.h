// CVUDDesc: the contents of one update descriptor: the product pointer and the content
// warehouse server and port that the update page uses, and a product name and playable
// name and type that are kept but not used. All values are empty until the document sets
// them.
//
// Filled by one reader on one thread; read-only afterwards.
#pragma once

#include <memory>

#include "common/text/bw_string.h"

class CVUDDesc;
using CVUDDescPtr = std::shared_ptr<CVUDDesc>;

class CVUDDesc {
 public:
  static CVUDDescPtr Create() { return std::make_shared<CVUDDesc>(); }

  const CBWString& GetProductName() const { return m_strProductName; }
  const CBWString& GetPlayableName() const { return m_strPlayableName; }
  const CBWString& GetPlayableType() const { return m_strPlayableType; }
  const CBWString& GetCWServer() const { return m_strCWServer; }
  const CBWString& GetCWPort() const { return m_strCWPort; }
  const CBWString& GetPointer() const { return m_strPointer; }

  void SetProductName(const CBWString& str) { m_strProductName = str; }
  void SetPlayable(const CBWString& strType, const CBWString& strName) {
    m_strPlayableType = strType;
    m_strPlayableName = strName;
  }
  void SetContentWarehouse(const CBWString& strServer, const CBWString& strPort) {
    m_strCWServer = strServer;
    m_strCWPort = strPort;
  }
  void SetPointer(const CBWString& str) { m_strPointer = str; }

 private:
  CBWString m_strProductName;
  CBWString m_strPlayableName;
  CBWString m_strPlayableType;
  CBWString m_strCWServer;
  CBWString m_strCWPort;
  CBWString m_strPointer;
};
