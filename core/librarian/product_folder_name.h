// ProductFolderName: what a name in a product folder is to the librarian. The folders it
// makes there are told apart by their names alone: a layer folder (the first 32 characters
// of the layer's hash), the layer's "-archives" and "-new" (staging) folders, the "-new.old"
// folder that a swap without atomic exchange steps the old content aside to, and the
// ".removing-" folders that leftovers are renamed to before they are deleted. Every other
// name (the documents, ".savelayers", anything a user put there) is no folder of ours.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ProductFolderName {
  enum class Kind { kOther, kLayer, kArchives, kStaging, kSwappedAside, kBeingRemoved };

  // The kind of the name, and for the kinds that belong to a layer its layer folder's name.
  static ProductFolderName Of(std::string_view strName);
  // A name of kind kBeingRemoved, made of a random number.
  static std::string BeingRemoved(uint64_t uRandom);

  Kind eKind = Kind::kOther;
  std::string strLayer;
};
