// CPocket: one running game: one playable of an installed product bound to one loaded game
// module, with at most one module server and one module client. It holds what the module
// needs to start them, owns their handles, forwards every module operation to the extension
// host and takes the module's requests (stop, save, suspend, exit and failure codes).
//
// Built only from installed content: the product file is the system product file of the
// named product, and the module must lie inside one of the playable's layer folders under a
// content root (links resolved), so a page cannot make the client load code from elsewhere.
//
// Threads: used without a lock of its own from the creator's thread, the operation queue's
// worker and module threads (see CExtPocket); the handles and codes are atomics. The last
// release stops the module's client and server without waiting and destroys those still
// there. An operation the module holds (a save it asked for) holds the pocket, so an owner
// that gave the client something that must not outlive it destroys the client itself.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/text/bw_string.h"
#include "common/util/ref_object.h"
#include "common/util/velmora_operation_queue.h"
#include "core/content_files/pocket_desc.h"
#include "core/extension/ext_pocket.h"
#include "core/extension/extension.h"
#include "core/extension/pocket_data.h"
#include "core/model/playable.h"
#include "core/model/playable_desc.h"
#include "core/pocket/pocket_launch_data.h"

class CLibrarianBase;
class CPocket;
class CPocketSaveSuspender;
using CPocketPtr = boost::intrusive_ptr<CPocket>;
using CLibrarianBasePtr = std::shared_ptr<CLibrarianBase>;
using FPtr_OnFrameRenderedCallback = FPtr_VX2Clbk_OnFrameRenderedV7;

void intrusive_ptr_add_ref(CPocket* pPocket);
void intrusive_ptr_release(CPocket* pPocket);

// The owner's hook for the module's save and suspend requests (the pocket server's).
class CPocketSaveSuspender {
 public:
  virtual ~CPocketSaveSuspender() = default;
  virtual CVelmoraOperation* SavePocketServer(CPocket* pPocket, PlayableType eType, const CBWString& rStrName,
                                              const CBWString& rStrDesc, int nSaveID, int nMaxAutoSaves) = 0;
  virtual bool SuspendPocketServer(CPocket* pPocket, ExtDateTime* pAutoResumeTime) = 0;
};
using CPocketSaveSuspenderPtr = std::shared_ptr<CPocketSaveSuspender>;

class CPocket : public CRefObject, public CExtPocket {
 public:
  // The game client's factory: the description's product must be installed. Empty on failure.
  static CPocketPtr Create(const CVelmoraOperationQueuePtr& spQueue, const CPocketDescPtr& spDesc);
  // The pocket server's factory: an installed playable, listened for at "ip:port".
  static CPocketPtr Create(const CVelmoraOperationQueuePtr& spQueue, const CPlayablePtr& spPlayable,
                           const CBWString& rStrLocale, const CBWString& rIpAddress, unsigned int nPort,
                           const CLibrarianBasePtr& spLibrarian);
  // "LOCAL:" and a random non-negative decimal number, for a server and client in one process.
  static CBWString GenerateLocalServerAddress();

  // How long a stop wait gives a module that never reports its stop done (10 s).
  static void SetStopWaitLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds GetStopWaitLimit();

  ~CPocket() override;

  bool StartServer();
  bool StartClient(const CBWString& rStrUserID, const ExtClientResolution& rResolution, void* pvRenderParent);
  bool StartHeadlessClient(const CBWString& rStrClientController, const CBWString& rStrUserID);
  bool StopClient();
  bool StopServer();
  // Destroys the module client now, whoever else still holds the pocket; the caller has seen
  // to its stop, and no other thread of the host calls it. Later client calls fail. True
  // also when there is no client (any more).
  bool DestroyClient();
  // Asks client and server to stop, then, when asked to, waits for both. Always true.
  bool StopAll(bool bWait);
  // Poll every 100 ms. The start waits end when the module leaves "starting"; the stop waits
  // give up after the stop wait limit (logged) and answer false.
  bool WaitOnStartServer();
  bool WaitOnStartClient();
  bool WaitOnStopServer();
  bool WaitOnStopClient();

  ExtRunStatus GetClientStatus() const;
  ExtRunStatus GetServerStatus() const override;
  ExtOperationStatus GetOperationStatus(void* pvOperation);
  bool FinishVXOperation(void* pvOperation);
  // Waits until the operation is no longer pending, ends it; true when it finished.
  bool WaitOnVXOperation(void* pvOperation);

  bool GetClientData(PocketClientData& rClientData) const;
  bool GetClientAttrValue(const CBWString& rStrAttrName, CBWString& rStrValue, CBWString& rStrDisplay) const;
  void* SetClientResolution(const ExtClientResolution& rResolution);
  void* SetClientAttrValue(const CBWString& rStrAttrName, const CBWString& rStrValue);
  bool HandleInputEvent(ExtInputType eType, void* pvEvent);
  bool SetFrameRenderedCallback(FPtr_OnFrameRenderedCallback pfCallback, void* pvUser);
  bool DoClientsSupportOnFrameRendered() const;

