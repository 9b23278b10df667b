// The twelve librarian request types: their JSON forms, their registry, how each is carried
// out against a librarian and how each takes its answer in, driven through a real REP
// socket served by the engine host.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/librarian_req_add_save_playable.h"
#include "core/protocol/librarian_req_authorize_install_cw_product_ref.h"
#include "core/protocol/librarian_req_authorize_repair_product.h"
#include "core/protocol/librarian_req_install_local_archives.h"
#include "core/protocol/librarian_req_keep_alive.h"
#include "core/protocol/librarian_req_petition_forget.h"
#include "core/protocol/librarian_req_petition_status.h"
#include "core/protocol/librarian_req_play_cw_product_ref.h"
#include "core/protocol/librarian_req_quit.h"
#include "core/protocol/librarian_req_status_of_install_cw_product_ref.h"
#include "core/protocol/librarian_req_status_of_repair_product.h"
#include "core/protocol/librarian_req_test.h"
#include "core/protocol/librarian_res_change_plan_status.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_no.h"
#include "core/protocol/librarian_res_ok.h"
#include "core/protocol/librarian_res_petition.h"
#include "core/protocol/librarian_res_test.h"
#include "core/protocol/librarian_user.h"
#include "core/velmora_lib.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::CLibrarianEngineHost;
using velmora_test::FiledPetition;
using velmora_test::LogCapture;

// Distinctive enough that finding it in the log can only mean a leak: ConnectData() puts it into
// the requests, and the petition round trip ends by searching the captured log for it.
const char* const kPassword = "pr0xy-secret";

// Each call builds a new value, and the round-trip checks compare one built here with one that
// crossed the socket. The arguments must therefore stay constant, or equal requests would stop
// comparing equal.
CCWProductRef ProductRef() { return CCWProductRef::CreateForPlayableName("Game", CVLVersion("1.2"), "Main"); }
// The proxy credentials are filled in on purpose. With empty ones, neither the replacement of the
// old user by a new one nor the search for a leaked password would prove anything.
CCWConnectData ConnectData() { return CCWConnectData("cw.example", 8080, CProxyCredentials("joe", kPassword)); }
// Nearly every field has its own value, so two fields swapped while reading would show up as a
// different text when the request is written again.
CSavePlayableDesc SaveDesc() {
  const CPlayableDesc desc("Game", CVLVersion("1.2"), "", "me", PLAYABLE_TYPE_SAVE, "Slot 1", CVLVersion("3"));
  return CSavePlayableDesc(desc, "-load", "run-hash", "from-hash", "/saves/new", {"/layers/a"}, "en", "My save",
                           "At the castle");
}

// Top-level keys only, in the order the object iterates them. Callers compare the result as a
// vector, so a changed order fails just as a missing key does.
std::vector<std::string> Keys(const json::Object& obj) {
  std::vector<std::string> vecKeys;
  for (const auto& item : obj.GetValue().items()) vecKeys.push_back(item.key());
  return vecKeys;
}

// The keys an embedded structure writes, in its order.
template <typename T>
std::vector<std::string> KeysOf(const T& value) {
  json::Object obj;
  // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
  // in a function that returns one. After a failure the keys written so far are still returned.
  EXPECT_TRUE(value.ToJSON(obj));
  return Keys(obj);
}

// Concatenates without sorting or removing duplicates, so the order of the parts is the expected
// order on the wire: Join({{"product"}, connect}) gives "product" first and then the connection
// keys.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> vecOut;
  for (const auto& part : parts) vecOut.insert(vecOut.end(), part.begin(), part.end());
  return vecOut;
}

class LibrarianRequestTypesTest : public velmora_test::TempDirTest {
 protected:
  // The type registry is filled only while the library is initialised, so this has to precede any
  // lookup by type name. Derived fixtures call this first and add their own parts afterwards.
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_TRUE(CVelmoraLib::InitLibrary());
  }
  void TearDown() override {
    CVelmoraLib::CleanupLibrary();
    TempDirTest::TearDown();
  }
  // As a member it is constructed before SetUp and destroyed after TearDown, so it outlives the
  // library's initialisation and cleanup. Messages pile up over a test; one that must see only
  // later messages calls Clear() first.
  LogCapture m_log;
};

