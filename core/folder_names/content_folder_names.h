// CContentFolderNames: the rule by which the content documents name the folders of a
// product folder, made and read here only: a layer's folder (the first 32 characters of its
// hash), the saves folder, each save's folder in it (made and parsed) and the save's
// document. The documents'
// reader and writer (content) and the folder's owner (ProductFolderName, CProductFolder)
// both name them so; this library sits below both, as the documents may not use the owner.
// Plain values and functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/text/bw_string.h"

class CContentFolderNames {
 public:
  CContentFolderNames() = delete;

  // ".savelayers": the folder under a product folder holding one folder per saved game.
  static const CBWString STR_SAVE_LAYER_DIR;
  // ".tempsavelayers": the folder under a product folder where a game makes its saves
  // before each is renamed into the saves folder.
  static const CBWString STR_TEMP_SAVE_LAYER_DIR;
  // ".TempSaveLayers": the folder under a content root where the game client writes a save
  // that it then hands to the librarian; the one place in a content root a save may come from.
  static const CBWString STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR;
  // "product_save.xml": the product save document inside each save folder.
  static const CBWString STR_SAVE_PRODUCT_FILENAME;
  // The length of a layer folder's name.
  static constexpr size_t kLayerNameSize = 32;

  // Whether the text can name a folder: a content hash, 64 lowercase hexadecimal characters.
  static bool IsFolderHash(std::string_view strHash);
  // What a folder name found in the saves folder says of the save it holds: its playable
  // hash whole (an older form) or the hash's layer folder name (the form saves are made in).
  struct SaveFolderName {
    // The hash, whole or its first kLayerNameSize characters; empty when the name is in
    // neither form, and so no save's folder.
    std::string strHash;
    // Whether the folder is the one of the save of that playable hash.
    bool Holds(std::string_view strSaveHash) const;
  };

  // A layer folder's name: the hash's first 32 characters; empty for a hash that cannot
  // name a folder (IsFolderHash).
  static CBWString LayerName(const CBWString& rStrHash);
  // The save a folder name found in the saves folder holds, in either form.
  static SaveFolderName ParseSaveFolderName(std::string_view strName);
  // The saves folder of the product folder.
  static CBWString SavesFolder(const CBWString& rStrProductFolder);
  // The folder a save of that playable hash is made in: the saves folder joined with the
  // hash's layer folder name. Empty for a hash that cannot name a folder.
  static CBWString MakeSaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash);
  // The folder of the save of that playable hash that is there: the one named by the whole
  // hash (an older form), else the one MakeSaveFolder names. False when neither is a folder
  // or the hash cannot name one; rStrFolder is then the made name (empty for such a hash).
  static bool FindSaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash, CBWString& rStrFolder);
  // Where a save's folder is: the one there, else the one a save is made in.
  static CBWString SaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash);
  // The save's own document in a save's folder (STR_SAVE_PRODUCT_FILENAME); empty when the
  // two cannot be joined.
  static CBWString SaveDocument(const CBWString& rStrSaveFolder);
};
