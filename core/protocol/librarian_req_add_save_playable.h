// CLibrarianReq_AddSavePlayable: the petition request "AddSavePlayable": add a saved game
// as a save playable of its installed product. JSON after "type": the save descriptor's
// keys. It carries no connect data, so new proxy credentials change nothing.
#pragma once

#include <memory>

#include "core/model/save_playable_desc.h"
#include "core/protocol/librarian_req_petition.h"

class CLibrarianReq_AddSavePlayable;
using CLibrarianReq_AddSavePlayablePtr = std::shared_ptr<CLibrarianReq_AddSavePlayable>;

class CLibrarianReq_AddSavePlayable : public CLibrarianReq_Petition {
 public:
  CLibrarianReq_AddSavePlayable() = default;
  explicit CLibrarianReq_AddSavePlayable(const CSavePlayableDesc& rSavePlayableDesc) : m_objDesc(rSavePlayableDesc) {}

  // The registry factory: a default descriptor.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_AddSavePlayablePtr Create(const CSavePlayableDesc& rSavePlayableDesc);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // Files the petition with the librarian; a Petition answer with its token, or an Error.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // Nothing to update; true.
  bool UpdateProxyCredentials(const CProxyCredentials& rCredentials) override;

  CSavePlayableDesc m_objDesc;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_AddSavePlayable;