struct FormCase {
  const char* szType;
  CLibrarianRequestPtr spRequest;
  std::vector<std::string> vecKeys;  // after "type"
};

// Every call builds new requests, so a test that changes one cannot disturb another. The keys of
// embedded structures come from their own ToJSON, so the table pins where a structure's keys go
// within the request, not what they are called.
std::vector<FormCase> FormCases() {
  const std::vector<std::string> ref = KeysOf(ProductRef());
  const std::vector<std::string> connect = KeysOf(ConnectData());
  return {
      {"AddSavePlayable", CLibrarianReq_AddSavePlayable::Create(SaveDesc()), KeysOf(SaveDesc())},
      {"AuthorizeInstallCWProductRef",
       CLibrarianReq_AuthorizeInstallCWProductRef::Create(ProductRef(), ConnectData(), true),
       Join({ref, connect, {"force_update"}})},
      {"AuthorizeRepairProduct", CLibrarianReq_AuthorizeRepairProduct::Create("Game", ConnectData()),
       Join({{"product"}, connect})},
      {"InstallLocalArchives",
       CLibrarianReq_InstallLocalArchives::Create("/tmp/archives dir", true),
       {"archives_dir", "force_wipe_content"}},
      {"KeepAlive", CLibrarianReq_KeepAlive::Create(), {}},
      {"PetitionForget", CLibrarianReq_PetitionForget::Create(7), {"token"}},
      {"PetitionStatus", CLibrarianReq_PetitionStatus::Create(7), {"token"}},
      {"PlayCWProductRef", CLibrarianReq_PlayCWProductRef::Create(ProductRef(), ConnectData()), Join({ref, connect})},
      {"Quit", CLibrarianReq_Quit::Create(), {}},
      {"StatusOfInstallCWProductRef", CLibrarianReq_StatusOfInstallCWProductRef::Create(ProductRef(), ConnectData()),
       Join({ref, connect})},
      {"StatusOfRepairProduct", CLibrarianReq_StatusOfRepairProduct::Create("Game", ConnectData()),
       Join({{"product"}, connect})},
      {"Test", CLibrarianReq_Test::Create("abc"), {"payload"}},
  };
}

TEST_F(LibrarianRequestTypesTest, EveryTypeIsRegisteredWritesItsKeysInOrderAndReadsThemBack) {
  const std::vector<FormCase> vecCases = FormCases();
  // The loop shows that each listed name is registered; the equal count adds that nothing else is.
  // A new request type therefore fails here until it gets a row in FormCases().
  EXPECT_EQ(vecCases.size(), CLibrarianRequestType::GetTypeMap().GetCount());
  for (const FormCase& c : vecCases) {
    SCOPED_TRACE(c.szType);
    const CLibrarianRequestType* pType = CLibrarianRequestType::GetType(c.szType);
    ASSERT_NE(nullptr, pType);
    // Compares addresses, not names: a request must point at the very type object the registry
    // hands out, and the same holds below for a request created by name.
    EXPECT_EQ(pType, c.spRequest->GetType());

    json::Object obj;
    ASSERT_TRUE(c.spRequest->ToJSON(obj));
    // "type" has to be the first key and the request's own keys must follow in table order, with
    // nothing extra at the end.
    EXPECT_EQ(Join({{"type"}, c.vecKeys}), Keys(obj));
    EXPECT_EQ(c.szType, obj.GetValue()["type"]);

    // The service's road: an empty request of the named type, filled from the text.
    CLibrarianRequestPtr spRead = CLibrarianRequestType::CreateRequest(c.szType);
    ASSERT_TRUE(spRead);
    EXPECT_EQ(pType, spRead->GetType());
    json::Object objParsed;
    ASSERT_TRUE(json::Object::FromText(obj.ToText(), objParsed));
    CBWString strError;
    ASSERT_TRUE(spRead->FromJSON(objParsed, strError)) << strError;
    json::Object objAgain;
    ASSERT_TRUE(spRead->ToJSON(objAgain));
    // Reading alone could succeed and still drop a field. Writing the filled request again exposes
    // that, since a lost value would come out as its default, and comparing texts also covers the
    // key order.
    EXPECT_EQ(obj.ToText(), objAgain.ToText());
  }
  // Exact names only, and nothing once the library is cleaned up.
  EXPECT_FALSE(CLibrarianRequestType::CreateRequest("quit"));
  EXPECT_TRUE(m_log.Contains("Unknown librarian request type: 'quit'"));
  // Empties the registry in the middle of the test. The name asked for next is 'Quit' with a
  // capital, so the earlier message about 'quit' cannot satisfy the second log check.
  CVelmoraLib::CleanupLibrary();
  EXPECT_FALSE(CLibrarianRequestType::CreateRequest("Quit"));
  EXPECT_TRUE(m_log.Contains("Unknown librarian request type: 'Quit'"));
  // Shows that the registry can be filled again, and leaves the library initialised for the
  // CleanupLibrary call in TearDown.
  ASSERT_TRUE(CVelmoraLib::InitLibrary());
  EXPECT_TRUE(CLibrarianRequestType::CreateRequest("Quit"));
}

