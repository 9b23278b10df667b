/*
 * Exercises CPocketDesc, which gathers a product release, a playable reference, options, and a
 * server and a client part with their operation records. The tests call its setters directly and
 * read the results back, checking refusals by the false return and the logged condition. Order
 * matters: the release comes before a playable reference by name, which takes over its version,
 * options come before either part, and a server part comes before a client part. The playable
 * reference and the two parts can be set once; a later attempt is refused and leaves the first in
 * place.
 */
#include "core/content_files/pocket_desc.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/content_files/pocket_content_roots.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;

namespace {

class PocketDescTest : public velmora_test::TempDirTest {
 protected:
  // The user's content root. Nothing in this fixture creates it, so a test that needs a system
  // product file has to create the folder itself.
  fs::path UserRoot() const { return userAppSupport() / "Brackwater Software"; }
};

TEST_F(PocketDescTest, CountedPointerOwnsTheDescriptionAndSharesItsParts) {
  // The weak pointer watches the server part without keeping it alive, while spKept stands for an
  // outside owner that outlives the description.
  std::weak_ptr<CPD_Server> wpServer;
  CPD_ServerPtr spKept;
  {
    CPocketDescPtr spDesc = CPocketDesc::Create();
    ASSERT_TRUE(spDesc);
    // The description carries its own count: 1 after Create, 2 with the copy, and 1 again after
    // the copy's reset.
    EXPECT_EQ(spDesc->GetRefCount(), 1);
    CPocketDescPtr spCopy = spDesc;
    EXPECT_EQ(spDesc->GetRefCount(), 2);
    spCopy.reset();
    EXPECT_EQ(spDesc->GetRefCount(), 1);

    // Empty options are enough: the two parts below are refused until SetOptions has been called,
    // whatever values it was given.
    ASSERT_TRUE(spDesc->SetOptions(CBWString(), CBWString(), 0));
    ASSERT_TRUE(spDesc->InitServerDesc());
    ASSERT_TRUE(spDesc->InitClientDesc(CBWString(), 1, 1, false, 0, nullptr));
    wpServer = spDesc->GetServerDesc();
    spKept = spDesc->GetServerDesc();
  }
  // The description is gone; the part someone else holds lives on.
  EXPECT_FALSE(wpServer.expired());
  // spKept was the last owner. If the description had left a reference behind, the weak pointer
  // would not expire here.
  spKept.reset();
  EXPECT_TRUE(wpServer.expired());

  CPocketDescPtr spNull;
  spNull.reset();  // dropping through a null pointer does nothing
}

TEST_F(PocketDescTest, OptionsFormAddresses) {
  struct Case {
    const char* server;
    int port;
    const char* listen;
    int listenPort;
    const char* wantServer;
    const char* wantListen;
  };
  const Case kCases[] = {
      {"host", 5000, "", -1, "host:5000", ""},
      {"host", 5000, "0.0.0.0", -1, "host:5000", "0.0.0.0:5000"},
      {"host", 5000, "0.0.0.0", 6000, "host:5000", "0.0.0.0:6000"},
      {"host", 0, "", -1, "host:0", ""},
      {"", 5000, "0.0.0.0", 6000, "", ""},
      {"host", -1, "0.0.0.0", 6000, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.port) + " " + c.listen);
    CPocketDescPtr spDesc = CPocketDesc::Create();
    // Succeeds for the rows without a usable server too: options count as set although no address
    // was formed.
    EXPECT_TRUE(spDesc->SetOptions(CBWString("en_GB"), CBWString(c.server), c.port, CBWString(c.listen), c.listenPort));
    EXPECT_TRUE(spDesc->HasOptions());
    EXPECT_EQ(spDesc->GetLocale(), CBWString("en_GB"));
    EXPECT_EQ(spDesc->GetServerAddress(), CBWString(c.wantServer));
    EXPECT_EQ(spDesc->GetListenAddress(), CBWString(c.wantListen));
  }
}

TEST_F(PocketDescTest, GetListenAddressAndPortSplitsTheServerAddressAtTheLastColon) {
  struct Case {
    std::string server;
    int port;
    std::string wantAddress;
    int wantPort;
  };
  // Addresses of any length keep their port (no format buffer cuts them).
  const std::string strLong(2047, 'h');
  const std::string strLonger(5000, 'h');
  // The text is joined and split again: a:b with 7000 is held as a:b:7000 and cut at the last
  // colon, giving a:b and 7000. Cutting at the first colon would break that row and ::1. With no
  // server there is nothing to cut, and the call still succeeds with an empty address and port -1.
  const Case kCases[] = {
      {"example", 7000, "example", 7000},
      {"a:b", 7000, "a:b", 7000},
      {"", 7000, "", -1},
      {"::1", 0, "::1", 0},
      {strLong, 7000, strLong, 7000},
      {strLonger, 65535, strLonger, 65535},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.server.size());
    CPocketDescPtr spDesc = CPocketDesc::Create();
    // The listen address gets port 9, so a result taken from it instead of the server address
    // would show up as 9.
    ASSERT_TRUE(spDesc->SetOptions(CBWString(), CBWString(c.server.c_str()), c.port, CBWString(c.server.c_str()), 9));
    // Both outputs start with values no row expects, which proves they are overwritten even when
    // the server is empty.
    CBWString strAddress("stale");
    int nPort = 12345;
    EXPECT_TRUE(spDesc->GetListenAddressAndPort(strAddress, nPort));
    EXPECT_EQ(strAddress, CBWString(c.wantAddress.c_str()));
    EXPECT_EQ(nPort, c.wantPort);
    // An empty server empties the listen address as well, so the :9 form exists for the other rows
    // alone.
    if (!c.server.empty()) {
      EXPECT_EQ(spDesc->GetListenAddress(), CBWString((c.server + ":9").c_str()));
    }
  }
}

