// CSaveFolderNames: the folder and file names under a product folder that hold its saved
// games, shared by the save readers and writers. Constant after static initialisation,
// any thread.
#pragma once

#include "common/text/bw_string.h"

class CSaveFolderNames {
 public:
  CSaveFolderNames() = delete;

  // ".savelayers": the folder under a product folder holding one folder per saved game.
  static const CBWString STR_SAVE_LAYER_DIR;
  // "product_save.xml": the product save document inside each save folder.
  static const CBWString STR_SAVE_PRODUCT_FILENAME;
};
