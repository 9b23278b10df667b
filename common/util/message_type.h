// CMessageType: the record of one message type of a family that is rebuilt from its name
// (librarian requests and responses, pocket-server commands): the type's name and the
// factory of an empty message, with the family's process-wide registry that finds a record
// by name. Each family derives its record class from it (CRTP) and names its messages.
//
// Records are static objects made during static initialisation and never copied; the
// registry is filled and emptied by the core library's set-up and clean-up on that thread
// and only read in between.
#pragma once

#include <memory>
#include <vector>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/text/bw_string.h"
#include "common/util/type_registry.h"

// TFamily provides what differs between the families, as static
// constexpr members: bLogRegistering (log each registration at DEBUG), and as
// const char*: szFactoryName (the factory named in the report of a missing one),
// szUnknownType ("Unknown ... type: '%s'") and szCreateFailed ("Failed to create ... of
// type '%s'").
template <class TRecord, class TMessage, class TFamily>
class CMessageType {
 public:
  using MessagePtr = std::shared_ptr<TMessage>;
  using CreateMessageFunc = MessagePtr (*)();

  class CTypeMap : public CTypeRegistry<TRecord> {
   public:
    CTypeMap() : CTypeRegistry<TRecord>(TFamily::bLogRegistering) {}
  };

  CMessageType(const CBWString& strName, CreateMessageFunc pfCreateMessage)
      : m_strName(strName), m_pfCreateMessage(pfCreateMessage) {}
  CMessageType(const CMessageType&) = delete;
  CMessageType& operator=(const CMessageType&) = delete;

  const CBWString& GetTypeName() const { return m_strName; }
  bool IsRegistered() const { return m_bRegistered; }
  // An empty message of this type; empty (reported) when the record has no factory.
  MessagePtr CreateMessage() const {
    if (m_pfCreateMessage == nullptr) {
      BW_REPORT(ReportIsNull, TFamily::szFactoryName);
      return MessagePtr();
    }
    return m_pfCreateMessage();
  }

  // The registry, made on first use.
  static CTypeMap& GetTypeMap() {
    static CTypeMap s_objTypeMap;
    return s_objTypeMap;
  }
  // Empties the registry and clears every registered flag. Always true.
  static bool UnregisterAllTypes() { return GetTypeMap().Clear(); }
  // The record registered under the name (exact, case-sensitive), or null.
  static const TRecord* GetType(const CBWString& strName) { return GetTypeMap().Find(strName); }
  // An empty message of the named type; empty (logged) for an unknown name or a failed factory.
  static MessagePtr CreateMessage(const CBWString& strName) {
    const TRecord* pType = GetType(strName);
    if (BW_IS_NULL(pType)) {
      BW_LOG_ERROR(VELMORA, TFamily::szUnknownType, strName.c_str());
      return MessagePtr();
    }
    MessagePtr spMessage = pType->CreateMessage();
    if (BW_IS_NULL(spMessage)) {
      BW_LOG_ERROR(VELMORA, TFamily::szCreateFailed, strName.c_str());
      return MessagePtr();
    }
    return spMessage;
  }

 protected:
  // Registers the records in their order; failures are logged. Always true.
  static bool RegisterTypes(const std::vector<TRecord*>& vecTypes) {
    CTypeMap& objTypeMap = GetTypeMap();
    for (TRecord* pType : vecTypes) objTypeMap.Register(pType);
    return true;
  }

 private:
  friend class CTypeRegistry<TRecord>;
  void SetRegistered(bool bRegistered) { m_bRegistered = bRegistered; }

  CBWString m_strName;
  CreateMessageFunc m_pfCreateMessage;
  bool m_bRegistered = false;
};