TEST_F(PocketDescTest, PlayableReferenceIsSetOnce) {
  LogCapture capture;
  CPocketDescPtr spDesc = CPocketDesc::Create();
  ASSERT_TRUE(spDesc->SetRelease(CBWString("/p/product.xml"), CBWString("Islands"), CBWString("2.1")));
  ASSERT_TRUE(spDesc->SetPlayableRef(CBWString("owner"), PLAYABLE_TYPE_MOD, CBWString("Map"), CBWString("1.0")));
  const CPlayableRefPtr spFirst = spDesc->GetPlayableRef();
  // The four-argument overload yields a reference by name; the single-argument one takes a hash.
  auto* pName = dynamic_cast<CPlayableRef_Name*>(spFirst.get());
  ASSERT_NE(pName, nullptr);
  EXPECT_EQ(pName->GetReleaseVersion().ToString(), CBWString("2.1"));  // the release set before
  EXPECT_EQ(pName->GetVersion().ToString(), CBWString("1.0"));
  EXPECT_EQ(pName->GetType(), PLAYABLE_TYPE_MOD);

  EXPECT_FALSE(spDesc->SetPlayableRef(CBWString("abc")));
  // The logged condition contains __null, which is what NULL expands to under GCC and Clang, so
  // this text depends on the toolchain.
  EXPECT_TRUE(capture.Contains("m_spPlayableRef == __null is false"));
  // The second refusal logs the same text; without clearing, the first message would satisfy the
  // next check.
  capture.Clear();
  EXPECT_FALSE(spDesc->SetPlayableRef(CBWString(), PLAYABLE_TYPE_COUNT, CBWString("Other"), CBWString()));
  EXPECT_TRUE(capture.Contains("m_spPlayableRef == __null is false"));
  EXPECT_EQ(spDesc->GetPlayableRef(), spFirst);
}

TEST_F(PocketDescTest, PartsNeedOptionsAndServerComesBeforeClient) {
  LogCapture capture;
  CPocketDescPtr spDesc = CPocketDesc::Create();
  EXPECT_FALSE(spDesc->InitServerDesc());
  EXPECT_FALSE(spDesc->InitClientDesc(CBWString("u"), 640, 480, false, 0, nullptr));
  EXPECT_TRUE(capture.Contains("m_bHasOptions is false"));
  EXPECT_FALSE(spDesc->GetServerDesc());
  EXPECT_FALSE(spDesc->GetClientDesc());

  ASSERT_TRUE(spDesc->SetOptions(CBWString(), CBWString(), 0));
  ASSERT_TRUE(spDesc->InitServerDesc());
  capture.Clear();
  EXPECT_FALSE(spDesc->InitServerDesc());
  EXPECT_TRUE(capture.Contains("m_spServerDesc == __null is false"));

  // The render parent is an opaque pointer. The address of a local is enough, as it is compared
  // and not dereferenced here.
  int nMarker = 0;
  ASSERT_TRUE(spDesc->InitClientDesc(CBWString("u"), 640, 480, true, 60, &nMarker));
  const CPD_ClientPtr spClient = spDesc->GetClientDesc();
  EXPECT_EQ(spClient->GetUserID(), CBWString("u"));
  EXPECT_EQ(spClient->GetWidth(), 640u);
  EXPECT_EQ(spClient->GetHeight(), 480u);
  EXPECT_TRUE(spClient->IsFullscreen());
  EXPECT_EQ(spClient->GetRefreshRate(), 60u);
  EXPECT_EQ(spClient->GetRenderParent(), &nMarker);
  capture.Clear();
  EXPECT_FALSE(spDesc->InitClientDesc(CBWString("v"), 1, 1, false, 0, nullptr));
  EXPECT_TRUE(capture.Contains("m_spClientDesc == __null is false"));
  EXPECT_EQ(spDesc->GetClientDesc(), spClient);

  // A server part cannot follow a client part.
  CPocketDescPtr spClientFirst = CPocketDesc::Create();
  ASSERT_TRUE(spClientFirst->SetOptions(CBWString(), CBWString(), 0));
  // A client part needs options but no server part. Once it exists, the chance to add a server
  // part is gone.
  ASSERT_TRUE(spClientFirst->InitClientDesc(CBWString(), 1, 1, false, 0, nullptr));
  capture.Clear();
  EXPECT_FALSE(spClientFirst->InitServerDesc());
  EXPECT_TRUE(capture.Contains("m_spClientDesc == __null is false"));
  EXPECT_FALSE(spClientFirst->GetServerDesc());
}