TEST_F(LibrarianRequestTypesTest, PetitionTokenAndClientSideResultsNeverTravel) {
  auto spPetition = CLibrarianReq_PlayCWProductRef::Create(ProductRef(), ConnectData());
  // A petition's answer carries the token, which the request keeps in m_nPetitionToken. The same
  // request can be filed again, so a token written into its JSON would send stale state to the
  // librarian.
  ASSERT_TRUE(spPetition->HandleResponse(CLibrarianRes_Petition::Create(12)));
  EXPECT_EQ(12, spPetition->m_nPetitionToken);
  json::Object obj;
  ASSERT_TRUE(spPetition->ToJSON(obj));
  EXPECT_FALSE(obj.HasMember("token"));

  auto spQuit = CLibrarianReq_Quit::Create();
  ASSERT_TRUE(spQuit->HandleResponse(CLibrarianRes_OK::Create()));
  json::Object objQuit;
  ASSERT_TRUE(spQuit->ToJSON(objQuit));
  // The whole text is compared, so any extra key fails, including one for the quit result that the
  // OK answer has just set.
  EXPECT_EQ("{\"type\":\"Quit\"}", objQuit.ToText());
}

TEST_F(LibrarianRequestTypesTest, MissingOrMistypedKeysLeaveTheHelpersReason) {
  struct Case {
    const char* szType;
    CLibrarianRequestPtr spRequest;
    const char* szKey;
    // Because null means removal, this table cannot express a key that is present with a JSON
    // null.
    json::Value value;  // replaces the key's value; null removes the key
    const char* szError;
  };
  const Case kCases[] = {
      {"AuthorizeInstallCWProductRef",
       CLibrarianReq_AuthorizeInstallCWProductRef::Create(ProductRef(), ConnectData(), false), "force_update", nullptr,
       "Object didn't have 'force_update' property."},
      {"InstallLocalArchives", CLibrarianReq_InstallLocalArchives::Create("/a", false), "archives_dir", nullptr,
       "Object didn't have 'archives_dir' property."},
      {"InstallLocalArchives", CLibrarianReq_InstallLocalArchives::Create("/a", false), "force_wipe_content", nullptr,
       "Object didn't have 'force_wipe_content' property."},
      {"StatusOfRepairProduct", CLibrarianReq_StatusOfRepairProduct::Create("Game", ConnectData()), "product", nullptr,
       "Object didn't have 'product' property."},
      {"PlayCWProductRef", CLibrarianReq_PlayCWProductRef::Create(ProductRef(), ConnectData()), "cw_host", nullptr,
       "Object didn't have 'cw_host' property."},
      {"PetitionStatus", CLibrarianReq_PetitionStatus::Create(3), "token", "3", "Property 'token' was not a number"},
      {"Test", CLibrarianReq_Test::Create("x"), "payload", 5, "Property 'payload' was not a string"},
  };
  // Each request is written correctly first and then damaged in one key only, so the reported
  // reason can come from nothing else. For PetitionStatus the number 3 becomes the string "3",
  // which must be refused rather than converted.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.szType) + " " + c.szKey);
    json::Object obj;
    ASSERT_TRUE(c.spRequest->ToJSON(obj));
    // A copy, since the value is edited freely here and then wrapped into an object again by
    // FromValue.
    json::Value value = obj.GetValue();
    if (c.value.is_null()) {
      value.erase(c.szKey);
    } else {
      value[c.szKey] = c.value;
    }
    ASSERT_TRUE(json::Object::FromValue(value, obj));
    CBWString strError;
    EXPECT_FALSE(CLibrarianRequestType::CreateRequest(c.szType)->FromJSON(obj, strError));
    // Searches for the reason as a part of the error, so text added around it by an enclosing
    // reader does not break the test.
    EXPECT_NE(std::string::npos, strError.GetUTF8().find(c.szError)) << strError;
  }

  // A "type" of another request fails without touching the error text.
  json::Object objTest;
  ASSERT_TRUE(CLibrarianReq_Test::Create("x")->ToJSON(objTest));
  // A marker value: an empty string could not tell an untouched error from one that was cleared.
  CBWString strError("untouched");
  // KeepAlive has no keys besides "type", so the mismatch of types is the only thing that can make
  // this fail.
  EXPECT_FALSE(CLibrarianReq_KeepAlive::Create()->FromJSON(objTest, strError));
  EXPECT_EQ("untouched", strError);
  EXPECT_TRUE(
      m_log.Contains("Tried to fill a librarian request of type 'KeepAlive' from a JSON object of type 'Test'"));
}

