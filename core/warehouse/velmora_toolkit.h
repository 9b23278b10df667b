// CVelmoraToolkit: the core library's platform services, static members only. It holds
// the system content locator, which the content model owns (CSystemContentRoots).
//
// Thread-safe: the locator is built once, on first use, before any caller sees it, and is
// only read afterwards.
#pragma once

#include "common/text/bw_string.h"
#include "core/model/content_locator.h"
#include "core/model/system_content_roots.h"

class CVelmoraToolkit {
 public:
  CVelmoraToolkit() = delete;

  // "Brackwater Software": the maker's folder inside each Application Support folder.
  static const CBWString g_strNameBrackwater;

  // The process-wide locator over the machine's content root, then the user's; see
  // CSystemContentRoots::GetSystemContentLocator.
  static const CContentLocator& GetSystemContentLocator() { return CSystemContentRoots::GetSystemContentLocator(); }
  // The roots that locator is built from, in the same order; see
  // CSystemContentRoots::GetSystemContentRoots.
  static CBWString::StringList GetSystemContentRoots() { return CSystemContentRoots::GetSystemContentRoots(); }
};
