// The request and response framework, the response types and their registry, driven the
// way the client, the service and the in-process engine use them.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/protocol/librarian_base.h"
#include "core/protocol/librarian_req_petition.h"
#include "core/protocol/librarian_request.h"
#include "core/protocol/librarian_res_change_plan_status.h"
#include "core/protocol/librarian_res_error.h"
#include "core/protocol/librarian_res_no.h"
#include "core/protocol/librarian_res_ok.h"
#include "core/protocol/librarian_res_petition.h"
#include "core/protocol/librarian_res_test.h"
#include "core/protocol/librarian_response.h"
#include "core/velmora_lib.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// The check does not stop the test, as a function with a result cannot use ASSERT. The error text
// says why the literal did not parse.
json::Object Parse(const std::string& strText) {
  json::Object obj;
  CBWString strError;
  EXPECT_TRUE(json::Object::FromText(strText, obj, &strError)) << strError;
  return obj;
}

// A librarian that hands out one fixed token and remembers what it was asked.
class CFakeLibrarian final : public CLibrarianBase {
 public:
  static std::shared_ptr<CFakeLibrarian> Create() { return std::make_shared<CFakeLibrarian>(); }

  // The in-process road in one call: the request answers itself through this librarian, then takes
  // in its own answer. An error answer ends it early with its message, and HandleResponse is not
  // called, so the request keeps the token it had. pStrError may be null when the caller does not
  // want the text.
  bool MakeRequest(CLibrarianRequestPtr spRequest, CBWString* pStrError) override {
    CLibrarianResponsePtr spResponse = spRequest->Respond(this);
    CBWString strMessage;
    // GetErrorMessage is true only for an Error response, so it serves both as the test and as the
    // way to get the text.
    if (spResponse->GetErrorMessage(strMessage)) {
      if (pStrError != nullptr) *pStrError = strMessage;
      return false;
    }
    return spRequest->HandleResponse(spResponse);
  }
  // The arguments are recorded and the token is set before the outcome is decided, so a refused
  // call also leaves its traces here. The caller must go by the returned value and not by the
  // token.
  bool PetitionStatusOfInstallCWProductRef(int* pnPetitionToken, const CCWProductRef& rProductRef,
                                           const CCWConnectData& rCWConnectData) override {
    m_objProductRef = rProductRef;
    m_objConnectData = rCWConnectData;
    *pnPetitionToken = 42;
    return m_bSucceed;
  }
  // This and the petitions below refuse, so a request that took the wrong road would fail instead
  // of passing unnoticed.
  bool PetitionAuthorizeInstallCWProductRef(int*, const CCWProductRef&, const CCWConnectData&, bool) override {
    return false;
  }
  bool PetitionStatusOfRepairProduct(int*, const CBWString&, const CCWConnectData&) override { return false; }
  bool PetitionAuthorizeRepairProduct(int*, const CBWString&, const CCWConnectData&) override { return false; }
  bool PetitionPlayCWProductRef(int*, const CCWProductRef&, const CCWConnectData&) override { return false; }
  bool PetitionAddSavePlayable(int*, const CSavePlayableDesc&) override { return false; }
  bool PetitionAuthorizeInstallLocalArchives(int*, const CBWString&, bool) override { return false; }
  bool RequestPetitionStatus(int, CChangePlanStatus*) override { return false; }
  bool RequestPetitionForget(int) override { return false; }
  bool RequestQuit(bool*) override { return false; }
  bool GatewayThreadUpdate() override { return true; }
  bool MainThreadUpdate() override { return true; }

  // Set to false by a test to make the status petition fail; it does not touch the other calls.
  bool m_bSucceed = true;
  CCWProductRef m_objProductRef;
  CCWConnectData m_objConnectData;
};

// A petition request of the tests' own, shaped like the ones that carry a product
// reference and connect data.
class CTestPetitionRequest : public CLibrarianReq_Petition {
 public:
  static CLibrarianRequestPtr Create() { return std::make_shared<CTestPetitionRequest>(); }
  // Defined further down, because it hands out the address of a type object that itself needs this
  // class's Create.
  static const CLibrarianRequestType* GetStaticRequestType();
  const CLibrarianRequestType* GetType() const override { return GetStaticRequestType(); }