TEST_F(LibrarianRequestTypesTest, NewProxyCredentialsChangeOnlyTheProxyKeys) {
  const CProxyCredentials objNew("ann", "n3w-pass");
  std::vector<CLibrarianReq_PetitionPtr> vecWithConnectData = {
      CLibrarianReq_StatusOfInstallCWProductRef::Create(ProductRef(), ConnectData()),
      CLibrarianReq_AuthorizeInstallCWProductRef::Create(ProductRef(), ConnectData(), true),
      CLibrarianReq_PlayCWProductRef::Create(ProductRef(), ConnectData()),
      CLibrarianReq_StatusOfRepairProduct::Create("Game", ConnectData()),
      CLibrarianReq_AuthorizeRepairProduct::Create("Game", ConnectData()),
  };
  for (const CLibrarianReq_PetitionPtr& spRequest : vecWithConnectData) {
    SCOPED_TRACE(spRequest->GetType()->GetTypeName().GetUTF8());
    json::Object objBefore;
    ASSERT_TRUE(spRequest->ToJSON(objBefore));
    ASSERT_TRUE(spRequest->UpdateProxyCredentials(objNew));
    json::Object objAfter;
    ASSERT_TRUE(spRequest->ToJSON(objAfter));
    // Starts from the JSON before the update and overwrites two keys. Equality with the JSON
    // afterwards then proves both that the new credentials arrived and that every other key kept
    // its value.
    json::Value expected = objBefore.GetValue();
    expected["proxy_username"] = "ann";
    expected["proxy_password"] = "n3w-pass";
    EXPECT_EQ(expected, objAfter.GetValue());
  }
  std::vector<CLibrarianReq_PetitionPtr> vecWithout = {CLibrarianReq_AddSavePlayable::Create(SaveDesc()),
                                                       CLibrarianReq_InstallLocalArchives::Create("/a", true)};
  for (const CLibrarianReq_PetitionPtr& spRequest : vecWithout) {
    json::Object objBefore;
    ASSERT_TRUE(spRequest->ToJSON(objBefore));
    // A petition without connection data has nowhere to put credentials, yet reports success.
    // Callers can thus update any of these petitions without knowing its type, and false keeps its
    // meaning of a real failure.
    EXPECT_TRUE(spRequest->UpdateProxyCredentials(objNew));
    json::Object objAfter;
    ASSERT_TRUE(spRequest->ToJSON(objAfter));
    EXPECT_EQ(objBefore, objAfter);
  }
}

