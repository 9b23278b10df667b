// CSaveDocumentCompletion: gives a save in the saves folder that has its own document but
// none beside product.xml (CProductFolder::SaveFoldersLackingDocument: a save a game placed
// there itself, or one a service killed between its two writes left) the document the
// service writes of a save it adds. That document is a product composed here, as the engine
// composes every product it writes: product.xml read with the save's own document laid over
// it, cut to the save's release and the layers the save keeps; the owner only writes it.
// Main thread (the owner's calls are main-thread ones); no state.
#pragma once

#include <filesystem>

#include "common/text/bw_string.h"
#include "core/model/product.h"

class CProductFolder;

class CSaveDocumentCompletion {
 public:
  CSaveDocumentCompletion() = delete;

  // Writes the missing document of every save the owner names as lacking one; a folder
  // whose document names no save of that folder is logged and left as it is.
  static void Complete(CProductFolder& rFolder);

  // The product of the one save in saveFolder (a folder of the saves folder, named in
  // either form) as the service writes it beside product.xml: the save's release holding
  // the layers of the release that the save keeps. Both documents are read through the
  // product folder rFolder holds, no link followed. Null when the save's document names no
  // save of that folder, or a document cannot be read. rStrHash: the save's playable hash.
  static CProductPtr ProductOfOneSave(const CProductFolder& rFolder, const std::filesystem::path& saveFolder,
                                      CBWString& rStrHash);
};
