// The host's copies of what a module reports about its client and its server: typed,
// named attributes with their definitions, the client's resolution, the server's address
// and users. Plain values owned by whoever asked; filled by CExtension::GetClientData and
// CExtension::GetServerData, which expect freshly made records.
#pragma once

#include <unordered_map>
#include <vector>

#include "common/text/bw_string.h"
#include "core/extension/ext_pocket.h"

struct PocketAttrValue {
  PocketAttrValue() = default;
  explicit PocketAttrValue(const CBWString& strBoth) : m_strValue(strBoth), m_strDisplay(strBoth) {}
  PocketAttrValue(const CBWString& strValue, const CBWString& strDisplay)
      : m_strValue(strValue), m_strDisplay(strDisplay) {}

  CBWString m_strValue;
  CBWString m_strDisplay;
};

struct PocketAttrDef {
  CBWString m_strType;
  CBWString m_strName;
  CBWString m_strDisplayName;
  bool m_bHasMinValue = false;
  bool m_bHasMaxValue = false;
  bool m_bHasMinLength = false;
  bool m_bHasMaxLength = false;
  bool m_bHasValidValues = false;
  bool m_bHasValidation = false;
  bool m_bIsUserSettable = false;
  bool m_bIsMutex = false;
  CBWString m_strMinValue;
  CBWString m_strMaxValue;
  int m_nMinLength = -1;
  int m_nMaxLength = -1;
  std::vector<PocketAttrValue> m_vecValidValues;
};

using PocketAttrDefVec = std::vector<PocketAttrDef>;
// Values keyed by the m_strName of their definition.
using PocketAttrValueMap = std::unordered_map<CBWString, PocketAttrValue>;

struct PocketUser {
  CBWString m_strID;  // the user's session token
  CBWString m_strName;
  bool m_bIsConnected = false;
  PocketAttrValueMap m_mapValues;
};
using PocketUserVec = std::vector<PocketUser>;

struct PocketClientData {
  ExtClientPtr m_vxClient = nullptr;
  int m_nWidth = 0;
  int m_nHeight = 0;
  bool m_bIsFullscreen = false;
  int m_nRefreshRate = 0;
  PocketAttrDefVec m_vecAttrDefs;
  PocketAttrValueMap m_mapAttrValues;
};

struct PocketServerData {
  ExtServerPtr m_vxServer = nullptr;
  CBWString m_strAddress;
  int m_nServerValue = 0;
  PocketUserVec m_vecUsers;
  PocketAttrDefVec m_vecUserAttrDefs;
  PocketAttrDefVec m_vecServerAttrDefs;
  PocketAttrValueMap m_mapServerAttrValues;
};
