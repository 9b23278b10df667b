// CheckHandedSaveFolder: the check of the folder an add-save petition names (outside input:
// anything that reaches the service's port can name any folder), made before anything is
// read from it, written or moved. The folder must be a real folder (not a link) named by a
// plain absolute path, on the product folder's file system (a save is put in place with one
// rename), and none of the librarian's own: not a content root or a folder holding one, not
// inside a content root except below its ".TempSaveLayers" (where the game client writes the
// saves it hands over), and not the product's saves folder, inside it or holding it. What it
// holds is checked as it is read (GenerateFileList: regular files and folders only).
//
// Main thread (it reads the product); any folder the game writes elsewhere is accepted.
#pragma once

#include "common/text/bw_string.h"

class CProductFolder;
class CProduct;

// True when the folder may be read and moved; false with the reason in rStrWhy.
bool CheckHandedSaveFolder(const CBWString& rStrFolder, const CProductFolder& rProductFolder, const CProduct& rProduct,
                           CBWString& rStrWhy);
