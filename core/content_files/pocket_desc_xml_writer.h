// CPocketDescXMLWriter: writes a CPocketDesc as a pocket description document, with the
// element and attribute names of the reader's handlers, one tab per nesting level.
//
// One thread per writer; a writer writes one document. It holds one reference to the
// description while it lives and never changes it.
#pragma once

#include "common/xml/xml_writer.h"
#include "core/content_files/pocket_desc.h"

class CDataConsumer;

class CPocketDescXMLWriter {
 public:
  // A null description is allowed here and refused by the later steps.
  explicit CPocketDescXMLWriter(CPocketDesc* pPocketDesc);
  ~CPocketDescXMLWriter() = default;
  CPocketDescXMLWriter(const CPocketDescXMLWriter&) = delete;
  CPocketDescXMLWriter& operator=(const CPocketDescXMLWriter&) = delete;

  static bool WritePocketDescFile(CPocketDesc* pPocketDesc, const CBWString& rStrFilename);

  // Writes the whole document to a new file beside the target and renames it over the
  // target only when everything was written, so a failure leaves any old file as it was.
  // The rename does not make the new content durable against a power loss.
  bool WritePocketDescFile(const CBWString& rStrFilename);
  // Writes the XML declaration and opens <pocket>.
  bool StartPocketDescDoc(CDataConsumer* pOutputConsumer);
  // Writes product, playable, options, server and client, each only when present.
  bool WritePocketDesc();
  // Closes <pocket> and the document; true.
  bool EndPocketDescDoc();

  CXMLWriter& GetXMLWriter() { return m_objWriter; }

 private:
  bool WriteOptions();
  bool WriteServer();
  bool WriteClient();

  CPocketDescPtr m_spPocketDesc;
  CXMLWriter m_objWriter;
};
