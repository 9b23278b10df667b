// CLibrarianBase: the one interface through which any part of the system asks the content
// librarian for anything. The librarian engine implements it in process; the remote client
// implements it in every other process, each operation becoming one exchange with the
// librarian service.
//
// Long work runs as petitions: file one (slots 1-7) and get its token, poll its status by
// token, and forget it when done. Every operation returns true on success. Which thread may
// call what is the implementation's to say. Objects are owned through the shared pointer made
// by the implementation's Create, which deletes the concrete type; the destructor is therefore
// not public here.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/model/cw_product_ref.h"
#include "core/model/save_playable_desc.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_request_type.h"
#include "core/warehouse/cw_connect_data.h"
#include "platform/test_ports.h"

class CLibrarianBase {
 public:
  // The librarian service's port, and the second port a librarian may serve on.
  static constexpr int DEFAULT_LIBRARIAN_PORT = 11112;
  static constexpr int SECONDARY_LIBRARIAN_PORT = 11113;

  // The port to reach or serve the librarian on: nPort itself when not negative, else the
  // service's port (DEFAULT_LIBRARIAN_PORT, unless a test moved it to one of its own).
  static int LibrarianPort(int nPort) {
    return nPort >= 0 ? nPort : platform::LibrarianPortForTesting().value_or(DEFAULT_LIBRARIAN_PORT);
  }

  CLibrarianBase(const CLibrarianBase&) = delete;
  CLibrarianBase& operator=(const CLibrarianBase&) = delete;

  // Carries out any request and lets it read its answer (HandleResponse). An Error answer
  // goes into *pStrError when given, else to the log.
  virtual bool MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError = nullptr) = 0;

  // Work out what installing the referenced content would change and cost; stops ready to start.
  virtual bool PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                   const CCWConnectData& rCWConnectData) = 0;
  // Install or update the referenced content.
  virtual bool PetitionAuthorizeInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                                    const CCWConnectData& rCWConnectData, bool bForceUpdate) = 0;
  // Work out what repairing the installed product would change and cost.
  virtual bool PetitionStatusOfRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                             const CCWConnectData& rCWConnectData) = 0;
  // Repair the installed product.
  virtual bool PetitionAuthorizeRepairProduct(int* pnPetitionToken, const CBWString& rStrProduct,
                                              const CCWConnectData& rCWConnectData) = 0;
  // Hold play locks on the referenced installed content (or report it blocked when missing).
  virtual bool PetitionPlayCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                        const CCWConnectData& rCWConnectData) = 0;
  // Add a save playable to its installed product.
  virtual bool PetitionAddSavePlayable(int* pnPetitionToken, const CSavePlayableDesc& rSavePlayableDesc) = 0;
  // Install a product from a folder of chunk archives on the local disk.
  virtual bool PetitionAuthorizeInstallLocalArchives(int* pnPetitionToken, const CBWString& rStrArchivesDir,
                                                     bool bForceWipeContent) = 0;

  // Copies the current status of the petition into *pStatus.
  virtual bool RequestPetitionStatus(int nPetitionToken, CChangePlanStatus* pStatus) = 0;
  // The caller is done with the petition.
  virtual bool RequestPetitionForget(int nPetitionToken) = 0;
  // Asks the librarian to quit; *pbWillQuit (when given) says whether it will.
  virtual bool RequestQuit(bool* pbWillQuit) = 0;

  // The engine's update steps on its listener thread and on its main thread; a remote
  // client has nothing to do in them.
  virtual bool GatewayThreadUpdate() = 0;
  virtual bool MainThreadUpdate() = 0;

 protected:
  CLibrarianBase() = default;
  ~CLibrarianBase() = default;
};

using CLibrarianBasePtr = std::shared_ptr<CLibrarianBase>;