TEST_F(LibrarianRequestTypesTest, AnswersOfTheWrongKindAreRefusedAndChangeNothing) {
  CChangePlanStatus objFinished;
  objFinished.SetState(CHANGE_STATE_FINISHED);

  auto spStatus = CLibrarianReq_PetitionStatus::Create(1);
  EXPECT_FALSE(spStatus->HandleResponse(CLibrarianRes_OK::Create()));
  // The refused OK must leave the state a new request starts with; only the matching answer on the
  // next line moves it to FINISHED.
  EXPECT_EQ(CHANGE_STATE_UNKNOWN, spStatus->m_objStatus.GetState());
  EXPECT_TRUE(spStatus->HandleResponse(CLibrarianRes_ChangePlanStatus::Create(objFinished)));
  EXPECT_EQ(CHANGE_STATE_FINISHED, spStatus->m_objStatus.GetState());

  auto spQuit = std::make_shared<CLibrarianReq_Quit>();
  EXPECT_FALSE(spQuit->HandleResponse(CLibrarianRes_Error::Create("no")));
  // The log quotes the condition that failed, which tells this refusal of an Error apart from a
  // refusal for some other reason.
  EXPECT_TRUE(m_log.ContainsSubstring("!spResponse->IsError()"));
  EXPECT_TRUE(spQuit->HandleResponse(CLibrarianRes_OK::Create()));
  EXPECT_TRUE(spQuit->m_bWillQuit);
  // No is a proper answer to Quit, so handling succeeds and only the flag turns false. It also
  // shows that a later answer replaces the result of an earlier one.
  EXPECT_TRUE(spQuit->HandleResponse(CLibrarianRes_No::Create()));
  EXPECT_FALSE(spQuit->m_bWillQuit);

  // Unlike Quit, KeepAlive accepts nothing but OK, so the same No is a failure here.
  EXPECT_FALSE(CLibrarianReq_KeepAlive::Create()->HandleResponse(CLibrarianRes_No::Create()));
  EXPECT_TRUE(m_log.ContainsSubstring("spResponse->IsOK()"));
  EXPECT_TRUE(CLibrarianReq_PetitionForget::Create(1)->HandleResponse(CLibrarianRes_OK::Create()));
  EXPECT_FALSE(CLibrarianReq_PetitionForget::Create(1)->HandleResponse(CLibrarianRes_Error::Create("no")));
  EXPECT_FALSE(CLibrarianReq_Test::Create("x")->HandleResponse(CLibrarianRes_OK::Create()));
  EXPECT_TRUE(m_log.ContainsSubstring("pTestResponse"));
  EXPECT_FALSE(CLibrarianReq_Test::Create("x")->HandleResponse(nullptr));

  auto spPetition = CLibrarianReq_AddSavePlayable::Create(SaveDesc());
  EXPECT_FALSE(spPetition->HandleResponse(CLibrarianRes_OK::Create()));
  // -1 stands for no petition on file. Zero could not serve, because it is the first token a
  // librarian gives out.
  EXPECT_EQ(-1, spPetition->m_nPetitionToken);
}

TEST_F(LibrarianRequestTypesTest, WithoutALibrarianOnlyKeepAliveIsAnswered) {
  for (const FormCase& c : FormCases()) {
    SCOPED_TRACE(c.szType);
    // Respond is called directly, with no socket between. A null librarian must still produce a
    // response object, since the asking side waits for an answer: OK for KeepAlive, an Error for
    // the rest.
    CLibrarianResponsePtr spResponse = c.spRequest->Respond(nullptr);
    ASSERT_TRUE(spResponse);
    if (std::string(c.szType) == "KeepAlive") {
      EXPECT_TRUE(spResponse->IsOK());
      continue;
    }
    CBWString strMessage;
    ASSERT_TRUE(spResponse->GetErrorMessage(strMessage));
    EXPECT_EQ("Missing librarian.", strMessage);
  }
}

// A client on a real socket, talking to the engine host through a REP server of the tests.
class LibrarianRoundTripTest : public LibrarianRequestTypesTest {
 protected:
  // The order matters: the handler needs the host, and the client needs the port, which is asked
  // for once the server has started. The FAIL behaviour with a bounded timeout turns a lost answer
  // into a failed test instead of a hang.
  void SetUp() override {
    LibrarianRequestTypesTest::SetUp();
    m_spHost = CLibrarianEngineHost::Create();
    ASSERT_TRUE(m_server.Start(velmora_test::LibrarianHandler(m_spHost)));
    m_spClient = CLibrarianUser::Create(m_server.GetPort(), CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL,
                                        velmora_test::HangBound(std::chrono::seconds(10)));
    ASSERT_TRUE(m_spClient);
  }
  // Takes things down in the reverse order of SetUp: the client goes while its server still runs,
  // and the library is cleaned up after both.
  void TearDown() override {
    m_spClient.reset();
    m_server.Stop();
    LibrarianRequestTypesTest::TearDown();
  }