  bool GetServerData(PocketServerData& rServerData) const override;
  bool GetServerAttrValue(const CBWString& rStrAttrName, CBWString& rStrValue, CBWString& rStrDisplay) const;
  bool GetUserAttrValue(const CBWString& rStrUserID, const CBWString& rStrAttrName, CBWString& rStrValue,
                        CBWString& rStrDisplay) const;
  void* Join(const CBWString& rStrUserName, const CBWString& rStrUserID);
  void* Leave(const CBWString& rStrUserID);
  void* SetServerAttrValue(const CBWString& rStrAttrName, const CBWString& rStrValue);
  void* SetUserAttrValue(const CBWString& rStrUserID, const CBWString& rStrAttrName, const CBWString& rStrValue);
  // The text is the pocket's ID from before the module is told, and stays so when the
  // module starts the operation; the ID before is put back when it does not.
  void* SetPocketId(const CBWString& rStrPocketID);

  // Requests from the module (through the host callbacks).
  CVelmoraOperationQueuePtr GetOperationQueue() override { return m_wpQueue.lock(); }
  CVelmoraOperation* CreateQuitOperation() override;
  CVelmoraOperation* SaveServer(PlayableType eType, const CBWString& rStrName, const CBWString& rStrDesc, int nSaveID,
                                int nMaxAutoSaves) override;
  bool SuspendServer(const ExtDateTime* pAutoResumeTime) override;
  bool SetClientExitCode(int nCode) override;
  bool SetServerExitCode(int nCode) override;
  bool SetClientFailErrorCode(int nCode) override;
  bool SetServerFailErrorCode(int nCode) override;
  bool GetClientExitCode(int& rnCode) const;
  bool GetServerExitCode(int& rnCode) const;
  bool GetClientFailErrorCode(int& rnCode) const;
  bool GetServerFailErrorCode(int& rnCode) const;

  void SetSaveSuspender(const CPocketSaveSuspenderPtr& spSaveSuspender) { m_spSaveSuspender = spSaveSuspender; }
  // The running playable found again in the given product.
  CPlayablePtr GetPlayable(CProduct* pProduct) const;

  const CBWString& GetProductFile() const { return m_strProductFile; }
  const CPlayableDesc& GetPlayableDesc() const { return m_objPlayableDesc; }
  const CPlayableRefPtr& GetPlayableRef() const { return m_spPlayableRef; }
  const CPocketLaunchDataPtr& GetServerLaunchDataPtr() const { return m_spServerLaunchData; }
  const CPocketLaunchDataPtr& GetClientLaunchDataPtr() const { return m_spClientLaunchData; }
  const CPocketLaunchData* GetServerLaunchData() const override { return m_spServerLaunchData.get(); }
  const CPocketLaunchData* GetClientLaunchData() const override { return m_spClientLaunchData.get(); }
  const CBWString& GetLocaleName() const { return m_strLocaleName; }
  const CBWString& GetLocaleValue() const { return m_strLocaleValue; }
  const CBWString& GetServerAddress() const override { return m_strServerAddress; }
  const CBWString& GetListenAddress() const override { return m_strListenAddress; }
  CBWString GetPocketID() const override;
  PlayableType GetPlayableType() const override { return m_objPlayableDesc.GetType(); }
  const CExtensionPtr& GetExtension() const { return m_spExtension; }
  const CLibrarianBasePtr& GetLibrarian() const { return m_spLibrarian; }
  ExtServerPtr GetServer() const override { return m_vxServer.load(); }
  ExtClientPtr GetClient() const { return m_vxClient.load(); }

 private:
  CPocket(const CVelmoraOperationQueuePtr& spQueue, const CBWString& rStrProductFile,
          const CPlayableDesc& rPlayableDesc, const CPlayableRefPtr& spPlayableRef,
          const CPocketLaunchDataPtr& spServerLaunchData, const CPocketLaunchDataPtr& spClientLaunchData,
          const CBWString& rStrLocaleName, const CBWString& rStrLocaleValue, const CBWString& rStrServerAddress,
          const CBWString& rStrListenAddress, const CBWString& rStrPocketID, const CExtensionPtr& spExtension,
          const CLibrarianBasePtr& spLibrarian);

  bool WaitOnStart(bool bServer);
  bool WaitOnStop(bool bServer);

  std::weak_ptr<CVelmoraOperationQueue> m_wpQueue;
  CBWString m_strProductFile;
  CPlayableDesc m_objPlayableDesc;
  CPlayableRefPtr m_spPlayableRef;
  CPocketLaunchDataPtr m_spServerLaunchData;
  CPocketLaunchDataPtr m_spClientLaunchData;
  CBWString m_strLocaleName;
  CBWString m_strLocaleValue;
  CBWString m_strServerAddress;
  CBWString m_strListenAddress;
  std::atomic<bool> m_bClientExitCodeSet{false};
  std::atomic<bool> m_bServerExitCodeSet{false};
  CExtensionPtr m_spExtension;
  CLibrarianBasePtr m_spLibrarian;
  // Set by the pocket server's thread once the module runs, read by the module's threads.
  mutable std::mutex m_mtxPocketID;
  CBWString m_strPocketID;  // guarded by m_mtxPocketID
  std::atomic<ExtClientPtr> m_vxClient{nullptr};
  std::atomic<ExtServerPtr> m_vxServer{nullptr};
  std::atomic<int32_t> m_nClientExitCode{0};
  std::atomic<int32_t> m_nServerExitCode{0};
  CPocketSaveSuspenderPtr m_spSaveSuspender;
  std::atomic<int32_t> m_nClientFailErrorCode{0};
  std::atomic<int32_t> m_nServerFailErrorCode{0};
  std::atomic<bool> m_bClientFailErrorCodeSet{false};
  std::atomic<bool> m_bServerFailErrorCodeSet{false};
};
