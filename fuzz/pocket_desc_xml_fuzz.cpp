// Fuzzes the pocket description reader: any bytes are read without a fault, and a
// description that was accepted, written back by the system's own writer, reads again and
// writes the very same bytes. The loader is also fed as the game client gets the text from
// the page, in small pieces with pieces out of place now and then; it must reach the same
// outcome and description as the whole document read at once.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logging/log_source.h"
#include "core/content_files/pocket_desc.h"
#include "core/content_files/pocket_desc_loader.h"
#include "core/content_files/pocket_desc_xml_parser.h"
#include "core/content_files/pocket_desc_xml_writer.h"
#include "fuzz/fuzz_support.h"
#include "tests/common/streams/memory_streams.h"

namespace {

CPocketDescPtr Read(const uint8_t* data, size_t size) {
  CPocketDescPtr spDesc = CPocketDesc::Create();
  FUZZ_CHECK(spDesc != nullptr);
  CPocketDescXMLParser objParser(spDesc.get());
  if (!velmora_fuzz::ParseDocument(objParser, data, size)) return nullptr;
  return spDesc;
}

// The steps of CPocketDescXMLWriter::WritePocketDescFile, into memory.
std::string WriteBack(CPocketDesc* pDesc) {
  velmora_test::CMemoryConsumer consumer;
  CPocketDescXMLWriter objWriter(pDesc);
  FUZZ_CHECK(objWriter.StartPocketDescDoc(&consumer));
  FUZZ_CHECK(objWriter.WritePocketDesc());
  objWriter.EndPocketDescDoc();
  FUZZ_CHECK(objWriter.GetXMLWriter().LogAndClearErrors(VELMORA, "memory"));
  return consumer.m_data;
}

// The description fed in pieces through the loader, or null.
CPocketDescPtr ReadInPieces(const uint8_t* data, size_t size) {
  if (size == 0) return nullptr;
  CPocketDescLoader objLoader;
  FUZZ_CHECK(objLoader.StartIncrementalLoad("fuzz.vpd", static_cast<int>(size)));
  const bool bAccepted =
      velmora_fuzz::FeedInSmallPieces(data, size, [&](const void* pvBuffer, int nOffset, int nLength) {
        return static_cast<CIncrementalXMLFeed::Result>(objLoader.ParseData(pvBuffer, nOffset, nLength));
      });
  return bAccepted ? objLoader.GetPocketDesc() : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPocketDescPtr spDesc = Read(data, size);
  CPocketDescPtr spPieces = ReadInPieces(data, size);
  FUZZ_CHECK((spDesc != nullptr) == (spPieces != nullptr));
  if (!spDesc) return 0;
  const std::string strFirst = WriteBack(spDesc.get());
  FUZZ_CHECK(WriteBack(spPieces.get()) == strFirst);
  CPocketDescPtr spAgain = Read(reinterpret_cast<const uint8_t*>(strFirst.data()), strFirst.size());
  if (!spAgain) velmora_fuzz::ShowDocument("written", strFirst);
  FUZZ_CHECK(spAgain != nullptr);
  const std::string strSecond = WriteBack(spAgain.get());
  if (strSecond != strFirst) velmora_fuzz::ShowDocument("written again", strSecond);
  FUZZ_CHECK(strSecond == strFirst);
  return 0;
}
