// CPocketDispatchMessage: a report from the pocket server to its controller, one JSON object
// whose first member "type" names it: "pocket_status", "pocket_error", "pocket_saving",
// "pocket_saved", "pocket_suspended" and "request_suspend". The server and its operations
// create them on any thread; the gateway writes and sends them on its listen thread, calling
// the hooks before and after. Immutable once created; shared by whoever holds one.
#pragma once

#include <memory>
#include <optional>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/pocket/pocket_resume_time.h"
#include "core/pocket/pocket_server_status.h"

class CPocketServer;
class CPocketDispatchMessage;
using CPocketDispatchMessagePtr = std::shared_ptr<CPocketDispatchMessage>;

class CPocketDispatchMessage {
 public:
  virtual ~CPocketDispatchMessage() = default;
  virtual const char* GetTypeName() const = 0;
  // Writes "type"; the classes then write their members in order.
  virtual bool ToJSON(json::Object& rMsg) const;
  virtual bool PreSendExecute(CPocketServer* pPocketServer);
  virtual bool PostSendExecute(CPocketServer* pPocketServer);
};

class CPocketDispatchMsg_PocketStatus : public CPocketDispatchMessage {
 public:
  explicit CPocketDispatchMsg_PocketStatus(PocketServerStatus eStatus) : m_eStatus(eStatus) {}
  static CPocketDispatchMessagePtr Create(PocketServerStatus eStatus);
  const char* GetTypeName() const override { return "pocket_status"; }
  bool ToJSON(json::Object& rMsg) const override;

 private:
  PocketServerStatus m_eStatus;
};

class CPocketDispatchMsg_PocketError : public CPocketDispatchMessage {
 public:
  explicit CPocketDispatchMsg_PocketError(const CBWString& rStrDescription) : m_strDescription(rStrDescription) {}
  static CPocketDispatchMessagePtr Create(const CBWString& rStrDescription);
  const char* GetTypeName() const override { return "pocket_error"; }
  bool ToJSON(json::Object& rMsg) const override;

 private:
  CBWString m_strDescription;
};

class CPocketDispatchMsg_PocketSaving : public CPocketDispatchMessage {
 public:
  static CPocketDispatchMessagePtr Create();
  const char* GetTypeName() const override { return "pocket_saving"; }
};

class CPocketDispatchMsg_PocketSaved : public CPocketDispatchMessage {
 public:
  CPocketDispatchMsg_PocketSaved(const CBWString& rStrPlayableHash, const CBWString& rStrPlayablePath)
      : m_strPlayableHash(rStrPlayableHash), m_strPlayablePath(rStrPlayablePath) {}
  static CPocketDispatchMessagePtr Create(const CBWString& rStrPlayableHash, const CBWString& rStrPlayablePath);
  const char* GetTypeName() const override { return "pocket_saved"; }
  bool ToJSON(json::Object& rMsg) const override;

 protected:
  CBWString m_strPlayableHash;
  CBWString m_strPlayablePath;
};

// Once sent, it ends the server: its post-send step calls the server's Exit.
class CPocketDispatchMsg_PocketSuspended : public CPocketDispatchMsg_PocketSaved {
 public:
  using CPocketDispatchMsg_PocketSaved::CPocketDispatchMsg_PocketSaved;
  static CPocketDispatchMessagePtr Create(const CBWString& rStrPlayableHash, const CBWString& rStrPlayablePath);
  const char* GetTypeName() const override { return "pocket_suspended"; }
  bool PostSendExecute(CPocketServer* pPocketServer) override;
};

class CPocketDispatchMsg_RequestSuspend : public CPocketDispatchMessage {
 public:
  explicit CPocketDispatchMsg_RequestSuspend(std::optional<PocketResumeTime> optResumeTime)
      : m_optResumeTime(optResumeTime) {}
  // Without a time (null) the message carries "type" only.
  static CPocketDispatchMessagePtr Create(const PocketResumeTime* pResumeTime);
  const char* GetTypeName() const override { return "request_suspend"; }
  bool ToJSON(json::Object& rMsg) const override;

 private:
  std::optional<PocketResumeTime> m_optResumeTime;
};