  // The base goes first so that "type" is the leading key, followed by the product reference and
  // the connect data. The three write into one flat object, so their keys must not collide. A
  // failed part stops the rest.
  bool ToJSON(json::Object& rRequest) const override {
    return CLibrarianRequest::ToJSON(rRequest) && m_objProductRef.ToJSON(rRequest) && m_objConnectData.ToJSON(rRequest);
  }
  // The base checks the type before anything is filled: an object of another type leaves the
  // product reference and connect data untouched. The error text comes from the first part that
  // fails.
  bool FromJSON(const json::Object& rRequest, CBWString& rStrError) override {
    return CLibrarianRequest::FromJSON(rRequest, rStrError) && m_objProductRef.FromJSON(rRequest, &rStrError) &&
           m_objConnectData.FromJSON(rRequest, &rStrError);
  }
  // Turns the librarian's yes or no into a response: a Petition with the token on success, an
  // Error with a message otherwise. It returns a response on each path, which MakeRequest relies
  // on when it uses the result without a null check.
  CLibrarianResponsePtr Respond(CLibrarianBase* pLibrarian) override {
    if (pLibrarian == nullptr) return CLibrarianRes_Error::Create("Missing librarian.");
    // Starts at -1, the value for no petition. On failure it is dropped, whatever the librarian
    // wrote into it.
    int nToken = -1;
    if (!pLibrarian->PetitionStatusOfInstallCWProductRef(&nToken, m_objProductRef, m_objConnectData)) {
      return CLibrarianRes_Error::Create("Failed to request status of installing %s.",
                                         m_objProductRef.ToDebugString().c_str());
    }
    return CLibrarianRes_Petition::Create(nToken);
  }
  // Replaces the credentials and leaves host and port as they are. Nothing is sent here; the next
  // Respond passes them on. True says that this request has a place for credentials.
  bool UpdateProxyCredentials(const CProxyCredentials& rCredentials) override {
    m_objConnectData.m_objProxyCredentials = rCredentials;
    return true;
  }

  CCWProductRef m_objProductRef;
  CCWConnectData m_objConnectData;
};

// Building the type object does not register it. Until a test registers it by hand, the name is
// unknown to CreateRequest, and one test below depends on that.
CLibrarianRequestType g_typeTestPetition("TestOnlyPetition", &CTestPetitionRequest::Create);
CLibrarianRequestType g_typeOtherRequest("TestOnlyOther", nullptr);
const CLibrarianRequestType* CTestPetitionRequest::GetStaticRequestType() { return &g_typeTestPetition; }

// Returns the concrete type rather than the base pointer, so that tests can reach the product
// reference and connect data. A new request is made each time, with no token yet.
std::shared_ptr<CTestPetitionRequest> MakePetition() {
  auto spRequest = std::make_shared<CTestPetitionRequest>();
  spRequest->m_objProductRef = CCWProductRef::CreateForPlayableHash("Game", "abc");
  spRequest->m_objConnectData = CCWConnectData("cw.example", 80, CProxyCredentials("joe", "s3cret-pw"));
  return spRequest;
}

// Response types can be found by name only between InitLibrary and CleanupLibrary, so each test
// gets its own pair. The log capture is a member and so exists before SetUp; it can already hold
// lines from the start of the library when a test begins.
class LibrarianMessageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(CVelmoraLib::InitLibrary()); }
  void TearDown() override { CVelmoraLib::CleanupLibrary(); }
  LogCapture m_log;
};

// To be kept in step with the registry: a new response type has to be added here, or the count in
// the next test no longer fits.
const char* const kResponseNames[] = {"ChangePlanStatus", "Error", "No", "OK", "Petition", "Test"};

