/*
 * Turns a CPocketDesc into an XML document on disk. The static call makes a writer for one
 * description; the member of the same name prepares a temporary file, opens the document, writes
 * the parts, closes the document and then puts the file in the target's place. Parts go out in the
 * order in which the reader accepts them. Errors come from the return values, from the XML
 * writer's own error list and from closing the stream, and a failure in one of these is enough to
 * keep the old file in place.
 */
#include "core/content_files/pocket_desc_xml_writer.h"

#include "common/fs/bw_fs.h"
#include "common/fs/replacement_file.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/streams/mem_map_file_stream.h"
#include "core/content_files/pocket_desc_xml_parser.h"

namespace {

using Server = CXMLEltParse_pocket_server;
using UserJoin = CXMLEltParse_pocket_server_userjoin;
using SetServerAttr = CXMLEltParse_pocket_server_setserverattribute;
using SetUserAttr = CXMLEltParse_pocket_server_setuserattribute;
using Client = CXMLEltParse_pocket_client;
using SetClientAttr = CXMLEltParse_pocket_client_setclientattribute;

// The format fits the parameter type exactly; the int values passed in are widened at the call, so
// the two cannot mismatch.
CBWString IntText(long long n) { return CBWString::FormatString("%lld", n); }

}  // namespace

CPocketDescXMLWriter::CPocketDescXMLWriter(CPocketDesc* pPocketDesc) : m_spPocketDesc(pPocketDesc), m_objWriter("\t") {}

bool CPocketDescXMLWriter::WritePocketDescFile(CPocketDesc* pPocketDesc, const CBWString& rStrFilename) {
  BW_LOG_INFO(VELMORA, "Writing CPocketDesc to '%s'", rStrFilename.c_str());
  CPocketDescXMLWriter objWriter(pPocketDesc);
  if (BW_CALL_FAILED(objWriter.WritePocketDescFile(rStrFilename))) return false;
  return true;
}

bool CPocketDescXMLWriter::WritePocketDescFile(const CBWString& rStrFilename) {
  if (fs_exists(rStrFilename)) BW_LOG_INFO(VELMORA, "Overwriting File '%s'.", rStrFilename.c_str());

  CReplacementFile objTemp(rStrFilename);
  CMemMapFileStream output;
  // The stream is opened only once a temporary path exists, as the test stops at the first
  // failure. The file has to lie beside the target because a rename replaces in one step only
  // within one file system.
  if (!objTemp.CreateTempBeside(".%016llx.tmp") ||
      !output.Open(objTemp.GetTempPath(), CMemMapFile::FLAG_WRITE | CMemMapFile::FLAG_TRUNCATE)) {
    BW_REPORT(ReportCallFailed, "output.Open(rStrFilename, CMemMapFile::FLAG_WRITE_NEW_FILE)");
    return false;
  }
  bool bResult = true;
  // When the start is refused nothing was opened, so the closing calls are skipped.
  if (BW_CALL_FAILED(StartPocketDescDoc(&output))) {
    bResult = false;
  } else {
    // The document is closed even after a failed part. WritePocketDesc fails with pocket as the
    // one open element, so the single EndElement that follows still matches.
    if (BW_CALL_FAILED(WritePocketDesc())) bResult = false;
    EndPocketDescDoc();
  }
  // Runs after a failure too, because it both logs what the XML writer collected and empties its
  // list.
  if (!m_objWriter.LogAndClearErrors(VELMORA, rStrFilename)) bResult = false;
  // Must come before the rename: data may reach the file only on closing, so a failed close counts
  // as a failed write.
  if (BW_CALL_FAILED(output.Close())) bResult = false;
  // One rename replaces the old document, so a reader sees the old or the new one; a
  // failure leaves the old one and removes the temporary file.
  if (bResult && !objTemp.CommitReplacing()) {
    BW_REPORT(ReportCallFailed, "ReplaceWith(strTempName, rStrFilename)");
    bResult = false;
  }
  return bResult;
}

