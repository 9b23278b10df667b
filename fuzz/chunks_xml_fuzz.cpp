// Fuzzes the chunks document reader: any bytes are read without a fault, and a document
// that was accepted, written back by the system's own writer, reads again and writes the
// very same bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/logging/log_source.h"
#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/chunks_xml_writer.h"
#include "fuzz/fuzz_support.h"
#include "tests/common/streams/memory_streams.h"

namespace {

bool Read(const uint8_t* data, size_t size, ChunkVec& vecChunks) {
  CChunksXMLParser objParser(vecChunks);
  return velmora_fuzz::ParseDocument(objParser, data, size);
}

// The steps of CChunksXMLWriter::WriteChunksFile, into memory.
std::string WriteBack(const ChunkVec& vecChunks) {
  velmora_test::CMemoryConsumer consumer;
  CChunksXMLWriter objWriter(vecChunks);
  FUZZ_CHECK(objWriter.StartChunksDoc(&consumer));
  objWriter.GetXMLWriter().StartElement(CXMLEltParse_chunks::STR_ELT_NAME);
  FUZZ_CHECK(objWriter.WriteChunks());
  objWriter.GetXMLWriter().EndElement();
  objWriter.EndChunksDoc();
  FUZZ_CHECK(objWriter.GetXMLWriter().LogAndClearErrors(VELMORA, "memory"));
  return consumer.m_data;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmora_fuzz::SetUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChunkVec vecChunks;
  if (!Read(data, size, vecChunks) || vecChunks.empty()) return 0;
  for (const CChunkPtr& spChunk : vecChunks) FUZZ_CHECK(spChunk != nullptr);

  const std::string strFirst = WriteBack(vecChunks);
  ChunkVec vecAgain;
  const bool bReadAgain = Read(reinterpret_cast<const uint8_t*>(strFirst.data()), strFirst.size(), vecAgain);
  if (!bReadAgain) velmora_fuzz::ShowDocument("written", strFirst);
  FUZZ_CHECK(bReadAgain);
  FUZZ_CHECK(vecAgain.size() == vecChunks.size());
  const std::string strSecond = WriteBack(vecAgain);
  if (strSecond != strFirst) velmora_fuzz::ShowDocument("written again", strSecond);
  FUZZ_CHECK(strSecond == strFirst);
  return 0;
}