TEST_F(LibrarianMessageTest, EveryRegisteredResponseIsMadeByNameWrittenAndDecoded) {
  // The count catches a registered type missing from the list, while the loop catches a listed
  // name missing from the registry.
  EXPECT_EQ(std::size(kResponseNames), CLibrarianResponseType::GetTypeMap().GetCount());
  for (const char* szName : kResponseNames) {
    SCOPED_TRACE(szName);
    const CLibrarianResponseType* pType = CLibrarianResponseType::GetType(szName);
    ASSERT_NE(nullptr, pType);
    EXPECT_TRUE(pType->IsRegistered());
    CLibrarianResponsePtr spResponse = CLibrarianResponseType::CreateResponse(szName);
    ASSERT_TRUE(spResponse);
    // Pointers are compared, not names: there is one type object per response type, and the
    // registry and the response must lead to the same one.
    EXPECT_EQ(pType, spResponse->GetType());
    EXPECT_EQ(szName, pType->GetTypeName());

    json::Object obj;
    ASSERT_TRUE(spResponse->ToJSON(obj));
    // "type" has to be the first key, also for responses that bring keys of their own.
    EXPECT_EQ("type", obj.GetValue().begin().key());
    EXPECT_EQ(szName, obj.GetValue()["type"]);
    // Decoding starts from the text alone: the name in "type" picks the class, and the new
    // response then reads its own keys. A response made by name must therefore write every key its
    // reader requires, even with default values.
    CLibrarianResponsePtr spDecoded = CLibrarianResponse::Create(Parse(obj.ToText()));
    ASSERT_TRUE(spDecoded);
    EXPECT_EQ(pType, spDecoded->GetType());
    EXPECT_EQ(std::string(szName) == "OK", spDecoded->IsOK());
    EXPECT_EQ(std::string(szName) == "Error", spDecoded->IsError());
  }
}

TEST_F(LibrarianMessageTest, UnknownNamesAreRefused) {
  // Names are matched exactly: "ok" is not "OK", and the empty text is looked up like any other
  // name.
  for (const char* szName : {"ok", "Bogus", ""}) {
    SCOPED_TRACE(szName);
    EXPECT_FALSE(CLibrarianResponseType::CreateResponse(szName));
    EXPECT_TRUE(m_log.Contains(std::string("Unknown librarian response type: '") + szName + "'"));
  }
  // The type object exists in this program, but nothing has registered it in this test, so the
  // lookup has to fail.
  EXPECT_FALSE(CLibrarianRequestType::CreateRequest("TestOnlyPetition"));
  EXPECT_TRUE(m_log.Contains("Unknown librarian request type: 'TestOnlyPetition'"));
  EXPECT_FALSE(CLibrarianResponse::Create(Parse(R"({"type":"Bogus"})")));
  EXPECT_TRUE(m_log.Contains("Creation of spResponse failed"));

  // After the cleanup even a built-in name is unknown, so a lookup does not bring the types back
  // by itself. The library is started again below, which also gives TearDown something to clean
  // up.
  CVelmoraLib::CleanupLibrary();
  m_log.Clear();
  EXPECT_FALSE(CLibrarianResponseType::CreateResponse("OK"));
  EXPECT_TRUE(m_log.Contains("Unknown librarian response type: 'OK'"));
  // Every flag was cleared, so the types register again.
  ASSERT_TRUE(CVelmoraLib::InitLibrary());
  EXPECT_TRUE(CLibrarianResponseType::CreateResponse("OK"));
}

