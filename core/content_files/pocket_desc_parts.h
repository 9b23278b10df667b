// The server and client parts of a pocket description and their operation records: what
// the pocket runs, in list order, to prepare the game server and the game client.
//
// Filled by one thread (the reader or the save operation), then only read; the game client
// alone writes the window values of a client part before the pocket starts. Parts own
// their records through shared pointers; the description shares its parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/text/bw_string.h"

// Base of the server operation records: a plain record whose tag tells the concrete type.
struct CPD_ServerOperation {
  enum : int32_t { TYPE_USER_JOIN = 0, TYPE_SET_SERVER_ATTR = 1, TYPE_SET_USER_ATTR = 2 };
  explicit CPD_ServerOperation(int32_t nType) : m_nType(nType) {}
  int32_t m_nType;
};
using CPD_ServerOperationPtr = std::shared_ptr<CPD_ServerOperation>;

// Base of the client operation records.
struct CPD_ClientOperation {
  enum : int32_t { TYPE_SET_CLIENT_ATTR = 0 };
  explicit CPD_ClientOperation(int32_t nType) : m_nType(nType) {}
  int32_t m_nType;
};
using CPD_ClientOperationPtr = std::shared_ptr<CPD_ClientOperation>;

// A user joins the game server (tag 0).
struct CPD_ServerOperUserJoin : CPD_ServerOperation {
  CPD_ServerOperUserJoin(const CBWString& rStrUserID, const CBWString& rStrName)
      : CPD_ServerOperation(TYPE_USER_JOIN), m_strUserID(rStrUserID), m_strName(rStrName) {}
  static CPD_ServerOperationPtr Create(const CBWString& rStrUserID, const CBWString& rStrName);
  CBWString m_strUserID;
  CBWString m_strName;
};

// The game server gets an attribute (tag 1).
struct CPD_ServerOperSetServerAttr : CPD_ServerOperation {
  CPD_ServerOperSetServerAttr(const CBWString& rStrName, const CBWString& rStrValue)
      : CPD_ServerOperation(TYPE_SET_SERVER_ATTR), m_strName(rStrName), m_strValue(rStrValue) {}
  static CPD_ServerOperationPtr Create(const CBWString& rStrName, const CBWString& rStrValue);
  CBWString m_strName;
  CBWString m_strValue;
};

// A user on the game server gets an attribute (tag 2).
struct CPD_ServerOperSetUserAttr : CPD_ServerOperation {
  CPD_ServerOperSetUserAttr(const CBWString& rStrUserID, const CBWString& rStrName, const CBWString& rStrValue)
      : CPD_ServerOperation(TYPE_SET_USER_ATTR), m_strUserID(rStrUserID), m_strName(rStrName), m_strValue(rStrValue) {}
  static CPD_ServerOperationPtr Create(const CBWString& rStrUserID, const CBWString& rStrName,
                                       const CBWString& rStrValue);
  CBWString m_strUserID;
  CBWString m_strName;
  CBWString m_strValue;
};

// The game client gets an attribute (tag 0).
struct CPD_ClientOperSetClientAttr : CPD_ClientOperation {
  CPD_ClientOperSetClientAttr(const CBWString& rStrName, const CBWString& rStrValue)
      : CPD_ClientOperation(TYPE_SET_CLIENT_ATTR), m_strName(rStrName), m_strValue(rStrValue) {}
  static CPD_ClientOperationPtr Create(const CBWString& rStrName, const CBWString& rStrValue);
  CBWString m_strName;
  CBWString m_strValue;
};

// The server part: the operations that prepare the game server.
class CPD_Server {
 public:
  using OperationVec = std::vector<CPD_ServerOperationPtr>;

  // Appends at the end; a null record is refused.
  bool AppendOperation(const CPD_ServerOperationPtr& spOperation);
  const OperationVec& GetOperations() const { return m_vecOperations; }

 private:
  OperationVec m_vecOperations;
};
using CPD_ServerPtr = std::shared_ptr<CPD_Server>;

class CPD_Client;
using CPD_ClientPtr = std::shared_ptr<CPD_Client>;

// The client part: the user, the window and the operations that prepare the game client.
class CPD_Client {
 public:
  using OperationVec = std::vector<CPD_ClientOperationPtr>;

  CPD_Client(const CBWString& rStrUserID, size_t nWidth, size_t nHeight, bool bFullscreen, size_t nRefreshRate,
             void* pvRenderParent);
  static CPD_ClientPtr Create(const CBWString& rStrUserID, size_t nWidth, size_t nHeight, bool bFullscreen,
                              size_t nRefreshRate, void* pvRenderParent);

  // Appends at the end; a null record is refused.
  bool AppendOperation(const CPD_ClientOperationPtr& spOperation);
  const OperationVec& GetOperations() const { return m_vecOperations; }

  const CBWString& GetUserID() const { return m_strUserID; }
  size_t GetWidth() const { return m_nWidth; }
  size_t GetHeight() const { return m_nHeight; }
  bool IsFullscreen() const { return m_bFullscreen; }
  // 0 means not given.
  size_t GetRefreshRate() const { return m_nRefreshRate; }
  // Opaque handle of the drawing surface; null in every description read from a document.
  void* GetRenderParent() const { return m_pvRenderParent; }

  // The game client replaces the window values with the page's own before the start.
  void SetWidth(size_t nWidth) { m_nWidth = nWidth; }
  void SetHeight(size_t nHeight) { m_nHeight = nHeight; }
  void SetFullscreen(bool bFullscreen) { m_bFullscreen = bFullscreen; }
  void SetRefreshRate(size_t nRefreshRate) { m_nRefreshRate = nRefreshRate; }
  void SetRenderParent(void* pvRenderParent) { m_pvRenderParent = pvRenderParent; }

 private:
  CBWString m_strUserID;
  size_t m_nWidth;
  size_t m_nHeight;
  bool m_bFullscreen;
  size_t m_nRefreshRate;
  void* m_pvRenderParent;  // not owned
  OperationVec m_vecOperations;
};
