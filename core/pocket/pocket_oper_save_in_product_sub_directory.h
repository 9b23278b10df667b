// CPocketOperSaveInProductSubDirectory: the pocket operation that saves a game into its
// own folder below the product folder. For now only the folder and file names that the
// save readers and writers share; constant after static initialisation, any thread.
#pragma once

#include "common/text/bw_string.h"

class CPocketOperSaveInProductSubDirectory {
 public:
  // ".savelayers": the folder under a product folder holding one folder per saved game.
  static const CBWString STR_SAVE_LAYER_DIR;
  // "product_save.xml": the product save document inside each save folder.
  static const CBWString STR_SAVE_PRODUCT_FILENAME;
};