// Each response type insists on its own keys with the right JSON type and ignores keys it does not
// know.
TEST_F(LibrarianMessageTest, ResponsesDecodeOnlyWithTheirKeys) {
  struct Case {
    const char* szJSON;
    const char* szType;  // null: does not decode
  };
  // An Error needs its message as a string, but an empty one will do. A Petition needs a number,
  // so "7" is refused while 7 is taken. The last status case has good state and reason texts and
  // still fails, because the costs, the progress, the locks and the PID are missing.
  const Case kCases[] = {
      {R"({"type":"OK","extra":1,"message":"x"})", "OK"},
      {R"({"type":"No"})", "No"},
      {R"({})", nullptr},
      {R"({"type":5})", nullptr},
      {R"({"type":"Error"})", nullptr},
      {R"({"type":"Error","message":""})", "Error"},
      {R"({"type":"Error","message":7})", nullptr},
      {R"({"type":"Petition"})", nullptr},
      {R"({"type":"Petition","token":"7"})", nullptr},
      {R"({"type":"Petition","token":7})", "Petition"},
      {R"({"type":"Test"})", nullptr},
      {R"({"type":"Test","payload":"ABC"})", "Test"},
      {R"({"type":"ChangePlanStatus"})", nullptr},
      {R"({"type":"ChangePlanStatus","update_state":"FINISHED","blocked_reason":"NOT_BLOCKED"})", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szJSON);
    // Cleared per case, so the word looked for below comes from this decoding and not from an
    // earlier one.
    m_log.Clear();
    CLibrarianResponsePtr spResponse = CLibrarianResponse::Create(Parse(c.szJSON));
    if (c.szType == nullptr) {
      EXPECT_FALSE(spResponse);
      EXPECT_TRUE(m_log.ContainsSubstring("failed"));
      continue;
    }
    ASSERT_TRUE(spResponse);
    EXPECT_EQ(c.szType, spResponse->GetType()->GetTypeName());
  }

  // Decoded values, and an OK with extra keys writes "type" alone.
  auto spOK = CLibrarianResponse::Create(Parse(R"({"type":"OK","extra":1})"));
  json::Object objOK;
  ASSERT_TRUE(spOK->ToJSON(objOK));
  EXPECT_EQ(R"({"type":"OK"})", objOK.ToText());
  auto spPetition = CLibrarianResponse::Create(Parse(R"({"type":"Petition","token":7})"));
  // The cast does no check at run time. It is right here because the "type" in the text decides
  // the class that was made.
  EXPECT_EQ(7, std::static_pointer_cast<CLibrarianRes_Petition>(spPetition)->m_nToken);
  auto spTest = CLibrarianResponse::Create(Parse(R"({"type":"Test","payload":"ABC"})"));
  EXPECT_EQ("ABC", std::static_pointer_cast<CLibrarianRes_Test>(spTest)->m_strPayload);
  // Filled beforehand to tell an empty message from one that was not written: the call has to
  // replace this text with an empty one.
  CBWString strMessage = "unchanged";
  auto spError = CLibrarianResponse::Create(Parse(R"({"type":"Error","message":""})"));
  EXPECT_TRUE(spError->GetErrorMessage(strMessage));
  EXPECT_EQ("", strMessage);

  // A response filled from another type's object refuses it.
  m_log.Clear();
  // Calling FromJSON directly goes past the choice by name, so the response has to check the type
  // itself.
  CLibrarianRes_OK objOKResponse;
  EXPECT_FALSE(objOKResponse.FromJSON(Parse(R"({"type":"No"})")));
  EXPECT_TRUE(m_log.Contains("Tried to fill a librarian response of type 'OK' from a JSON object of type 'No'"));
}

TEST_F(LibrarianMessageTest, ResponseMakersAndErrorMessages) {
  json::Object objPetition;
  ASSERT_TRUE(CLibrarianRes_Petition::Create()->ToJSON(objPetition));
  // The unset token is -1. JSON numbers are written here as floating point, hence -1.0; a peer
  // must accept that form for an integer.
  EXPECT_EQ(R"({"type":"Petition","token":-1.0})", objPetition.ToText());

  auto spError = CLibrarianRes_Error::Create("Failed to request forgetting petition %d", 12);
  CBWString strMessage;
  ASSERT_TRUE(spError->GetErrorMessage(strMessage));
  EXPECT_EQ("Failed to request forgetting petition 12", strMessage);
  // Formatted text is cut at 2047 bytes; a text given whole is kept whole.
  const std::string strLong(3000, 'x');
  // 3000 bytes go in through the format and 2047 come out. No error is raised for the part that is
  // lost, so long texts should use the form that takes a whole string.
  EXPECT_EQ(2047u, CLibrarianRes_Error::Create("%s", strLong.c_str())->m_strMessage.size());
  EXPECT_EQ(3000u, CLibrarianRes_Error::Create(CBWString(strLong.data(), strLong.size()))->m_strMessage.size());

  // Only an Error has a message; the text is left alone otherwise.
  for (const char* szName : {"OK", "No", "Petition", "Test", "ChangePlanStatus"}) {
    SCOPED_TRACE(szName);
    m_log.Clear();
    CBWString strText = "unchanged";
    // Asking a response that is no Error is a normal answer of false, yet it leaves a line in the
    // log.
    EXPECT_FALSE(CLibrarianResponseType::CreateResponse(szName)->GetErrorMessage(strText));
    EXPECT_EQ("unchanged", strText);
    EXPECT_TRUE(m_log.Contains("pErrorResponse is NULL"));
  }
}

