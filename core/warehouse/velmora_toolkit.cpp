#include "core/warehouse/velmora_toolkit.h"

#include "platform/app_support.h"

const CBWString CVelmoraToolkit::g_strNameBrackwater(platform::kMakerFolderName);