  // Tests set the librarian's behaviour and read what it recorded directly through this pointer,
  // while m_spClient reaches the same host only through the socket.
  std::shared_ptr<CLibrarianEngineHost> m_spHost;
  velmora_test::CLibrarianTestServer m_server;
  CLibrarianUserPtr m_spClient;
};

TEST_F(LibrarianRoundTripTest, EveryPetitionReachesTheLibrarianWithItsArguments) {
  struct Case {
    const char* szOperation;
    // fnFile makes the call on the client side; fnCheck then looks at what the host recorded, so
    // the two together cover the whole way of the arguments.
    std::function<bool(CLibrarianBase&, int*)> fnFile;
    std::function<void(const FiledPetition&)> fnCheck;
  };
  const auto checkRef = [](const FiledPetition& p) {
    EXPECT_EQ(ProductRef(), p.objProductRef);
    EXPECT_EQ(ConnectData(), p.objConnectData);  // the proxy password travels to the librarian
  };
  const auto checkProduct = [](const FiledPetition& p) {
    EXPECT_EQ("Game", p.strProduct);
    EXPECT_EQ(ConnectData(), p.objConnectData);
  };
  const Case kCases[] = {
      {"PetitionStatusOfInstallCWProductRef",
       [](CLibrarianBase& l, int* pn) {
         return l.PetitionStatusOfInstallCWProductRef(pn, ProductRef(), ConnectData());
       },
       checkRef},
      {"PetitionAuthorizeInstallCWProductRef",
       [](CLibrarianBase& l, int* pn) {
         return l.PetitionAuthorizeInstallCWProductRef(pn, ProductRef(), ConnectData(), true);
       },
       [&](const FiledPetition& p) {
         checkRef(p);
         // The record has a single flag for whichever boolean an operation takes: the forced
         // update here, the forced wipe for local archives below. Passing true shows it was
         // carried over and not left at false.
         EXPECT_TRUE(p.bFlag);
       }},
      {"PetitionStatusOfRepairProduct",
       [](CLibrarianBase& l, int* pn) { return l.PetitionStatusOfRepairProduct(pn, "Game", ConnectData()); },
       checkProduct},
      {"PetitionAuthorizeRepairProduct",
       [](CLibrarianBase& l, int* pn) { return l.PetitionAuthorizeRepairProduct(pn, "Game", ConnectData()); },
       checkProduct},
      {"PetitionPlayCWProductRef",
       [](CLibrarianBase& l, int* pn) { return l.PetitionPlayCWProductRef(pn, ProductRef(), ConnectData()); },
       checkRef},
      {"PetitionAddSavePlayable", [](CLibrarianBase& l, int* pn) { return l.PetitionAddSavePlayable(pn, SaveDesc()); },
       [](const FiledPetition& p) {
         json::Object obj;
         ASSERT_TRUE(SaveDesc().ToJSON(obj));
         EXPECT_EQ(obj.ToText(), p.strSaveDescJSON);
       }},
      {"PetitionAuthorizeInstallLocalArchives",
       [](CLibrarianBase& l, int* pn) {
         // The path holds a space and a two-byte UTF-8 letter, so splitting, escaping or
         // re-encoding along the way would change it.
         return l.PetitionAuthorizeInstallLocalArchives(pn, "/tmp/archives dir/\xC3\xA9", true);
       },
       [](const FiledPetition& p) {
         EXPECT_EQ("/tmp/archives dir/\xC3\xA9", p.strArchivesDir);
         EXPECT_TRUE(p.bFlag);
       }},
  };
  int nExpectedToken = 0;
  // All cases share one host, so tokens run on from case to case: the third expects token 2 and
  // three petitions on record. The count also shows that one call files exactly one petition.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szOperation);
    // Neither a valid token nor the -1 of an unfiled petition, so the expected value can only have
    // been written by the call.
    int nToken = -5;
    ASSERT_TRUE(c.fnFile(*m_spClient, &nToken));
    EXPECT_EQ(nExpectedToken, nToken);  // tokens count from 0, so 0 is a valid one
    const std::vector<FiledPetition> vecPetitions = m_spHost->GetPetitions();
    ASSERT_EQ(static_cast<size_t>(nExpectedToken + 1), vecPetitions.size());
    EXPECT_EQ(c.szOperation, vecPetitions.back().strOperation);
    c.fnCheck(vecPetitions.back());
    ++nExpectedToken;
  }
  EXPECT_FALSE(m_spClient->PetitionPlayCWProductRef(nullptr, ProductRef(), ConnectData()));
  EXPECT_TRUE(m_log.ContainsSubstring("pnPetitionToken"));
  // The password went to the librarian, and nowhere into the log.
  EXPECT_FALSE(m_log.ContainsSubstring(kPassword));
}