TEST_F(LibrarianMessageTest, StatusResponseCarriesTheStatusButNoPassword) {
  CChangePlanStatus status(CHANGE_STATE_READY_TO_START, CChangeCost(10, 20, 0));
  // The marking replaces READY_TO_START with BLOCKED, which is the state expected in the JSON
  // below; the cost given at the start stays.
  ASSERT_TRUE(status.MarkBlockedByInvalidProxyCredentials("proxy", "realm", {"joe", "s3cret-pw"}));
  json::Object obj;
  ASSERT_TRUE(CLibrarianRes_ChangePlanStatus::Create(status)->ToJSON(obj));
  const std::string strText = obj.ToText();
  // The text must begin this way: the status keys stand directly beside "type" in one flat object,
  // not in an object of their own.
  EXPECT_EQ(0u, strText.find(R"({"type":"ChangePlanStatus","update_state":"BLOCKED","blocked_reason":"5",)"));
  EXPECT_EQ(std::string::npos, strText.find("s3cret-pw"));

  auto spDecoded = CLibrarianResponse::Create(Parse(strText));
  ASSERT_TRUE(spDecoded);
  // The reference points into the decoded response, so spDecoded has to stay alive as long as read
  // is used.
  const CChangePlanStatus& read = std::static_pointer_cast<CLibrarianRes_ChangePlanStatus>(spDecoded)->m_objStatus;
  EXPECT_EQ(CHANGE_STATE_BLOCKED, read.GetState());
  EXPECT_EQ(BLOCKED_BY_PROXY_AUTH, read.GetBlockedReason());
  EXPECT_EQ(CChangeCost(10, 20, 0), read.GetCost());
  EXPECT_EQ("joe", read.m_objInvalidProxyCredentials.m_strUsername);
}

TEST_F(LibrarianMessageTest, RequestsWriteTypeFirstReadBackAndRefuseAnotherType) {
  // Needed for CreateRequest further down. InitLibrary does not know this type, so the request
  // registry has to be told by hand.
  ASSERT_TRUE(CLibrarianRequestType::GetTypeMap().Register(&g_typeTestPetition));
  auto spRequest = MakePetition();
  spRequest->m_nPetitionToken = 9;  // a token never travels in the request
  json::Object obj;
  // Unlike a status, a request does carry the proxy password, since the receiver needs it to
  // connect. The port becomes 80.0, as numbers are written as floating point.
  ASSERT_TRUE(spRequest->ToJSON(obj));
  EXPECT_EQ(
      R"({"type":"TestOnlyPetition","product_ref_type":"PLAYABLE_HASH","product_name":"Game","playable_hash":"abc",)"
      R"("cw_host":"cw.example","cw_port":80.0,"proxy_username":"joe","proxy_password":"s3cret-pw"})",
      obj.ToText());

  // The service's road: made by name, filled from the object.
  CLibrarianRequestPtr spRead = CLibrarianRequestType::CreateRequest("TestOnlyPetition");
  ASSERT_TRUE(spRead);
  CBWString strError;
  ASSERT_TRUE(spRead->FromJSON(Parse(obj.ToText()), strError)) << strError;
  auto spTyped = std::static_pointer_cast<CTestPetitionRequest>(spRead);
  EXPECT_EQ(spRequest->m_objProductRef, spTyped->m_objProductRef);
  EXPECT_EQ(spRequest->m_objConnectData, spTyped->m_objConnectData);
  // The sender held token 9, but the reader still has -1: the JSON has no token, and the reading
  // does not make one up.
  EXPECT_EQ(-1, spTyped->GetPetitionToken());

  struct Case {
    const char* szJSON;
    // Compared as the start of the text. For the object of another type this is the caller's own
    // "before", so there the log alone tells what went wrong.
    const char* szError;  // what the caller is told
    const char* szLog;
  };
  // The cases follow the order of reading: a missing type, a type that is no string, another
  // type's name, and last a good type whose connect data lacks the port. The last gets past the
  // base and the product reference, so its error comes from the third part.
  const Case kCases[] = {
      {R"({"product_ref_type":"PRODUCT"})", "Object didn't have 'type' property.",
       "Object didn't have 'type' property."},
      {R"({"type":1})", "Property 'type' was not a string: ", "Property 'type' was not a string: "},
      // Another type's object leaves the caller's text as it was.
      {R"({"type":"TestOnlyOther"})", "before",
       "Tried to fill a librarian request of type 'TestOnlyPetition' from a JSON object of type 'TestOnlyOther'"},
      {R"({"type":"TestOnlyPetition","product_ref_type":"PRODUCT","product_name":"G","cw_host":"h"})",
       "Object didn't have 'cw_port' property.", "Object didn't have 'cw_port' property."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szJSON);
    m_log.Clear();
    // A new request for each case, so nothing filled by an earlier one is carried over.
    CTestPetitionRequest request;
    CBWString strCaseError = "before";
    EXPECT_FALSE(request.FromJSON(Parse(c.szJSON), strCaseError));
    EXPECT_EQ(0u, strCaseError.find(c.szError)) << strCaseError;
    EXPECT_TRUE(m_log.ContainsSubstring(c.szLog));
  }
}

