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
  // ".TempSaveLayers": the folder under a content root where the game client writes a save
  // that it then hands to the librarian; the one place in a content root a save may come from.
  static const CBWString STR_TEMP_SAVE_LAYER_DIR;
};