TEST_F(LibrarianRoundTripTest, StatusForgetQuitKeepAliveAndTestAnswerAsTheLibrarianSays) {
  m_spHost->SetStatusScript([](const FiledPetition&, int nPoll) {
    CChangePlanStatus objStatus;
    objStatus.SetState(nPoll == 0 ? CHANGE_STATE_READY_TO_START : CHANGE_STATE_IN_PROGRESS);
    return objStatus;
  });
  int nToken = -1;
  ASSERT_TRUE(m_spClient->PetitionPlayCWProductRef(&nToken, ProductRef(), ConnectData()));

  CChangePlanStatus objStatus;
  ASSERT_TRUE(m_spClient->RequestPetitionStatus(nToken, &objStatus));
  EXPECT_EQ(CHANGE_STATE_READY_TO_START, objStatus.GetState());
  ASSERT_TRUE(m_spClient->RequestPetitionStatus(nToken, &objStatus));
  EXPECT_EQ(CHANGE_STATE_IN_PROGRESS, objStatus.GetState());
  // A token the librarian never gave answers a status in state ERROR, not an Error.
  ASSERT_TRUE(m_spClient->RequestPetitionStatus(99, &objStatus));
  EXPECT_EQ(CHANGE_STATE_ERROR, objStatus.GetState());
  EXPECT_FALSE(m_spClient->RequestPetitionStatus(nToken, nullptr));

  // Quit while a petition is held: No, and the call still succeeds.
  bool bWillQuit = true;
  // bWillQuit starts as true, so the No has to overwrite it. The return value tells whether the
  // question was answered, the flag what the answer was.
  ASSERT_TRUE(m_spClient->RequestQuit(&bWillQuit));
  EXPECT_FALSE(bWillQuit);
  EXPECT_TRUE(m_spClient->RequestPetitionForget(99));
  EXPECT_TRUE(m_spClient->RequestPetitionForget(nToken));
  // Forgetting a token that was never given succeeds and is still recorded, but it releases
  // nothing. Only forgetting the held petition lets the next quit be answered with OK.
  EXPECT_EQ((std::vector<int>{99, nToken}), m_spHost->GetForgetRequests());
  ASSERT_TRUE(m_spClient->RequestQuit(&bWillQuit));
  EXPECT_TRUE(bWillQuit);
  // The answer may be ignored here, whereas a null status or a null petition token makes its call
  // fail.
  EXPECT_TRUE(m_spClient->RequestQuit(nullptr));

  EXPECT_TRUE(m_spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));
  // Only a-z change; bytes above 127 come back as they went.
  EXPECT_TRUE(m_spClient->MakeRequest(CLibrarianReq_Test::Create("abc \xC3\xA9t\xC3\xA9 9z")));
  EXPECT_TRUE(m_log.Contains("Received 'abc \xC3\xA9t\xC3\xA9 9z'"));
  // Both ends run in this process, so one capture sees the text as it arrived and as it came back.
  // Upper-casing works byte by byte: the t between the two accented letters changes, their bytes
  // C3 A9 do not.
  EXPECT_TRUE(m_log.Contains("Sent: 'abc \xC3\xA9t\xC3\xA9 9z' Received: 'ABC \xC3\xA9T\xC3\xA9 9Z'"));
  EXPECT_TRUE(m_spClient->GatewayThreadUpdate());
  EXPECT_TRUE(m_spClient->MainThreadUpdate());
}