bool CPocketDescXMLWriter::StartPocketDescDoc(CDataConsumer* pOutputConsumer) {
  // Both tests come before StartDocument, so a refusal leaves the writer with nothing to close.
  if (BW_IS_NULL_ARG(pOutputConsumer)) return false;
  if (BW_IS_NULL(m_spPocketDesc)) return false;
  m_objWriter.StartDocument(pOutputConsumer);
  m_objWriter.StartElement(CXMLEltParse_pocket::STR_ELT_NAME);
  return true;
}

bool CPocketDescXMLWriter::EndPocketDescDoc() {
  m_objWriter.EndElement();
  m_objWriter.EndDocument();
  return true;
}

bool CPocketDescXMLWriter::WritePocketDesc() {
  if (BW_IS_NULL(m_spPocketDesc)) return false;
  const CPocketDesc& desc = *m_spPocketDesc;

  // The reader refuses a product without a name; a description read without a product
  // element is written back without one.
  if (!desc.GetProduct().empty()) {
    CXMLAttrList attrsProduct;
    attrsProduct.AddAttribute(CXMLEltParse_pocket_product::STR_ATTR_FILE, desc.GetProductFile());
    attrsProduct.AddAttribute(CXMLEltParse_pocket_product::STR_ATTR_NAME, desc.GetProduct());
    if (!desc.GetRelease().ToString().empty())
      attrsProduct.AddAttribute(CXMLEltParse_pocket_product::STR_ATTR_RELEASE, desc.GetRelease().ToString());
    m_objWriter.WriteElement(CXMLEltParse_pocket_product::STR_ELT_NAME, attrsProduct, CBWString::STR_EMPTY);
  }

  if (desc.GetPlayableRef() != nullptr) {
    CXMLAttrList attrsPlayable;
    desc.GetPlayableRef()->SetPlayableXMLAttrs(attrsPlayable);
    m_objWriter.WriteElement(CXMLEltParse_pocket_playable::STR_ELT_NAME, attrsPlayable, CBWString::STR_EMPTY);
  }
  // Just this part can fail, so its result is the one that is looked at. Server follows options
  // and comes before client, the order the reader keeps.
  if (desc.HasOptions() && !WriteOptions()) return false;
  if (desc.GetServerDesc() != nullptr) WriteServer();
  if (desc.GetClientDesc() != nullptr) WriteClient();
  return true;
}

bool CPocketDescXMLWriter::WriteOptions() {
  const CPocketDesc& desc = *m_spPocketDesc;
  CXMLAttrList attrs;
  // With neither a locale nor an address the element is still written, without attributes, which
  // keeps the fact that options were present.
  if (!desc.GetLocale().empty()) attrs.AddAttribute(CXMLEltParse_pocket_options::STR_ATTR_LOCALE, desc.GetLocale());
  if (!desc.GetServerAddress().empty()) {
    CBWString strAddress;
    // A start value: a failed call returns before either attribute is added, and no half-filled
    // element is written.
    int nPort = -1;
    if (BW_CALL_FAILED(m_spPocketDesc->GetListenAddressAndPort(strAddress, nPort))) return false;
    attrs.AddAttribute(CXMLEltParse_pocket_options::STR_ATTR_SERVERADDRESS, strAddress);
    attrs.AddAttribute(CXMLEltParse_pocket_options::STR_ATTR_SERVERPORT, CBWString::FormatString("%d", nPort));
  }
  m_objWriter.WriteElement(CXMLEltParse_pocket_options::STR_ELT_NAME, attrs, CBWString::STR_EMPTY);
  return true;
}

