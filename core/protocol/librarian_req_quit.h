// CLibrarianReq_Quit: the request "Quit": asks the librarian to quit, which it agrees to
// only while it holds no petition. No keys after "type"; the answer (OK: it will quit,
// No: it will not) is kept in m_bWillQuit on the asking side and never sent.
#pragma once

#include <memory>

#include "core/protocol/librarian_request.h"

class CLibrarianReq_Quit;
using CLibrarianReq_QuitPtr = std::shared_ptr<CLibrarianReq_Quit>;

class CLibrarianReq_Quit : public CLibrarianRequest {
 public:
  CLibrarianReq_Quit() = default;

  // The registry factory: the will-quit answer false.
  static CLibrarianRequestPtr Create();
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  // OK when the librarian will quit, No when it will not, an Error when it refuses.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // An Error is reported, false; otherwise m_bWillQuit is whether the answer is OK, true.
  bool HandleResponse(CLibrarianResponsePtr spResponse) override;

  bool m_bWillQuit = false;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_Quit;
