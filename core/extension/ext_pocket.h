// CExtPocket: the pocket as the extension host sees it. A module's client and server handles
// lead back to the pocket that owns them, and the host callbacks hand the module's requests
// (stop, save, auto-save, suspend, exit and failure codes) to it through this interface.
// The pocket implements it and must outlive every handle it gave to a module.
//
// ExtHandle is the host record behind a module client or server handle; ExtDateTime the
// time at which a suspended pocket is to resume.
#pragma once

#include <cstdint>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation_queue.h"
#include "core/model/playable_type.h"

class CPocketLaunchData;
class CVelmoraOperation;
struct ExtHandle;
struct PocketServerData;

struct ExtDateTime {
  int32_t m_nYear = 0;
  int32_t m_nMonth = 0;
  int32_t m_nDay = 0;
  int32_t m_nHour = 0;
  int32_t m_nMinute = 0;
  int32_t m_nSecond = 0;
};

class CExtPocket {
 public:
  virtual ~CExtPocket() = default;

  // The queue that runs the pocket's operations (thread-safe).
  virtual CVelmoraOperationQueuePtr GetOperationQueue() = 0;
  // A new operation that stops the pocket's client and server, holding its own reference to
  // the pocket; the caller owns the creator's reference.
  virtual CVelmoraOperation* CreateQuitOperation() = 0;
  // Starts a save of the server's game; the operation that performs it (the caller's
  // reference, given back with Release) or null when none was started.
  virtual CVelmoraOperation* SaveServer(PlayableType eSaveType, const CBWString& strSaveName,
                                        const CBWString& strSaveDesc, int nSaveID, int nAutoSaveLimit) = 0;
  // Suspends the server, to resume at the given time (null: no resume time).
  virtual bool SuspendServer(const ExtDateTime* pResumeTime) = 0;
  virtual bool SetClientExitCode(int nCode) = 0;
  virtual bool SetClientFailErrorCode(int nCode) = 0;
  virtual bool SetServerExitCode(int nCode) = 0;
  virtual bool SetServerFailErrorCode(int nCode) = 0;

  // What the host reads when it starts the module's server and client and collects saves.
  // The defaults describe a pocket with nothing to run.
  virtual const CPocketLaunchData* GetServerLaunchData() const { return nullptr; }
  virtual const CPocketLaunchData* GetClientLaunchData() const { return nullptr; }
  virtual const CBWString& GetServerAddress() const { return CBWString::STR_EMPTY; }
  virtual const CBWString& GetListenAddress() const { return CBWString::STR_EMPTY; }
  // A copy: the pocket server sets the ID while a module's thread may read it for a save.
  virtual CBWString GetPocketID() const { return CBWString(); }
  virtual PlayableType GetPlayableType() const { return PLAYABLE_TYPE_STANDARD; }
  // The pocket's own module server (null when it runs none), its run status (asked of the
  // module each time) and its data.
  virtual ExtHandle* GetServer() const { return nullptr; }
  virtual int32_t GetServerStatus() const { return 4; }
  virtual bool GetServerData(PocketServerData& rServerData) const { return false; }
};

// The host record a module client or server handle points at: the owning pocket, then a
// word that is set to 0 when the record is made and never used afterwards.
struct ExtHandle {
  CExtPocket* m_pPocket = nullptr;
  void* m_pvReserved = nullptr;
};
using ExtClientPtr = ExtHandle*;
using ExtServerPtr = ExtHandle*;
