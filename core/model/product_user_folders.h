// Names of the user's data folders of the content model: where saves and mods live when
// they are kept outside the installed product. Constants after static initialisation.
#pragma once

#include "common/text/bw_string.h"

class CBWRegistryValue;

// "Brackwater Software": the maker's folder in the user's Application Support folder.
extern const CBWString g_strNameBrackwater;
// "Velmora": the default user data folder inside the maker's folder.
extern const CBWString g_strVelmoraDir;
// "Saves" and "Mods": the per-product folders inside the user data folder.
extern const CBWString g_strSavesDir;
extern const CBWString g_strModsDir;

// The preference "User Data Directory" of the key file "Velmora", made once on first use
// (thread-safe); its folders are those of the Application Support folders at that moment.
const CBWRegistryValue& GetUserDataDirRegValue();