TEST_F(LibrarianMessageTest, LoggedRequestsHaveTheirPasswordMasked) {
  const CBWString strLogText = MakePetition()->ToLogText();
  EXPECT_EQ(std::string::npos, strLogText.find("s3cret-pw"));
  // The mask has eight stars although the password has nine characters, so the log does not give
  // away its length. The user name stays readable.
  EXPECT_NE(std::string::npos, strLogText.find(R"("proxy_password":"********")"));
  EXPECT_NE(std::string::npos, strLogText.find(R"("proxy_username":"joe")"));
}

// HandleResponse takes a token only from a Petition response. An OK is refused as well: without a
// token the request could not be followed up.
TEST_F(LibrarianMessageTest, PetitionKeepsTheTokenOfAPetitionAnswerOnly) {
  struct Case {
    const char* szName;
    CLibrarianResponsePtr spResponse;
    bool bHandled;
    int nToken;
    const char* szLog;
  };
  const Case kCases[] = {
      {"petition", CLibrarianRes_Petition::Create(12), true, 12, nullptr},
      {"ok", CLibrarianRes_OK::Create(), false, -1, "pStatusResponse is NULL"},
      {"status", CLibrarianRes_ChangePlanStatus::Create(), false, -1, "pStatusResponse is NULL"},
      {"null", CLibrarianResponsePtr(), false, -1, "Handed in NULL spResponse"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    m_log.Clear();
    // Made anew per case. With a shared request, the 12 from the first case would still be there
    // when the later ones expect -1.
    auto spRequest = MakePetition();
    EXPECT_EQ(c.bHandled, spRequest->HandleResponse(c.spResponse));
    EXPECT_EQ(c.nToken, spRequest->GetPetitionToken());
    if (c.szLog != nullptr) {
      EXPECT_TRUE(m_log.Contains(c.szLog));
    }
  }
}

TEST_F(LibrarianMessageTest, InProcessRoadThroughTheLibrarianInterface) {
  std::shared_ptr<CFakeLibrarian> spFake = CFakeLibrarian::Create();
  // Two pointers to one object: calls go through the interface as a real caller's would, while
  // spFake gives access to what was recorded.
  CLibrarianBasePtr spLibrarian = spFake;
  auto spRequest = MakePetition();
  ASSERT_TRUE(spLibrarian->MakeRequest(spRequest));
  // The 42 has gone the whole way round: written by the fake, put into a Petition response by
  // Respond, and kept by HandleResponse.
  EXPECT_EQ(42, spRequest->GetPetitionToken());
  EXPECT_EQ(spRequest->m_objConnectData, spFake->m_objConnectData);

  // New credentials go out with the next filing.
  ASSERT_TRUE(spRequest->UpdateProxyCredentials(CProxyCredentials("ann", "pw2")));
  // The same request object is filed a second time; Respond reads the connect data at that moment,
  // so no new request is needed after a change of credentials.
  ASSERT_TRUE(spLibrarian->MakeRequest(spRequest));
  EXPECT_EQ(CProxyCredentials("ann", "pw2"), spFake->m_objConnectData.m_objProxyCredentials);

  spFake->m_bSucceed = false;
  auto spRefused = MakePetition();
  CBWString strError;
  EXPECT_FALSE(spLibrarian->MakeRequest(spRefused, &strError));
  // The text is formatted in Respond from the product reference and passed on by MakeRequest
  // without change.
  EXPECT_EQ("Failed to request status of installing PLAYABLE_HASH: 'Game' 'abc'.", strError);
  // The fake did write 42 before it refused, but Respond answered with an Error, so the number did
  // not reach the request.
  EXPECT_EQ(-1, spRefused->GetPetitionToken());
}

}  // namespace