// An unknown record tag ends the list there; the element is closed either way.
bool CPocketDescXMLWriter::WriteServer() {
  m_objWriter.StartElement(Server::STR_ELT_NAME);
  for (const CPD_ServerOperationPtr& spOperation : m_spPocketDesc->GetServerDesc()->GetOperations()) {
    if (BW_IS_NULL(spOperation)) continue;
    CBWString strEltName;
    CXMLAttrList attrs;
    // The tag alone selects the cast, and static_cast does no check at run time, so m_nType has to
    // match the record's real class.
    switch (spOperation->m_nType) {
      case CPD_ServerOperation::TYPE_USER_JOIN: {
        const auto& rOper = static_cast<const CPD_ServerOperUserJoin&>(*spOperation);
        strEltName = UserJoin::STR_ELT_NAME;
        attrs.AddAttribute(UserJoin::STR_ATTR_USERID, rOper.m_strUserID);
        attrs.AddAttribute(UserJoin::STR_ATTR_NAME, rOper.m_strName);
        break;
      }
      case CPD_ServerOperation::TYPE_SET_SERVER_ATTR: {
        const auto& rOper = static_cast<const CPD_ServerOperSetServerAttr&>(*spOperation);
        strEltName = SetServerAttr::STR_ELT_NAME;
        attrs.AddAttribute(SetServerAttr::STR_ATTR_NAME, rOper.m_strName);
        attrs.AddAttribute(SetServerAttr::STR_ATTR_VALUE, rOper.m_strValue);
        break;
      }
      case CPD_ServerOperation::TYPE_SET_USER_ATTR: {
        const auto& rOper = static_cast<const CPD_ServerOperSetUserAttr&>(*spOperation);
        strEltName = SetUserAttr::STR_ELT_NAME;
        attrs.AddAttribute(SetUserAttr::STR_ATTR_USERID, rOper.m_strUserID);
        attrs.AddAttribute(SetUserAttr::STR_ATTR_NAME, rOper.m_strName);
        attrs.AddAttribute(SetUserAttr::STR_ATTR_VALUE, rOper.m_strValue);
        break;
      }
      default:
        BW_LOG_ERROR(VELMORA, "Unexpected server operation type %d", static_cast<int>(spOperation->m_nType));
        break;
    }
    // The break in the default case leaves just the switch; the name still being empty is what
    // ends the loop here, before an element without a name could be written.
    if (BW_CHECK_FAILED(!strEltName.empty())) break;
    m_objWriter.WriteElement(strEltName, attrs, CBWString::STR_EMPTY);
  }
  m_objWriter.EndElement();
  return true;
}

bool CPocketDescXMLWriter::WriteClient() {
  const CPD_Client& client = *m_spPocketDesc->GetClientDesc();
  CXMLAttrList attrs;
  attrs.AddAttribute(Client::STR_ATTR_USERID, client.GetUserID());
  // Zero is left out. Width 1920, height 1080 and refresh rate 0 in a full-screen client give
  // width, height and a fullscreen of true, but no refresh-rate.
  if (client.GetWidth() != 0) attrs.AddAttribute(Client::STR_ATTR_WIDTH, IntText(static_cast<int>(client.GetWidth())));
  if (client.GetHeight() != 0)
    attrs.AddAttribute(Client::STR_ATTR_HEIGHT, IntText(static_cast<int>(client.GetHeight())));
  attrs.AddAttribute(Client::STR_ATTR_FULLSCREEN, CBWString(client.IsFullscreen() ? "true" : "false"));
  if (client.GetRefreshRate() != 0)
    attrs.AddAttribute(Client::STR_ATTR_REFRESH_RATE, IntText(static_cast<int>(client.GetRefreshRate())));
  // Stays open, unlike WriteElement, so that the operations below become its children.
  m_objWriter.StartElementWithAttrs(Client::STR_ELT_NAME, attrs);
  for (const CPD_ClientOperationPtr& spOperation : client.GetOperations()) {
    if (BW_IS_NULL(spOperation)) continue;
    CBWString strEltName;
    CXMLAttrList attrsOper;
    if (spOperation->m_nType == CPD_ClientOperation::TYPE_SET_CLIENT_ATTR) {
      const auto& rOper = static_cast<const CPD_ClientOperSetClientAttr&>(*spOperation);
      strEltName = SetClientAttr::STR_ELT_NAME;
      attrsOper.AddAttribute(SetClientAttr::STR_ATTR_NAME, rOper.m_strName);
      attrsOper.AddAttribute(SetClientAttr::STR_ATTR_VALUE, rOper.m_strValue);
    } else {
      BW_LOG_ERROR(VELMORA, "Unexpected client operation type %d", static_cast<int>(spOperation->m_nType));
    }
    if (BW_CHECK_FAILED(!strEltName.empty())) break;
    m_objWriter.WriteElement(strEltName, attrsOper, CBWString::STR_EMPTY);
  }
  m_objWriter.EndElement();
  return true;
}
