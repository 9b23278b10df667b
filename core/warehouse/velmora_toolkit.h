// CVelmoraToolkit: the core library's platform services, static members only. This part
// holds the system content locator; program paths, launching and proxy credentials join
// it later.
//
// Thread-safe: the locator is built once, on first use, before any caller sees it, and is
// only read afterwards.
#pragma once

#include "common/text/bw_string.h"
#include "core/model/content_locator.h"

class CVelmoraToolkit {
 public:
  CVelmoraToolkit() = delete;

  // "Brackwater Software": the maker's folder inside each Application Support folder.
  static const CBWString g_strNameBrackwater;

  // The process-wide locator over the machine's content root, then the user's
  // ("<Application Support>/Brackwater Software" of each, see platform/app_support.h), so
  // look-ups prefer the user's root. A root missing at the first call is left out for the
  // life of the process.
  static const CContentLocator& GetSystemContentLocator();
  // The roots that locator is built from, in the same order, whether or not they exist
  // now; read afresh on each call. For checks that must also accept a root made later.
  static CBWString::StringList GetSystemContentRoots();

  // "ca-cert.pem": the only CA bundle TLS peers are verified against.
  static const CBWString g_strCAFilename;
  // The full path of "ca-cert.pem": in rStrContentDir when that is given, else in the
  // user's content root, then the machine's. False (with an ERROR) when none holds it.
  static bool GetCAFilePath(CBWString& strCAFile, const CBWString& rStrContentDir);
};
