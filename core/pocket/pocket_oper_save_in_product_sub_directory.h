// CPocketOperSaveInProductSubDirectory: the pocket operation that saves a game into its
// own folder below the product folder. It holds the folder and file names that the save
// readers and writers share, which the content model owns (CSaveFolderNames); constant
// after static initialisation, any thread.
#pragma once

#include "common/text/bw_string.h"
#include "core/model/save_folder_names.h"

class CPocketOperSaveInProductSubDirectory {
 public:
  // ".savelayers": the folder under a product folder holding one folder per saved game.
  static inline const CBWString& STR_SAVE_LAYER_DIR = CSaveFolderNames::STR_SAVE_LAYER_DIR;
  // "product_save.xml": the product save document inside each save folder.
  static inline const CBWString& STR_SAVE_PRODUCT_FILENAME = CSaveFolderNames::STR_SAVE_PRODUCT_FILENAME;
};
