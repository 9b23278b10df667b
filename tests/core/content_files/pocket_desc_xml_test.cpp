/*
 * Reads, refuses, writes and reads back pocket descriptions in their XML form. Describe flattens a
 * CPocketDesc into one text, so results from a whole text, single bytes, a file or a written copy
 * can be compared in one step. CPocketDescLoader works in two ways: LoadFromFile takes a path,
 * while StartIncrementalLoad announces a total length and ParseData then takes the pieces in
 * order. The base fixture creates the user's content root, against which relative product files
 * are resolved; the writer fixture builds full descriptions on top of it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/content_files/pocket_content_roots.h"
#include "core/content_files/pocket_desc.h"
#include "core/content_files/pocket_desc_loader.h"
#include "core/content_files/pocket_desc_xml_parser.h"
#include "core/content_files/pocket_desc_xml_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

// A page's pocket description with every element.
const char kExample[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<pocket id="p1">
	<product file="Islands/product.xml" name="Islands" release="2.1"/>
	<playable owner="brackwater" type="standard" name="Main Map" version="1.0"/>
	<options locale="en_US" server-address="game.example.com" server-port="5000"/>
	<server>
		<user-join user-id="u1" name="Ann &amp; Bo"/>
		<set-user-attribute user-id="u1" name="team" value="red"/>
		<set-server-attribute name="mode" value="coop"/>
	</server>
	<client user-id="u1" width="1024" height="768" fullscreen="false" refresh-rate="60">
		<set-client-attribute name="quality" value="high"/>
	</client>
</pocket>
)";

// Everything a description holds, as one text, so two descriptions compare in one step.
std::string Describe(const CPocketDesc& desc) {
  // A part that is absent leaves out its line, so a missing server part differs from an empty one,
  // which still prints the word server.
  std::ostringstream out;
  out << "file=" << desc.GetProductFile().GetUTF8() << "\nproduct=" << desc.GetProduct().GetUTF8()
      << "\nrelease=" << desc.GetRelease().ToString().GetUTF8() << "\nid=" << desc.GetPocketID().GetUTF8();
  // The reference is one of two classes, and the matching cast picks the line. With no reference
  // both casts give null and neither line appears.
  if (const auto* pHash = dynamic_cast<const CPlayableRef_Hash*>(desc.GetPlayableRef().get()))
    out << "\nplayable hash=" << pHash->GetHash().GetUTF8();
  if (const auto* pName = dynamic_cast<const CPlayableRef_Name*>(desc.GetPlayableRef().get()))
    out << "\nplayable release=" << pName->GetReleaseVersion().ToString().GetUTF8()
        << " owner=" << pName->GetOwner().GetUTF8() << " type=" << ToString(pName->GetType()).GetUTF8()
        << " name=" << pName->GetName().GetUTF8() << " version=" << pName->GetVersion().ToString().GetUTF8();
  // Options can be set and hold nothing but empty strings, so the flag decides and not the values.
  if (desc.HasOptions())
    out << "\noptions locale=" << desc.GetLocale().GetUTF8() << " server=" << desc.GetServerAddress().GetUTF8()
        << " listen=" << desc.GetListenAddress().GetUTF8();
  if (desc.GetServerDesc()) {
    out << "\nserver";
    // The printed type number keeps kind and order of the records comparable. It also selects the
    // cast: the last branch takes whatever is not a join or a server attribute for a user
    // attribute, so a new record type needs a branch of its own before that.
    for (const CPD_ServerOperationPtr& sp : desc.GetServerDesc()->GetOperations()) {
      out << "\n  " << sp->m_nType;
      if (sp->m_nType == CPD_ServerOperation::TYPE_USER_JOIN) {
        const auto& r = static_cast<const CPD_ServerOperUserJoin&>(*sp);
        out << " " << r.m_strUserID.GetUTF8() << " " << r.m_strName.GetUTF8();
      } else if (sp->m_nType == CPD_ServerOperation::TYPE_SET_SERVER_ATTR) {
        const auto& r = static_cast<const CPD_ServerOperSetServerAttr&>(*sp);
        out << " " << r.m_strName.GetUTF8() << " " << r.m_strValue.GetUTF8();
      } else {
        const auto& r = static_cast<const CPD_ServerOperSetUserAttr&>(*sp);
        out << " " << r.m_strUserID.GetUTF8() << " " << r.m_strName.GetUTF8() << " " << r.m_strValue.GetUTF8();
      }
    }
  }
  if (const CPD_ClientPtr& spClient = desc.GetClientDesc()) {
    // The expected texts rely on stream defaults: a bool prints as 0 or 1, and a null render
    // parent prints as 0, the form libstdc++ uses.
    out << "\nclient user=" << spClient->GetUserID().GetUTF8() << " " << spClient->GetWidth() << "x"
        << spClient->GetHeight() << " fullscreen=" << spClient->IsFullscreen() << " rate=" << spClient->GetRefreshRate()
        << " parent=" << spClient->GetRenderParent();
    for (const CPD_ClientOperationPtr& sp : spClient->GetOperations()) {
      // Client records are cast without looking at the type, which holds as long as
      // set-client-attribute is their one kind.
      const auto& r = static_cast<const CPD_ClientOperSetClientAttr&>(*sp);
      out << "\n  " << sp->m_nType << " " << r.m_strName.GetUTF8() << " " << r.m_strValue.GetUTF8();
    }
  }
  return out.str();
}

class PocketDescXMLTest : public velmora_test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The first root is the user's and the last the machine's. The folder has to exist, because a
    // product without a file attribute is refused while there is no root to put it in.
    m_userRoot = CPocketContentRoots::GetRoots().front();
    fs::create_directories(m_userRoot);
  }

  // Loads the text the way the game client does: one piece, named "vpd".
  CPocketDescLoader::ParseResult LoadWhole(const std::string& strText, CPocketDescLoader& loader) {
    // The announced length equals the single piece, so ParseData sees the final piece at once and
    // the result is complete or failed. A refused start is reported as a failed parse; an empty
    // text ends there, since a length of 0 is not accepted.
    if (!loader.StartIncrementalLoad(CBWString("vpd"), static_cast<int>(strText.size())))
      return CPocketDescLoader::PARSE_FAILED;
    return loader.ParseData(strText.data(), 0, static_cast<int>(strText.size()));
  }

  // A document with a pocket element around the body.
  static std::string Doc(const std::string& strBody) { return "<pocket>" + strBody + "</pocket>"; }

  std::string UserRoot() const { return m_userRoot.string(); }

  fs::path m_userRoot;
};

TEST_F(PocketDescXMLTest, ExampleDocumentReadsWholeAndByteByByte) {
  const std::string strText = kExample;
  CPocketDescLoader whole;
  ASSERT_EQ(LoadWhole(strText, whole), CPocketDescLoader::PARSE_COMPLETE);
  // The description belongs to the loader, so whole has to stay alive while this reference is in
  // use.
  const CPocketDesc& desc = *whole.GetPocketDesc();
  // The relative product file comes out under the user's root, and the playable's release 2.1 is
  // taken from the product element. Address and port are joined with a colon, the listen address
  // stays empty because the options element names none, and the records keep document order, hence
  // the types 0, 2, 1.
  const std::string strWant = "file=" + UserRoot() + "/Islands/product.xml\nproduct=Islands\nrelease=2.1\nid=p1" +
                              "\nplayable release=2.1 owner=brackwater type=standard name=Main Map version=1.0" +
                              "\noptions locale=en_US server=game.example.com:5000 listen=" +
                              "\nserver\n  0 u1 Ann & Bo\n  2 u1 team red\n  1 mode coop" +
                              "\nclient user=u1 1024x768 fullscreen=0 rate=60 parent=0\n  0 quality high";
  EXPECT_EQ(Describe(desc), strWant);

  CPocketDescLoader bytes;
  ASSERT_TRUE(bytes.StartIncrementalLoad(CBWString("vpd"), static_cast<int>(strText.size())));
  // Single bytes split each tag, attribute value and the ampersand entity in the user's name.
  // Until the announced length is reached, the answer must be incomplete, even for pieces that end
  // between two elements.
  for (size_t i = 0; i < strText.size(); ++i) {
    const bool bLast = i + 1 == strText.size();
    ASSERT_EQ(bytes.ParseData(&strText[i], static_cast<int>(i), 1),
              bLast ? CPocketDescLoader::PARSE_COMPLETE : CPocketDescLoader::PARSE_INCOMPLETE)
        << "at byte " << i;
  }
  EXPECT_EQ(Describe(*bytes.GetPocketDesc()), strWant);
}

TEST_F(PocketDescXMLTest, LoadFromFileResolvesTheProductFileAgainstTheDocument) {
  LogCapture capture;
  // The document lies one folder below the root, so a path relative to it differs from one
  // relative to the root.
  const fs::path pathDoc = m_userRoot / "pages" / "islands.vpd";
  fs::create_directories(pathDoc.parent_path());
  {
    std::string strText = kExample;
    // 19 is the length of Islands/product.xml, so the whole attribute value is exchanged. From the
    // pages folder, ../Islands/./product.xml leads to Islands/product.xml under the root, and the
    // result is expected without the dot segments.
    strText.replace(strText.find("Islands/product.xml"), 19, "../Islands/./product.xml");
    std::ofstream(pathDoc) << strText;
  }
  CPocketDescPtr spDesc = CPocketDescLoader::LoadFromFile(CBWString(pathDoc.string()));
  ASSERT_TRUE(spDesc);
  EXPECT_EQ(spDesc->GetProductFile(), CBWString((m_userRoot / "Islands" / "product.xml").string()));
  EXPECT_EQ(spDesc->GetPocketID(), CBWString("p1"));

  const std::string strMissing = (m_userRoot / "none.vpd").string();
  // A failed load gives a null pointer, whether the file is absent or its content is refused.
  EXPECT_FALSE(CPocketDescLoader::LoadFromFile(CBWString(strMissing)));
  EXPECT_TRUE(capture.Contains("Couldn't find file: " + strMissing));

  // The product element is never closed, which makes the text malformed XML. Each level that
  // passes the failure up logs its own call, so both messages must appear.
  std::ofstream(m_userRoot / "broken.vpd") << "<pocket><product name='x'></pocket>";
  EXPECT_FALSE(CPocketDescLoader::LoadFromFile(CBWString((m_userRoot / "broken.vpd").string())));
  EXPECT_TRUE(capture.Contains("Call CPocketDescXMLParser::ParseVPDFile(rStrVPDFile, spPocketDesc.get()) failed"));
  EXPECT_TRUE(capture.Contains("Call objParser.ParseFile(rStrFilename) failed"));
}

// Each document is refused with its message; what was completed before stays.
TEST_F(PocketDescXMLTest, ReaderRefusesWithItsMessages) {
  // These prefixes are the shortest valid beginnings: a product, then a playable, then options. A
  // case appends one bad element to the prefix it needs, so that the refusal comes from this
  // element and not from a missing predecessor.
  const std::string P = R"(<product file="N/product.xml" name="N"/>)";
  const std::string PP = P + R"(<playable name="M"/>)";
  const std::string PPO = PP + "<options/>";
  struct Case {
    std::string text;
    std::string message;
  };
  // The elements must come as product, playable, options, server, client, and none may repeat. The
  // repeat check runs when an element opens: a second product is reported as second although it
  // also has a child, which products do not support. An empty attribute value counts as a missing
  // attribute, as the server attribute case shows. Values are strict: fullscreen takes true but
  // not TRUE, a port may be 0 but not -1, and width must be above 0.
  const Case kCases[] = {
      {"<pocketx/>", "<pocketx> is not a valid top level element"},
      {R"(<pocket idx="1"/>)", "Unknown attribute 'idx' for element <pocket>"},
      {Doc(R"(<playable name="M"/>)"), "Encountered <playable> before <product> inside of <pocket>"},
      {Doc(PPO + P), "Encountered second <product> inside of <pocket>"},
      {Doc(PP + R"(<playable hash="h"/>)"), "Encountered second <playable> inside of <pocket>"},
      {Doc(P + "<options/>"), "Encountered <options> before <playable> inside of <pocket>"},
      {Doc(PPO + "<options/>"), "Encountered second <options> inside of <pocket>"},
      {Doc(PP + "<server/>"), "Encountered <server> before <options> inside of <pocket>"},
      {Doc(PP + R"(<client width="1" height="1" fullscreen="true"/>)"),
       "Encountered <client> before <options> inside of <pocket>"},
      {Doc(PPO + "<server/><server/>"), "Encountered second <server> inside of <pocket>"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="true"/><server/>)"),
       "Enountered <server> after <client> inside of <pocket>"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="true"/><client width="1" height="1" fullscreen="true"/>)"),
       "Encountered second <client> inside of <pocket>"},
      {Doc("<Product/>"), "<Product> is not a valid child of <pocket>"},
      {Doc(R"(<product file="N/product.xml"/>)"), "<product> missing required attribute 'name'."},
      {Doc(R"(<product name="N" edition="x"/>)"), "Unknown attribute 'edition' for element <product>"},
      {Doc(P + R"(<product name="N"><x/></product>)"), "Encountered second <product> inside of <pocket>"},
      {Doc(R"(<product name="N" file="N/product.xml"><x/></product>)"), "<product> does not support child elements."},
      {Doc(P + R"(<playable hash="h" name="M"/>)"), "Attribute 'hash' must be given alone in <playable>."},
      {Doc(P + R"(<playable owner="o"/>)"), "<playable> requires at least either attribute 'name' or 'hash'."},
      {Doc(P + R"(<playable name="M" type="Mod"/>)"), "Invalid value 'Mod' for attribute 'type' in <playable>."},
      {Doc(P + R"(<playable name="M" kind="x"/>)"), "Unknown attribute 'kind' for element <playable>"},
      {Doc(PP + R"(<options server-address="h"/>)"),
       "<options> requires either both 'server-address' and 'server-port' attributes or neither of them."},
      {Doc(PP + R"(<options server-port="5"/>)"),
       "<options> requires either both 'server-address' and 'server-port' attributes or neither of them."},
      {Doc(PP + R"(<options server-address="h" server-port="-1"/>)"),
       "Got invalid value '-1' for attribute 'server-port' of <options>"},
      {Doc(PP + R"(<options server-address="h" server-port="50x"/>)"), "Call CInt::FromString(strPort, nPort) failed"},
      {Doc(PPO + R"(<server mode="x"/>)"), "<server> does not take any attributes"},
      {Doc(PPO + "<server><kick/></server>"), "<kick> is not a valid child of <server>"},
      {Doc(PPO + R"(<server><user-join name="n"/></server>)"), "<user-join> missing required attribute 'user-id'."},
      {Doc(PPO + R"(<server><user-join user-id="u"/></server>)"), "<user-join> missing required attribute 'name'."},
      {Doc(PPO + R"(<server><set-server-attribute name="n" value=""/></server>)"),
       "<set-server-attribute> missing required attribute 'value'."},
      {Doc(PPO + R"(<server><set-user-attribute user-id="u" value="v"/></server>)"),
       "<set-user-attribute> missing required attribute 'name'."},
      {Doc(PPO + R"(<client height="1" fullscreen="true"/>)"), "<client> missing required attribute 'width'."},
      {Doc(PPO + R"(<client width="1" fullscreen="true"/>)"), "<client> missing required attribute 'height'."},
      {Doc(PPO + R"(<client width="1" height="1"/>)"), "<client> missing required attribute 'fullscreen'."},
      {Doc(PPO + R"(<client width="0" height="1" fullscreen="true"/>)"),
       "Got invalid value '0' for attribute 'width' of <client>"},
      {Doc(PPO + R"(<client width="1" height="-3" fullscreen="true"/>)"),
       "Got invalid value '-3' for attribute 'height' of <client>"},
      {Doc(PPO + R"(<client width="wide" height="1" fullscreen="true"/>)"),
       "Call CInt::FromString(strWidth, nWidth) failed"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="TRUE"/>)"),
       "Got invalid value 'TRUE' for attribute 'fullscreen' of <client>"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="true" refresh-rate="-5"/>)"),
       "Got invalid value '-5' for attribute 'refresh-rate' of <client>"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="true" refresh-rate="x"/>)"),
       "Call CInt::FromString(strRefreshRate, nRefreshRate) failed"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="true"><set-server-attribute/></client>)"),
       "<set-server-attribute> is not a valid child of <client>"},
      {Doc(PPO + R"(<client width="1" height="1" fullscreen="true"><set-client-attribute name="n"/></client>)"),
       "<set-client-attribute> missing required attribute 'value'."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // Capture and loader are new for each case: a message from an earlier case must not satisfy
    // this one, and a loader accepts one load in its life.
    LogCapture capture;
    CPocketDescLoader loader;
    EXPECT_EQ(LoadWhole(c.text, loader), CPocketDescLoader::PARSE_FAILED);
    EXPECT_TRUE(capture.Contains(c.message));
  }
}

TEST_F(PocketDescXMLTest, RefusalKeepsWhatWasCompletedAndValidVariantsRead) {
  {
    CPocketDescLoader loader;
    ASSERT_EQ(
        LoadWhole(Doc(R"(<product file="N/product.xml" name="N"/><playable hash="abc"/><options bad="1"/>)"), loader),
        CPocketDescLoader::PARSE_FAILED);
    // The description stays reachable after a failed parse and holds the elements completed before
    // the bad one. A caller has to go by the parse result, not by the presence of a description.
    EXPECT_EQ(loader.GetPocketDesc()->GetProduct(), CBWString("N"));
    EXPECT_TRUE(loader.GetPocketDesc()->GetPlayableRef());
    EXPECT_FALSE(loader.GetPocketDesc()->HasOptions());
  }
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string P = R"(<product file="N/product.xml" name="N"/>)";
  // N/product.xml exists under no root. Such a relative file is still accepted and placed under
  // the user's root.
  const std::string F = "file=" + UserRoot() + "/N/product.xml";
  // An element left out is no error as long as nothing after it depends on it: a bare pocket is
  // complete, and a client may follow options without a server. Missing attributes turn into
  // defaults, namely type UNKNOWN, refresh rate 0 and empty strings. Port 0 is kept and gives h:0.
  // Loose text and XML comments inside the pocket are skipped.
  const Case kCases[] = {
      {R"(<pocket id="p1"/>)", "file=\nproduct=\nrelease=\nid=p1"},
      {"<pocket>text <!-- c --> ignored</pocket>", "file=\nproduct=\nrelease=\nid="},
      {Doc(P + R"(<playable hash="abc"/>)"), F + "\nproduct=N\nrelease=\nid=\nplayable hash=abc"},
      {Doc(P + R"(<playable name="M"/><options server-address="h" server-port="0"/>)"),
       F + "\nproduct=N\nrelease=\nid=\nplayable release= owner= type=UNKNOWN name=M version=\n"
           "options locale= server=h:0 listen="},
      {Doc(P + R"(<playable name="M"/><options/><client width="5" height="6" fullscreen="true"/>)"),
       F + "\nproduct=N\nrelease=\nid=\nplayable release= owner= type=UNKNOWN name=M version=\n"
           "options locale= server= listen=\nclient user= 5x6 fullscreen=1 rate=0 parent=0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CPocketDescLoader loader;
    ASSERT_EQ(LoadWhole(c.text, loader), CPocketDescLoader::PARSE_COMPLETE);
    EXPECT_EQ(Describe(*loader.GetPocketDesc()), c.want);
  }
}

// The product file decides which game module the client loads: it must stay inside the
// content folders.
TEST_F(PocketDescXMLTest, ProductFileMustResolveInsideTheContentFolders) {
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  // The link lies inside the root but leads out of it, so a check on the path's text would accept
  // it; the path has to be resolved on disk.
  fs::create_symlink(outside, m_userRoot / "escape");
  const fs::path machineRoot = CPocketContentRoots::GetRoots().back();
  struct Case {
    std::string file;
    std::string want;  // empty: refused
  };
  // Parent segments are resolved before the comparison: Islands/../../evil.xml ends one level
  // above the root and is refused, while a/../b.xml stays inside and becomes b.xml. One row names
  // a sibling folder whose name begins with the root's own name, which a plain prefix comparison
  // would let through. The root itself is no product file either. Absolute paths are fine under
  // the user's root and under the machine's.
  const Case kCases[] = {
      {"/etc/evil/product.xml", ""},
      {"../../evil/product.xml", ""},
      {"Islands/../../evil.xml", ""},
      {UserRoot() + "/../evil.xml", ""},
      {UserRoot() + "/Islands/../../Brackwater Software2/x.xml", ""},
      {"escape/product.xml", ""},
      {UserRoot() + "/escape/product.xml", ""},
      {UserRoot(), ""},
      {UserRoot() + "/Islands/product.xml", UserRoot() + "/Islands/product.xml"},
      {machineRoot.string() + "/Islands/product.xml", machineRoot.string() + "/Islands/product.xml"},
      {"a/../b.xml", UserRoot() + "/b.xml"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    LogCapture capture;
    CPocketDescLoader loader;
    const std::string strDoc = Doc(R"(<product file=")" + c.file + R"(" name="Islands"/>)");
    if (c.want.empty()) {
      EXPECT_EQ(LoadWhole(strDoc, loader), CPocketDescLoader::PARSE_FAILED);
      EXPECT_TRUE(capture.ContainsSubstring("Refused product file '" + c.file +
                                            "' in <product>: it leads outside the content folders"));
      // The name in the same element was valid, yet nothing of the product is stored once its file
      // is refused.
      EXPECT_EQ(loader.GetPocketDesc()->GetProduct(), CBWString());
    } else {
      EXPECT_EQ(LoadWhole(strDoc, loader), CPocketDescLoader::PARSE_COMPLETE);
      EXPECT_EQ(loader.GetPocketDesc()->GetProductFile(), CBWString(c.want));
    }
  }

  // A relative file present only under the machine's root is found there.
  fs::create_directories(machineRoot / "Shared");
  // An empty file is enough: the load completes although it holds no product XML. It exists under
  // the machine's root alone, which is why the result is not placed under the user's.
  std::ofstream(machineRoot / "Shared" / "product.xml") << "";
  CPocketDescLoader loader;
  ASSERT_EQ(LoadWhole(Doc(R"(<product file="Shared/product.xml" name="Shared"/>)"), loader),
            CPocketDescLoader::PARSE_COMPLETE);
  EXPECT_EQ(loader.GetPocketDesc()->GetProductFile(), CBWString((machineRoot / "Shared" / "product.xml").string()));
}

TEST_F(PocketDescXMLTest, ProductWithoutFileUsesTheSystemProductFile) {
  CPocketDescLoader loader;
  ASSERT_EQ(LoadWhole(Doc(R"(<product name="Islands" release="3"/>)"), loader), CPocketDescLoader::PARSE_COMPLETE);
  EXPECT_EQ(loader.GetPocketDesc()->GetProductFile(), CBWString(UserRoot() + "/Islands/product.xml"));

  LogCapture capture;
  CPocketDescLoader refused;
  // Here the name would become a folder, so it is held to a single folder name. The model logs the
  // reason and the parser then logs the call that failed.
  EXPECT_EQ(LoadWhole(Doc(R"(<product name="../Islands"/>)"), refused), CPocketDescLoader::PARSE_FAILED);
  EXPECT_TRUE(capture.Contains("Product name '../Islands' is not a single folder name"));
  EXPECT_TRUE(capture.Contains("Call m_pPocketDesc->SetRelease(strFile, strName, strRelease) failed"));
}

TEST_F(PocketDescXMLTest, LoaderRefusesBadCallsAndTheLoadGoesOn) {
  LogCapture capture;
  const std::string strText = Doc(R"(<product file="N/product.xml" name="N"/>)");
  const int nLength = static_cast<int>(strText.size());
  CPocketDescLoader loader;
  // Data before a successful start is refused, as no parser exists yet.
  EXPECT_EQ(loader.ParseData(strText.data(), 0, nLength), CPocketDescLoader::PARSE_FAILED);
  EXPECT_TRUE(capture.Contains("m_pParser is NULL"));
  EXPECT_FALSE(loader.StartIncrementalLoad(CBWString("vpd"), 0));
  EXPECT_TRUE(capture.Contains("nDataLength > 0 is false"));
  // The refused start left no description behind, and this is what allows the proper start below;
  // the start after that one is refused because a description is then present.
  EXPECT_FALSE(loader.GetPocketDesc());

  ASSERT_TRUE(loader.StartIncrementalLoad(CBWString("vpd"), nLength));
  capture.Clear();
  EXPECT_FALSE(loader.StartIncrementalLoad(CBWString("vpd"), nLength));
  EXPECT_TRUE(capture.Contains("m_spPocketDesc == __null is false"));

  const char* p = strText.data();
  struct Case {
    const void* buffer;
    int offset;
    int length;
    const char* message;
  };
  // Nothing has been read so far, so the expected offset is 0 and a piece at offset 3 is out of
  // order even though its pointer matches. The last two rows run past the announced length by one
  // byte and by a huge amount.
  const Case kCases[] = {
      {nullptr, 0, 5, "Handed in NULL pvBuffer"},
      {p, -1, 5, "nOffset >= 0 is false"},
      {p, 0, 0, "nLength > 0 is false"},
      {p + 3, 3, 5, "nOffset == m_nReadSoFar is false"},
      {p, 0, nLength + 1, "nOffset + nLength <= m_nDataLength is false"},
      {p, 0, 2147483647, "nOffset + nLength <= m_nDataLength is false"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    capture.Clear();
    EXPECT_EQ(loader.ParseData(c.buffer, c.offset, c.length), CPocketDescLoader::PARSE_FAILED);
    EXPECT_TRUE(capture.Contains(c.message));
  }
  // The capture is cleared for each case, so this reads the log of the last one; the row with
  // 2147483647 has to stay at the end of the table.
  EXPECT_TRUE(capture.Contains("0 + 2147483647 > " + std::to_string(nLength)));

  // The refused calls changed nothing: the right pieces still complete the document, and
  // a text cut inside an element is incomplete, not broken.
  EXPECT_EQ(loader.ParseData(p, 0, 12), CPocketDescLoader::PARSE_INCOMPLETE);
  EXPECT_EQ(loader.ParseData(p + 12, 12, nLength - 12), CPocketDescLoader::PARSE_COMPLETE);
  EXPECT_EQ(loader.GetPocketDesc()->GetProduct(), CBWString("N"));
}

TEST_F(PocketDescXMLTest, PieceRefusedByTheDocumentEndsTheLoad) {
  LogCapture capture;
  const std::string strText = "<pocket><bogus/><product name='N' file='N/product.xml'/></pocket>";
  const int nLength = static_cast<int>(strText.size());
  CPocketDescLoader loader;
  ASSERT_TRUE(loader.StartIncrementalLoad(CBWString("vpd"), nLength));
  // The first 20 bytes hold the pocket tag and the whole bogus element, 16 characters, plus 4 of
  // the product tag. The refusal therefore comes from the document itself and not from the offset
  // or the length.
  EXPECT_EQ(loader.ParseData(strText.data(), 0, 20), CPocketDescLoader::PARSE_FAILED);
  EXPECT_TRUE(capture.Contains("Call m_pParser->ParseLastBuffer(nLength, bIsFinal) failed"));
  // Offset and length are right, and the piece still fails: a refusal by the document is final,
  // unlike a refused call, after which the load can go on.
  EXPECT_EQ(loader.ParseData(strText.data() + 20, 20, nLength - 20), CPocketDescLoader::PARSE_FAILED);
  EXPECT_EQ(loader.GetPocketDesc()->GetProduct(), CBWString());
}

// Derives from the reader's fixture to reuse LoadWhole and the content root. Written files go
// straight into that root, where OtherFiles looks for leftovers.
class PocketDescWriterTest : public PocketDescXMLTest {
 protected:
  // A description with every part, built through the model's own calls.
  CPocketDescPtr MakeFull(bool bByHash) {
    CPocketDescPtr spDesc = CPocketDesc::Create();
    // Checks in this helper are the non-fatal kind, because a fatal assertion cannot be used in a
    // function that returns a value. The product file lies under the user's root, or the reader
    // would refuse the document on the way back.
    EXPECT_TRUE(
        spDesc->SetRelease(CBWString(UserRoot() + "/Islands/product.xml"), CBWString("Islands"), CBWString("2.1")));
    // The two kinds of reference exclude each other in a document, so it takes two descriptions to
    // cover both. The name holds angle brackets, and the values below hold quotes and an
    // ampersand, all of which the writer must escape.
    if (bByHash)
      EXPECT_TRUE(spDesc->SetPlayableRef(CBWString(64, 'a')));
    else
      EXPECT_TRUE(
          spDesc->SetPlayableRef(CBWString("brackwater"), PLAYABLE_TYPE_SAVE, CBWString("My <save>"), CBWString("3")));
    EXPECT_TRUE(spDesc->SetOptions(CBWString("de_DE"), CBWString("10.1.2.3"), 5000));
    EXPECT_TRUE(spDesc->InitServerDesc());
    CPD_Server& server = *spDesc->GetServerDesc();
    server.AppendOperation(CPD_ServerOperUserJoin::Create(CBWString("u1"), CBWString("Ann \"A\"")));
    server.AppendOperation(CPD_ServerOperSetUserAttr::Create(CBWString("u1"), CBWString("team"), CBWString("red")));
    server.AppendOperation(CPD_ServerOperSetServerAttr::Create(CBWString("mode"), CBWString("coop & more")));
    EXPECT_TRUE(spDesc->InitClientDesc(CBWString(), 800, 600, true, 75, nullptr));
    spDesc->GetClientDesc()->AppendOperation(CPD_ClientOperSetClientAttr::Create(CBWString("q"), CBWString("high")));
    return spDesc;
  }

  CBWString Target() const { return CBWString((m_userRoot / "saved.vpd").string()); }

  // Files other than the target left in its folder (temporary files must not stay).
  int OtherFiles() const {
    // Whatever else lies directly in the root is counted, folders included, so a test that expects
    // 0 must not create anything there itself.
    int n = 0;
    for (const auto& entry : fs::directory_iterator(m_userRoot))
      if (entry.path() != fs::path(Target().GetUTF8())) ++n;
    return n;
  }
};

TEST_F(PocketDescWriterTest, WrittenDocumentReadsBackTheSame) {
  for (bool bByHash : {false, true}) {
    SCOPED_TRACE(bByHash);
    CPocketDescPtr spDesc = MakeFull(bByHash);
    // The writer leaves the ID out. It is set here to show that, and cleared before the comparison
    // because the description read back has none.
    spDesc->SetPocketID(CBWString("not written"));
    ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), Target()));
    CPocketDescPtr spBack = CPocketDescLoader::LoadFromFile(Target());
    ASSERT_TRUE(spBack);
    spDesc->SetPocketID(CBWString());
    EXPECT_EQ(Describe(*spBack), Describe(*spDesc));

    // The same text, streamed as the game client gets it, gives the same description.
    CPocketDescLoader loader;
    // The file path and the incremental path must agree. The product file is absolute, so it
    // resolves the same way whether or not the document's own folder is known.
    ASSERT_EQ(LoadWhole(velmora_test::ReadFile(Target().GetUTF8()), loader), CPocketDescLoader::PARSE_COMPLETE);
    EXPECT_EQ(Describe(*loader.GetPocketDesc()), Describe(*spDesc));
  }
  EXPECT_EQ(OtherFiles(), 0);

  // A server address longer than any format buffer keeps its port through the round trip.
  CPocketDescPtr spLong = MakeFull(true);
  // Unlike the parts, options may be set again, and the new values replace the old. The address
  // becomes 3000 letters followed by :5000.
  ASSERT_TRUE(spLong->SetOptions(CBWString("de_DE"), CBWString(std::string(3000, 'h').c_str()), 5000));
  // With the earlier file gone, the text read below can only come from this write.
  fs::remove(Target().GetUTF8());
  ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spLong.get(), Target()));
  CPocketDescPtr spBack = CPocketDescLoader::LoadFromFile(Target());
  ASSERT_TRUE(spBack);
  EXPECT_EQ(Describe(*spBack), Describe(*spLong));
  CBWString strAddress;
  int nPort = -1;
  ASSERT_TRUE(spBack->GetListenAddressAndPort(strAddress, nPort));
  EXPECT_EQ(strAddress.size(), 3000u);
  EXPECT_EQ(nPort, 5000);
}

TEST_F(PocketDescWriterTest, MinimalDescriptionGivesExactText) {
  LogCapture capture;
  // A file already in place makes the writer take its overwriting path and log it.
  std::ofstream(Target().GetUTF8()) << "old";
  CPocketDescPtr spDesc = CPocketDesc::Create();
  // This path lies outside the content folders. The model and the writer take it as it is; the
  // folder check belongs to the reader.
  ASSERT_TRUE(spDesc->SetRelease(CBWString("/p.xml"), CBWString("N"), CBWString()));
  ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), Target()));
  EXPECT_TRUE(capture.Contains("Writing CPocketDesc to '" + Target().GetUTF8() + "'"));
  EXPECT_TRUE(capture.Contains("Overwriting File '" + Target().GetUTF8() + "'."));
  // Empty values are dropped instead of written as empty attributes: no release, no playable
  // element and no pocket ID.
  EXPECT_EQ(velmora_test::ReadFile(Target().GetUTF8()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<pocket>\n"
            "\t<product file=\"/p.xml\" name=\"N\"/>\n"
            "</pocket>\n");

  // Options without a server address, a client without width and refresh rate.
  ASSERT_TRUE(spDesc->SetOptions(CBWString(), CBWString(), 0));
  // Width 0 and refresh rate 0 are treated as not given and left out, while user-id is written
  // even when empty. The text is compared but not read back, since the reader insists on a width.
  ASSERT_TRUE(spDesc->InitClientDesc(CBWString(), 0, 10, false, 0, nullptr));
  ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), Target()));
  EXPECT_EQ(velmora_test::ReadFile(Target().GetUTF8()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<pocket>\n"
            "\t<product file=\"/p.xml\" name=\"N\"/>\n"
            "\t<options/>\n"
            "\t<client user-id=\"\" height=\"10\" fullscreen=\"false\">\n"
            "\t</client>\n"
            "</pocket>\n");
}

TEST_F(PocketDescWriterTest, FailedWriteLeavesTheOldFileAndNoLeftovers) {
  LogCapture capture;
  // The writer does not create missing folders, so opening the output already fails. The log shows
  // the failure at both levels, the open call and the static entry point.
  const std::string strMissingDir = (m_userRoot / "no-such-dir" / "x.vpd").string();
  CPocketDescPtr spDesc = MakeFull(false);
  EXPECT_FALSE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), CBWString(strMissingDir)));
  EXPECT_TRUE(capture.Contains("Call output.Open(rStrFilename, CMemMapFile::FLAG_WRITE_NEW_FILE) failed"));
  EXPECT_TRUE(capture.Contains("Call objWriter.WritePocketDescFile(rStrFilename) failed"));

  // A value XML cannot carry makes the write fail after the document was started: the old
  // file stays whole and the temporary file goes.
  std::ofstream(Target().GetUTF8()) << "precious";
  // The byte 0xff never occurs in valid UTF-8. The bad record is appended last, so the product,
  // the server records and the first client record come before it.
  spDesc->GetClientDesc()->AppendOperation(CPD_ClientOperSetClientAttr::Create(CBWString("bad"), CBWString("\xff")));
  capture.Clear();
  EXPECT_FALSE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), Target()));
  EXPECT_TRUE(capture.ContainsSubstring("Error writing to " + Target().GetUTF8() + ": "));
  // The target is replaced only by a finished document, so its old content must survive a write
  // that breaks off halfway.
  EXPECT_EQ(velmora_test::ReadFile(Target().GetUTF8()), "precious");
  EXPECT_EQ(OtherFiles(), 0);

  // A writer without a description refuses at the start.
  capture.Clear();
  // A null description is noticed when the document is started, when the output is already open.
  // The target must be untouched and the temporary file gone in this case too.
  EXPECT_FALSE(CPocketDescXMLWriter::WritePocketDescFile(nullptr, Target()));
  EXPECT_TRUE(capture.Contains("m_spPocketDesc is NULL"));
  EXPECT_TRUE(capture.Contains("Call StartPocketDescDoc(&output) failed"));
  EXPECT_EQ(velmora_test::ReadFile(Target().GetUTF8()), "precious");
  EXPECT_EQ(OtherFiles(), 0);
}

}  // namespace