TEST_F(PocketDescTest, OperationRecordsKeepTheirOrderAndNullIsRefused) {
  LogCapture capture;
  CPD_Server server;
  ASSERT_TRUE(server.AppendOperation(CPD_ServerOperUserJoin::Create(CBWString("u1"), CBWString("Ann"))));
  ASSERT_TRUE(
      server.AppendOperation(CPD_ServerOperSetUserAttr::Create(CBWString("u1"), CBWString("team"), CBWString("red"))));
  // The null record is handed in between valid ones, so the size of 3 below shows that it left no
  // gap in the list.
  EXPECT_FALSE(server.AppendOperation(nullptr));
  EXPECT_TRUE(capture.Contains("Handed in NULL spOperation"));
  ASSERT_TRUE(server.AppendOperation(CPD_ServerOperSetServerAttr::Create(CBWString("mode"), CBWString("coop"))));
  ASSERT_EQ(server.GetOperations().size(), 3u);
  // The type numbers do not follow the order of the calls: 0 is a user join, 1 a server attribute
  // and 2 a user attribute.
  EXPECT_EQ(server.GetOperations()[0]->m_nType, 0);
  EXPECT_EQ(server.GetOperations()[1]->m_nType, 2);
  EXPECT_EQ(server.GetOperations()[2]->m_nType, 1);
  // The cast is unchecked and relies on the type 2 verified just above.
  const auto& rUserAttr = static_cast<const CPD_ServerOperSetUserAttr&>(*server.GetOperations()[1]);
  EXPECT_EQ(rUserAttr.m_strUserID, CBWString("u1"));
  EXPECT_EQ(rUserAttr.m_strName, CBWString("team"));
  EXPECT_EQ(rUserAttr.m_strValue, CBWString("red"));

  CPD_ClientPtr spClient = CPD_Client::Create(CBWString(), 1, 1, false, 0, nullptr);
  capture.Clear();
  EXPECT_FALSE(spClient->AppendOperation(nullptr));
  EXPECT_TRUE(capture.Contains("Handed in NULL spOperation"));
  EXPECT_TRUE(spClient->GetOperations().empty());
}

TEST_F(PocketDescTest, EmptyProductFileUsesTheSystemProductFile) {
  LogCapture capture;
  CPocketDescPtr spDesc = CPocketDesc::Create();
  ASSERT_TRUE(spDesc->SetRelease(CBWString("/kept.xml"), CBWString("Old"), CBWString("1")));

  // No content root exists yet: there is no system product file. The product file has
  // already been replaced; name and release stay.
  EXPECT_FALSE(spDesc->SetRelease(CBWString(), CBWString("Islands"), CBWString("2")));
  EXPECT_TRUE(capture.Contains("Call CProduct::GetSystemProductFile(rStrProduct, m_strProductFile) failed"));
  EXPECT_EQ(spDesc->GetProductFile(), CBWString());
  EXPECT_EQ(spDesc->GetProduct(), CBWString("Old"));
  EXPECT_EQ(spDesc->GetRelease().ToString(), CBWString("1"));

  fs::create_directories(UserRoot());
  EXPECT_TRUE(spDesc->SetRelease(CBWString(), CBWString("Islands"), CBWString()));
  EXPECT_EQ(spDesc->GetProductFile(), CBWString((UserRoot() / "Islands" / "product.xml").string()));
  // Asking for the system product file also creates the product's folder, though not product.xml
  // itself.
  EXPECT_TRUE(fs::is_directory(UserRoot() / "Islands"));
  EXPECT_EQ(spDesc->GetRelease().ToString(), CBWString());
  // An empty release is a version with no atoms, not a version 0.
  EXPECT_EQ(spDesc->GetRelease().GetAtomCount(), 0u);

  // The product name becomes a folder name: it must be one.
  for (const char* szName : {"../Evil", "a/b", "..", ""}) {
    SCOPED_TRACE(szName);
    capture.Clear();
    EXPECT_FALSE(spDesc->SetRelease(CBWString(), CBWString(szName), CBWString()));
    EXPECT_TRUE(capture.Contains(std::string("Product name '") + szName + "' is not a single folder name"));
  }
  // Joined to the user's root, ../Evil would name this folder one level up; the refusal must come
  // before any folder is created.
  EXPECT_FALSE(fs::exists(userAppSupport() / "Evil"));
}

}  // namespace
