#include "core/pocket/pocket_oper_save_in_product_sub_directory.h"

const CBWString CPocketOperSaveInProductSubDirectory::STR_SAVE_LAYER_DIR(".savelayers");
const CBWString CPocketOperSaveInProductSubDirectory::STR_SAVE_PRODUCT_FILENAME("product_save.xml");
