// Fuzzes the property-list reader on any file content (the preference files live in the
// user's folder, where any program of the user can write): any bytes are read without a
// fault, and a list that was read and could be written reads back as the same list, which
// writes the very same file again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/property_list.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string strIn = velmora_fuzz::WriteScratchFile("in.plist", data, size).string();
  platform::PropertyListDict dict;
  std::string strError;
  if (!platform::ReadPropertyListFile(strIn, dict, strError)) {
    FUZZ_CHECK(!strError.empty());
    return 0;
  }
  const std::string strFirst = (velmora_fuzz::ScratchDir() / "first.plist").string();
  if (!platform::WritePropertyListFile(strFirst, dict, strError)) {
    // Texts XML cannot carry are refused, never written.
    FUZZ_CHECK(!strError.empty());
    return 0;
  }
  platform::PropertyListDict again;
  const bool bReadAgain = platform::ReadPropertyListFile(strFirst, again, strError);
  if (!bReadAgain) velmora_fuzz::ShowDocument("written", velmora_fuzz::ReadScratchFile(strFirst));
  FUZZ_CHECK(bReadAgain);
  const std::string strSecond = (velmora_fuzz::ScratchDir() / "second.plist").string();
  FUZZ_CHECK(platform::WritePropertyListFile(strSecond, again, strError));
  const bool bSame = velmora_fuzz::ReadScratchFile(strFirst) == velmora_fuzz::ReadScratchFile(strSecond);
  if (!bSame) {
    velmora_fuzz::ShowDocument("written", velmora_fuzz::ReadScratchFile(strFirst));
    velmora_fuzz::ShowDocument("written again", velmora_fuzz::ReadScratchFile(strSecond));
  }
  FUZZ_CHECK(bSame);
  return 0;
}