TEST_F(LibrarianRoundTripTest, RefusedOperationsAnswerErrorsNamingWhatFailed) {
  m_spHost->SetRefuseEverything(true);
  const CBWString strRef = ProductRef().ToDebugString();
  const CBWString strSave = SaveDesc().ToDebugString();
  struct Case {
    CLibrarianRequestPtr spRequest;
    // Compared in full, so the closing full stop counts: the messages for forget, status and quit
    // have none.
    std::string strMessage;
  };
  const Case kCases[] = {
      {CLibrarianReq_AddSavePlayable::Create(SaveDesc()),
       "Failed to request add save playable " + strSave.GetUTF8() + "."},
      {CLibrarianReq_AuthorizeInstallCWProductRef::Create(ProductRef(), ConnectData(), false),
       "Failed to request authorization of installing " + strRef.GetUTF8() + "."},
      {CLibrarianReq_AuthorizeRepairProduct::Create("Game", ConnectData()),
       "Failed to request authorization of repairing Game."},
      {CLibrarianReq_InstallLocalArchives::Create("/a b", true), "Failed to request install archive dir '/a b'."},
      {CLibrarianReq_PetitionForget::Create(4), "Failed to request forgetting petition 4"},
      {CLibrarianReq_PetitionStatus::Create(4), "Failed to request the status of petition 4"},
      {CLibrarianReq_PlayCWProductRef::Create(ProductRef(), ConnectData()),
       "Failed to request play of " + strRef.GetUTF8() + "."},
      {CLibrarianReq_Quit::Create(), "Failed to request quit"},
      {CLibrarianReq_StatusOfInstallCWProductRef::Create(ProductRef(), ConnectData()),
       "Failed to request status of installing " + strRef.GetUTF8() + "."},
      {CLibrarianReq_StatusOfRepairProduct::Create("Game", ConnectData()),
       "Failed to request status of repairing Game."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.strMessage);
    // With an error text the exchange succeeds and hands the refusal over.
    CBWString strError;
    // True means only that an answer came back. A caller that passes an error text has to look at
    // it to learn that the operation was refused.
    EXPECT_TRUE(m_spClient->MakeRequest(c.spRequest, &strError));
    EXPECT_EQ(c.strMessage, strError.GetUTF8());
    // Without one it fails and logs the refusal.
    m_log.Clear();
    // Sends the same request object a second time, now without an error text. The log was cleared
    // just before, so the message checked next must come from this call.
    EXPECT_FALSE(m_spClient->MakeRequest(c.spRequest));
    EXPECT_TRUE(m_log.Contains("Received error response: " + c.strMessage));
  }
  // KeepAlive needs nothing of the librarian.
  EXPECT_TRUE(m_spClient->MakeRequest(CLibrarianReq_KeepAlive::Create()));

  // The operations report the refusal as a failure and leave their outputs alone.
  int nToken = 42;
  // 42 is a marker no petition was given, so finding it afterwards proves that the refused call
  // did not write to the output.
  EXPECT_FALSE(m_spClient->PetitionAuthorizeInstallLocalArchives(&nToken, "/a", false));
  EXPECT_EQ(42, nToken);
  CChangePlanStatus objStatus;
  // FINISHED differs both from the UNKNOWN of a new status and from ERROR, so a reset or an error
  // written by the refused call would be noticed.
  objStatus.SetState(CHANGE_STATE_FINISHED);
  EXPECT_FALSE(m_spClient->RequestPetitionStatus(1, &objStatus));
  EXPECT_EQ(CHANGE_STATE_FINISHED, objStatus.GetState());
  bool bWillQuit = true;
  EXPECT_FALSE(m_spClient->RequestQuit(&bWillQuit));
  // After a refusal the flag still holds what the caller put in, here true, although nobody agreed
  // to quit. Callers must test the return value before they read it.
  EXPECT_TRUE(bWillQuit);
  EXPECT_FALSE(m_spClient->RequestPetitionForget(1));
}

}  // namespace
