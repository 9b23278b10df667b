/*
 * Gives the three name constants declared in the header their single definition and value.
 */
#include "core/model/save_folder_names.h"

const CBWString CSaveFolderNames::STR_SAVE_LAYER_DIR(".savelayers");
const CBWString CSaveFolderNames::STR_SAVE_PRODUCT_FILENAME("product_save.xml");
const CBWString CSaveFolderNames::STR_TEMP_SAVE_LAYER_DIR(".TempSaveLayers");
