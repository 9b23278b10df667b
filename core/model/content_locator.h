// CContentLocator: where a product's folder lies on disk. It holds an ordered list of
// content roots (folders whose sub-folders are product folders named after the product)
// and per-product override folders.
//
// A plain value: copied freely, used by one thread at a time or read-only once built.
// Look-ups search the roots last added first (a root added later wins); creating a product
// folder tries them first added first.
//
// A product name becomes a folder name below a root, so it must be one path component:
// not empty, not "." or "..", no "/" and no NUL. Every operation refuses any other name
// with an ERROR and touches nothing on disk.
#pragma once

#include <unordered_map>

#include "common/text/bw_string.h"

class CContentLocator {
 public:
  CContentLocator() = default;
  // One root, appended without any check on disk.
  explicit CContentLocator(const CBWString& strContentDir);
  // The roots as given, unchanged.
  explicit CContentLocator(const CBWString::StringList& vecContentDirs);

  // Appends the folder when it exists on disk (any kind of entry); a missing one is not added.
  bool AddContentDirectory(const CBWString& strContentDir);
  const CBWString::StringList& GetContentDirectories() const { return m_vecContentDirs; }

  // root/PRODUCT when it exists and is a folder. Reads no state of the locator.
  static bool GetProductDirectory(const CBWString& rStrContentDir, const CBWString& rStrProductName,
                                  CBWString& rStrDirectory);
  // The first root, last added first, that has the product's folder; overrides are not consulted.
  bool GetExistingProductDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) const;
  // The override folder, else an existing product folder, else a new one under the first
  // root that allows it.
  bool GetOrCreateProductDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) const;
  // Makes the folder (created when missing) the product's folder, unless a root already
  // gives exactly that folder.
  bool SetProductDirectory(const CBWString& rStrProductName, const CBWString& rStrDirectory);
  // Drops the product's override; the folder argument is not used. Always true.
  bool UnSetProductDirectory(const CBWString& rStrProductName, const CBWString& rStrDirectory);
  // Deletes root/PRODUCT.dir link files an older layout kept; the folder argument is not used.
  bool RemoveOldDirLinks(const CBWString& rStrProductName, const CBWString& rStrDirectory) const;
  // The first root, last added first, under which the relative path exists.
  bool GetFileInContentDirectory(const CBWString& rStrRelativePath, CBWString& rStrPath) const;

  // True for a name that can be used as one folder name below a root (see above); logs
  // an ERROR naming the product otherwise.
  static bool IsValidProductName(const CBWString& rStrProductName);

 private:
  // root/PRODUCT for a valid product name.
  static bool JoinProductDir(const CBWString& rStrContentDir, const CBWString& rStrProductName,
                             CBWString& rStrProductDir);

  std::unordered_map<CBWString, CBWString> m_mapProductDirs;
  CBWString::StringList m_vecContentDirs;
};
