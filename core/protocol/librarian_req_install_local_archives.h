// CLibrarianReq_InstallLocalArchives: the petition request "InstallLocalArchives": install
// a product from a folder of chunk archives on the local disk. JSON after "type":
// "archives_dir" (a string), "force_wipe_content" (a boolean). It carries no connect data,
// so new proxy credentials change nothing.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/protocol/librarian_req_petition.h"

class CLibrarianReq_InstallLocalArchives;
using CLibrarianReq_InstallLocalArchivesPtr = std::shared_ptr<CLibrarianReq_InstallLocalArchives>;

class CLibrarianReq_InstallLocalArchives : public CLibrarianReq_Petition {
 public:
  static constexpr const char* SZ_ARCHIVES_DIR = "archives_dir";
  static constexpr const char* SZ_FORCE_WIPE_CONTENT = "force_wipe_content";

  CLibrarianReq_InstallLocalArchives() = default;
  CLibrarianReq_InstallLocalArchives(const CBWString& rStrArchivesDir, bool bForceWipeContent)
      : m_strArchivesDir(rStrArchivesDir), m_bForceWipeContent(bForceWipeContent) {}

  // The registry factory: an empty folder, no wipe.
  static CLibrarianRequestPtr Create();
  static CLibrarianReq_InstallLocalArchivesPtr Create(const CBWString& rStrArchivesDir, bool bForceWipeContent);
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }
  bool ToJSON(json::Object& rRequest) const override;
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override;
  // Files the petition with the librarian; a Petition answer with its token, or an Error.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override;
  // Nothing to update; true.
  bool UpdateProxyCredentials(const CProxyCredentials& rCredentials) override;

  CBWString m_strArchivesDir;
  bool m_bForceWipeContent = false;
};

extern CLibrarianRequestType LIBRARIAN_REQUEST_TYPE_InstallLocalArchives;
