/* velmora_module_api.h: the binary interface between the game client and a game module.
 *
 * A game module is a shared library (.so) that exports the two entry points of one
 * interface as plain C symbols: "VX2_Init" and "VX2_Cleanup" (interface 2, UTF-8 text) or
 * "VX_Init" and "VX_Cleanup" (interface 1, 4-byte wide text). The host fills a callback table
 * (VLVelmoraFuncs / VL2VelmoraFuncs) and hands it, with a zero-filled module table
 * (VLExtensionFuncs / VL2ExtensionFuncs) whose m_size it has set, to the module's init entry
 * point; init fills the module table with the slots the module implements and its m_version.
 *
 * Layout: fields in the order below with the platform's natural alignment. The checks at
 * the end hold the offsets fixed: the 32-bit numbers where pointers are 4 bytes, the LP64
 * numbers otherwise.
 *
 * Memory: everything a module hands to the host (returned strings, out-records and their
 * arrays, save-result parameters) is allocated with the host's Alloc callbacks and freed by
 * the host; what the host passes in is valid only during the call. What the host hands out
 * (host operations, proxy texts and credential strings) is given back by the module with
 * FinishOperation or FreeString. Every host callback takes the table's m_pvContext first.
 *
 * Lifetime: the host calls a client's or server's destroy slot after its stop slot. The game
 * client waits for its client's stop to end (for a while) and then destroys it, also while
 * the module still holds host operations (a save its server asked for). After that call the
 * module uses nothing the host gave the client; an operation it holds stays valid until it
 * gives it back, and one the host could not complete answers EXT_OPER_STATUS_FAILED.
 */
#ifndef VELMORA_MODULE_API_H
#define VELMORA_MODULE_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Text: VXChar is one UTF-32 code unit (interface 1), VX2Char one byte of UTF-8. */
typedef wchar_t VXChar;
/* One character can take several of these: "é" is one VXChar but two VX2Char. A length in one
   interface's units is therefore not valid for the other. */
typedef char VX2Char;

/* Client and server handles: host records, opaque to the module. */
typedef void* VXClient;
/* Handles are plain void pointers, so the compiler does not notice a client passed where a server
   is expected. For a server the host passes the same pointer to the start slot and to the later
   slots, so a module can use it as the key to its own record. */
typedef void* VXServer;
typedef void* VX2Client;
typedef void* VX2Server;

/* Run status of a module client or server. */
typedef int32_t ExtRunStatus;
/* The enumeration supplies constants only; the status itself travels as int32_t, so the compiler's
   choice of enum size cannot change a signature. A zeroed status reads as starting, not as
   stopped. */
enum {
  EXT_RUN_STATUS_STARTING = 0,
  EXT_RUN_STATUS_RUNNING = 1,
  EXT_RUN_STATUS_STOPPING = 2,
  EXT_RUN_STATUS_STOPPED = 3,
  EXT_RUN_STATUS_FAILED = 4
};

/* Status of a host or module operation. */
typedef int32_t ExtOperationStatus;
typedef int32_t VXOperationStatus;
typedef int32_t VX2OperationStatus;
/* Both end states are non-zero, so "not pending" does not mean success: compare with
   EXT_OPER_STATUS_FINISHED. The host and module operation types share these values. */
enum { EXT_OPER_STATUS_PENDING = 0, EXT_OPER_STATUS_FINISHED = 1, EXT_OPER_STATUS_FAILED = 2 };

typedef int32_t ExtSaveResult;
/* Success is 0 here, the reverse of the bool results used by most slots, so a plain truth test
   would read a failed save as a good one. */
enum { SAVE_SUCCEEDED = 0, SAVE_FAILED = 1 };

typedef int32_t ExtInputType;
/* The value tells VX2_HandleInputEvent how to cast its untyped pvEvent. Press and release of a key
   share ExtInputKey, and press and release of a mouse button share ExtInputMouseButton, so the
   type alone separates them. */
enum {
  INPUT_KEY_PRESS = 0,
  INPUT_KEY_RELEASE = 1,
  INPUT_MOUSE_MOVE = 2,
  INPUT_MOUSE_BUTTON_PRESS = 3,
  INPUT_MOUSE_BUTTON_RELEASE = 4,
  INPUT_MOUSE_SCROLL = 5
};

/* Records that cross the interface. */

typedef struct VXPlayable {
  /* On LP64 four bytes of padding follow this count, because the pointer after it must start at a
     multiple of 8. */
  uint32_t m_nNumLayerPaths;
  VXChar** m_arrLayerPaths; /* extra layer folder first, then the named layers' folders */
  VXChar* m_szPlayableParams;
  VXChar* m_szLocale;
} VXPlayable;

/* Has the same offsets as VXPlayable but points to UTF-8 text. A cast between the two would pass
   the layout checks and then read characters of the wrong width. */
typedef struct VX2Playable {
  uint32_t m_nNumLayerPaths;
  VX2Char** m_arrLayerPaths;
  VX2Char* m_szPlayableParams;
  VX2Char* m_szLocale;
} VX2Playable;

/* Interface-1 base slots read only the first 12 bytes (no refresh rate). */
typedef struct ExtClientResolution {
  int32_t m_nWidth;
  int32_t m_nHeight;
  /* Takes byte 8 alone; bytes 9 to 11 are padding and the refresh rate starts at 12. A reader that
     stops after 12 bytes thus gets width, height and this flag complete. */
  bool m_bIsFullscreen;
  int32_t m_nRefreshRate;
} ExtClientResolution;

/* The value and the text to show for it travel as a pair. A slot without display text has one
   string, for which the host's PocketAttrValue has a constructor that fills both members. */
typedef struct VXAttributeValueV4 {
  VXChar* m_szValue;
  VXChar* m_szDisplay;
} VXAttributeValueV4;

typedef struct VX2AttributeValue {
  VX2Char* m_szValue;
  VX2Char* m_szDisplay;
} VX2AttributeValue;

/* Interface-1 base definition: no display name; valid values are plain strings. */
typedef struct VXAttributeDef {
  VXChar* m_szType;
  VXChar* m_szName;
  /* The eight flags fill exactly eight bytes, so the pointer after them needs no padding on either
     pointer size. Adding or removing one flag would move all the fields below. */
  bool m_bHasMinValue;
  bool m_bHasMaxValue;
  bool m_bHasMinLength;
  bool m_bHasMaxLength;
  bool m_bHasValidValues;
  bool m_bHasValidation;
  bool m_bIsUserSettable;
  bool m_bIsMutex;
  /* Value limits are text while length limits are numbers, so reading a numeric limit takes a
     conversion from the string. */
  VXChar* m_szMinValue;
  VXChar* m_szMaxValue;
  int32_t m_nMinLength;
  int32_t m_nMaxLength;
  uint32_t m_nNumValidValues;
  VXChar** m_arrValidValues;
} VXAttributeDef;

/* The display name in third place moves each later field by one pointer: m_bHasMinValue is at 12
   instead of 8 with 4-byte pointers, and at 24 instead of 16 on LP64. This record cannot be read
   as a VXAttributeDef. */
typedef struct VXAttributeDefV4 {
  VXChar* m_szType;
  VXChar* m_szName;
  VXChar* m_szDisplayName;
  bool m_bHasMinValue;
  bool m_bHasMaxValue;
  bool m_bHasMinLength;
  bool m_bHasMaxLength;
  bool m_bHasValidValues;
  bool m_bHasValidation;
  bool m_bIsUserSettable;
  bool m_bIsMutex;
  VXChar* m_szMinValue;
  VXChar* m_szMaxValue;
  int32_t m_nMinLength;
  int32_t m_nMaxLength;
  uint32_t m_nNumValidValues;
  /* The elements are value and display pairs, twice the size of the plain string pointers in
     VXAttributeDef, so the two arrays have different strides. */
  VXAttributeValueV4* m_arrValidValues;
} VXAttributeDefV4;

/* Matches VXAttributeDefV4 field for field apart from the text type; one shared macro below checks
   both, so a change to one has to be made to the other. */
typedef struct VX2AttributeDef {
  VX2Char* m_szType;
  VX2Char* m_szName;
  VX2Char* m_szDisplayName;
  bool m_bHasMinValue;
  bool m_bHasMaxValue;
  bool m_bHasMinLength;
  bool m_bHasMaxLength;
  bool m_bHasValidValues;
  bool m_bHasValidation;
  bool m_bIsUserSettable;
  bool m_bIsMutex;
  VX2Char* m_szMinValue;
  VX2Char* m_szMaxValue;
  int32_t m_nMinLength;
  int32_t m_nMaxLength;
  uint32_t m_nNumValidValues;
  VX2AttributeValue* m_arrValidValues;
} VX2AttributeDef;

/* One user session of a server; value i belongs to user attribute definition i. */
typedef struct VXUserData {
  VXChar* m_szID;
  VXChar* m_szName;
  /* Counts the entries of m_arrValues. Names are not repeated here: they come from the user
     attribute definitions in the server record, by index. */
  uint32_t m_nNumValues;
  VXChar** m_arrValues;
} VXUserData;

typedef struct VXUserDataV4 {
  VXChar* m_szID;
  VXChar* m_szName;
  uint32_t m_nNumValues;
  VXAttributeValueV4* m_arrValues;
} VXUserDataV4;

/* The connected flag adds four bytes where pointers are 4 bytes, 16 to 20. On LP64 it fills what
   was padding in VXUserDataV4, so the size stays 32 although m_nNumValues moves from 16 to 20.
   Equal size does not make the records interchangeable. */
typedef struct VXUserDataV7 {
  VXChar* m_szID;
  VXChar* m_szName;
  /* Write 0 or 1: a value such as 256 is non-zero, but its low byte is 0 and it would read as not
     connected. */
  int32_t m_nIsConnected; /* only the low byte is read */
  uint32_t m_nNumValues;
  VXAttributeValueV4* m_arrValues;
} VXUserDataV7;

typedef struct VX2UserData {
  VX2Char* m_szID;
  VX2Char* m_szName;
  int32_t m_nIsConnected;
  uint32_t m_nNumValues;
  VX2AttributeValue* m_arrValues;
} VX2UserData;

/* Client data: the value array is parallel to the definition array. */
typedef struct VXClientData {
  int32_t m_nWidth;
  int32_t m_nHeight;
  bool m_bIsFullscreen;
  /* One count serves both arrays, so they need the same number of entries. */
  uint32_t m_nAttrCount;
  VXAttributeDef* m_arrAttrDefs;
  VXChar** m_arrAttrValues;
} VXClientData;

/* The refresh rate takes the place that m_nAttrCount has in VXClientData, offset 12, and pushes
   the count to 16. A module filling the wrong one of the two would have its count read as a
   refresh rate. */
typedef struct VXClientDataV4 {
  int32_t m_nWidth;
  int32_t m_nHeight;
  bool m_bIsFullscreen;
  int32_t m_nRefreshRate;
  uint32_t m_nAttrCount;
  VXAttributeDefV4* m_arrAttrDefs;
  VXAttributeValueV4* m_arrAttrValues;
} VXClientDataV4;

typedef struct VX2ClientData {
  int32_t m_nWidth;
  int32_t m_nHeight;
  bool m_bIsFullscreen;
  int32_t m_nRefreshRate;
  uint32_t m_nAttrCount;
  VX2AttributeDef* m_arrAttrDefs;
  VX2AttributeValue* m_arrAttrValues;
} VX2ClientData;

/* Server attributes come as definitions plus values, while user attributes come as definitions
   alone; their values sit in each VXUserData, in the order of m_arrUserAttrDefs. */
typedef struct VXServerData {
  VXChar* m_szAddress;
  int32_t m_nServerValue;
  uint32_t m_nNumUsers;
  VXUserData* m_arrUsers;
  uint32_t m_nNumServerAttrs;
  VXAttributeDef* m_arrServerAttrDefs;
  VXChar** m_arrServerAttrValues;
  uint32_t m_nNumUserAttrs;
  VXAttributeDef* m_arrUserAttrDefs;
} VXServerData;

/* Differs from VXServerData just in what its arrays point to, so the size and all offsets agree. A
   mix-up between them shows in neither; the typed slots are what keeps them apart. */
typedef struct VXServerDataV4 {
  VXChar* m_szAddress;
  int32_t m_nServerValue;
  uint32_t m_nNumUsers;
  VXUserDataV4* m_arrUsers;
  uint32_t m_nNumServerAttrs;
  VXAttributeDefV4* m_arrServerAttrDefs;
  VXAttributeValueV4* m_arrServerAttrValues;
  uint32_t m_nNumUserAttrs;
  VXAttributeDefV4* m_arrUserAttrDefs;
} VXServerDataV4;

/* Changes one thing against VXServerDataV4: the users are VXUserDataV7 records and so carry the
   connected flag. */
typedef struct VXServerDataV7 {
  VXChar* m_szAddress;
  int32_t m_nServerValue;
  uint32_t m_nNumUsers;
  VXUserDataV7* m_arrUsers;
  uint32_t m_nNumServerAttrs;
  VXAttributeDefV4* m_arrServerAttrDefs;
  VXAttributeValueV4* m_arrServerAttrValues;
  uint32_t m_nNumUserAttrs;
  VXAttributeDefV4* m_arrUserAttrDefs;
} VXServerDataV7;

typedef struct VX2ServerData {
  VX2Char* m_szAddress;
  int32_t m_nServerValue;
  uint32_t m_nNumUsers;
  VX2UserData* m_arrUsers;
  uint32_t m_nNumServerAttrs;
  VX2AttributeDef* m_arrServerAttrDefs;
  VX2AttributeValue* m_arrServerAttrValues;
  uint32_t m_nNumUserAttrs;
  VX2AttributeDef* m_arrUserAttrDefs;
} VX2ServerData;

/* The host sets m_bKeep before the call; the module clears it for layers the save drops. */
typedef struct VXSaveResultsLayerV6 {
  /* Points to text the host owns for the length of the call. The module reads it to recognise the
     layer and must not free or replace it. */
  VXChar* m_szLayerPath;
  bool m_bKeep;
} VXSaveResultsLayerV6;

typedef struct VX2SaveResultsLayer {
  VX2Char* m_szLayerPath;
  bool m_bKeep;
} VX2SaveResultsLayer;

typedef struct VXSaveResultsV6 {
  VXChar* m_szPlayableParams; /* out, allocated with the host's AllocString */
  /* Can be 0, in which case GetSaveResults passes a null m_arrLayers, so test the count before
     touching the array. */
  uint32_t m_nNumLayers;
  VXSaveResultsLayerV6* m_arrLayers;
} VXSaveResultsV6;

typedef struct VX2SaveResults {
  /* The host sets this to null before the call and takes a null afterwards as a failure, even when
     the slot returned true. Once set, the host copies it and frees it with VL2_FreeString. */
  VX2Char* m_szPlayableParams;
  uint32_t m_nNumLayers;
  VX2SaveResultsLayer* m_arrLayers;
} VX2SaveResults;

/* When a suspended pocket is to resume. */
typedef struct VXDateTimeV5 {
  int32_t m_nYear;
  /* Counts from 1, unlike tm_mon in the C library's struct tm: December is 12 here and 11 there. */
  int32_t m_nMonth; /* 1 to 12 */
  int32_t m_nDay;   /* 1 to 31 */
  int32_t m_nHour;
  int32_t m_nMinute;
  int32_t m_nSecond;
} VXDateTimeV5;
/* An alias, not a copy, so the layout checks of VXDateTimeV5 cover interface 2 as well. */
typedef VXDateTimeV5 VX2DateTime;

/* On success the host overwrites both pointers with strings the module frees with
 * VL2_FreeString; the pointers passed in are not freed by the host. */
typedef struct VX2ProxyCredentials {
  /* Because the incoming pointer is overwritten but not freed, a module that passes in allocated
     text has to keep its own copy of the pointer to release it later. */
  VX2Char* m_szUsername;
  VX2Char* m_szPassword;
} VX2ProxyCredentials;

/* Input event records, by ExtInputType. */
typedef struct ExtInputKey {
  uint32_t m_nKeyCode;
  uint32_t m_nCharacter;
  uint32_t m_nModifierFlags;
} ExtInputKey;

typedef struct ExtInputMouseMove {
  int32_t m_x;
  int32_t m_y;
} ExtInputMouseMove;

typedef struct ExtInputMouseButton {
  /* Comes before the coordinates, so m_x is at offset 4 here but at 0 in the move and scroll
     records. Cast pvEvent by its event type before reading a position. */
  int32_t m_Btn;
  int32_t m_x;
  int32_t m_y;
} ExtInputMouseButton;

/* Starts with the same two fields at the same offsets as ExtInputMouseMove and then adds two more. */
typedef struct ExtInputMouseScroll {
  int32_t m_x;
  int32_t m_y;
  int32_t m_dx;
  int32_t m_dy;
} ExtInputMouseScroll;

/* The host's frame-rendered callback: a module may call it, with the user value it was
 * given, from any thread until its client's destroy call has returned. */
typedef void (*FPtr_VX2Clbk_OnFrameRenderedV7)(void* pvUser, void* pvFrameValue);

/* Host callback table, interface 1 (host version 8). */
typedef struct VLVelmoraFuncs {
  /* The first two fields are 32 bits wide on both pointer sizes, so size and version can be read
     before anything else about the table is known. */
  uint32_t m_size;
  uint32_t m_version;
  void* m_pvContext;
  /* Pair this with VL_FreeString. Text for interface 2 goes through the VL2 functions instead, and
     the host frees what it receives the same way, each interface with its own function. */
  VXChar* (*VL_AllocString)(void* pvContext, size_t nLength);
  bool (*VL_FreeString)(void* pvContext, VXChar* szString);
  VXChar** (*VL_AllocStringArray)(void* pvContext, size_t nCount);
  /* An array carries no length of its own, so the count has to be passed again and must be the one
     used for the allocation. */
  bool (*VL_FreeStringArray)(void* pvContext, size_t nCount, VXChar** arrStrings);
  VXAttributeDef* (*VL_AllocAttrDefArray)(void* pvContext, size_t nCount);
  bool (*VL_FreeAttrDefArray)(void* pvContext, size_t nCount, VXAttributeDef* arrDefs);
  VXUserData* (*VL_AllocUserDataArray)(void* pvContext, size_t nCount);
  bool (*VL_FreeUserDataArray)(void* pvContext, size_t nCount, VXUserData* arrUsers);
  /* Asks about a host operation, one returned by a host callback. Module operations have their own
     slot in the module table; both are void pointers, so a mix-up compiles. */
  VXOperationStatus (*VL_GetOperationStatus)(void* pvContext, void* pvOperation);
  bool (*VL_FinishOperation)(void* pvContext, void* pvOperation);
  bool (*VL_NotifyClientWantsToStop)(void* pvContext, VXClient pClient);
  bool (*VL_NotifyServerWantsToStop)(void* pvContext, VXServer pServer);
  /* Starts an operation instead of returning names. Poll its status, fetch the names with
     VL_GetLookupSaveNamesResults, and give the operation back with VL_FinishOperation last, since
     the results call still needs it. */
  void* (*VL_LookupSaveNames)(void* pvContext, VXServer pServer);
  bool (*VL_GetLookupSaveNamesResults)(void* pvContext, void* pvOperation, size_t* pnCount, VXChar*** parrNames);
  void* (*VL_RequestSave)(void* pvContext, VXServer pServer, const VXChar* szSaveName);
  void* (*VL_RequestSaveWithID)(void* pvContext, VXServer pServer, const VXChar* szSaveName, int nSaveID);
  void* (*VL_RequestAutoSaveWithID)(void* pvContext, VXServer pServer, const VXChar* szSaveName, int nAutoSaveLimit,
                                    int nSaveID);
  /* The slots with V4, V5 and V7 names follow all the base slots rather than standing next to
     their relatives. A module finds callbacks by offset, so a slot added in the middle would make
     built modules call the wrong function; add at the end. */
  VXAttributeValueV4* (*VL_AllocAttrValueArrayV4)(void* pvContext, size_t nCount);
  bool (*VL_FreeAttrValueArrayV4)(void* pvContext, size_t nCount, VXAttributeValueV4* arrValues);
  VXAttributeDefV4* (*VL_AllocAttrDefArrayV4)(void* pvContext, size_t nCount);
  bool (*VL_FreeAttrDefArrayV4)(void* pvContext, size_t nCount, VXAttributeDefV4* arrDefs);
  VXUserDataV4* (*VL_AllocUserDataArrayV4)(void* pvContext, size_t nCount);
  bool (*VL_FreeUserDataArrayV4)(void* pvContext, size_t nCount, VXUserDataV4* arrUsers);
  /* Takes the description between name and ID. Both texts have the same type, so exchanged
     arguments would compile and store each under the other's role. */
  void* (*VL_RequestSaveV4)(void* pvContext, VXServer pServer, const VXChar* szSaveName, const VXChar* szSaveDesc,
                            int nSaveID);
  void* (*VL_RequestAutoSaveV4)(void* pvContext, VXServer pServer, const VXChar* szSaveName, const VXChar* szSaveDesc,
                                int nAutoSaveLimit, int nSaveID);
  bool (*VL_SuspendPocketV5)(void* pvContext, VXServer pServer, VXDateTimeV5* pResumeTime);
  VXUserDataV7* (*VL_AllocUserDataArrayV7)(void* pvContext, size_t nCount);
  bool (*VL_FreeUserDataArrayV7)(void* pvContext, size_t nCount, VXUserDataV7* arrUsers);
} VLVelmoraFuncs;

/* Host callback table, interface 2 (host version 9). */
typedef struct VL2VelmoraFuncs {
  uint32_t m_size;
  uint32_t m_version;
  void* m_pvContext;
  VX2Char* (*VL2_AllocString)(void* pvContext, size_t nLength);
  bool (*VL2_FreeString)(void* pvContext, VX2Char* szString);
  VX2Char** (*VL2_AllocStringArray)(void* pvContext, size_t nCount);
  bool (*VL2_FreeStringArray)(void* pvContext, size_t nCount, VX2Char** arrStrings);
  VX2AttributeDef* (*VL2_AllocAttrDefArray)(void* pvContext, size_t nCount);
  bool (*VL2_FreeAttrDefArray)(void* pvContext, size_t nCount, VX2AttributeDef* arrDefs);
  VX2UserData* (*VL2_AllocUserDataArray)(void* pvContext, size_t nCount);
  bool (*VL2_FreeUserDataArray)(void* pvContext, size_t nCount, VX2UserData* arrUsers);
  VX2OperationStatus (*VL2_GetOperationStatus)(void* pvContext, void* pvOperation);
  bool (*VL2_FinishOperation)(void* pvContext, void* pvOperation);
  bool (*VL2_NotifyClientWantsToStop)(void* pvContext, VX2Client pClient);
  bool (*VL2_NotifyServerWantsToStop)(void* pvContext, VX2Server pServer);
  void* (*VL2_LookupSaveNames)(void* pvContext, VX2Server pServer);
  bool (*VL2_GetLookupSaveNamesResults)(void* pvContext, void* pvOperation, size_t* pnCount, VX2Char*** parrNames);
  /* Unlike VL_RequestSave this one takes a description and an ID as well; its counterpart by
     signature is VL_RequestSaveWithID plus description, that is VL_RequestSaveV4. */
  void* (*VL2_RequestSave)(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, const VX2Char* szSaveDesc,
                           int nSaveID);
  void* (*VL2_RequestSaveWithID)(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, int nSaveID);
  void* (*VL2_RequestAutoSaveWithID)(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, int nAutoSaveLimit,
                                     int nSaveID);
  VX2AttributeValue* (*VL2_AllocAttrValueArray)(void* pvContext, size_t nCount);
  bool (*VL2_FreeAttrValueArray)(void* pvContext, size_t nCount, VX2AttributeValue* arrValues);
  void* (*VL2_RequestAutoSave)(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, const VX2Char* szSaveDesc,
                               int nAutoSaveLimit, int nSaveID);
  bool (*VL2_SuspendPocket)(void* pvContext, VX2Server pServer, VX2DateTime* pResumeTime);
  /* The function name comes before the file name. Both are text, so the compiler does not notice
     them swapped. */
  bool (*VL2_Log)(void* pvContext, int nLevel, const VX2Char* szFunction, const VX2Char* szFile, int nLine,
                  const VX2Char* szMessage);
  bool (*VL2_GetProxyCredentials)(void* pvContext, const VX2Char* szProxyHost, const VX2Char* szProxyRealm,
                                  VX2ProxyCredentials* pProxyCredentials);
  VX2Char* (*VL2_GetProxyServerForURL)(void* pvContext, const VX2Char* szURL);
  /* Client and server codes have separate callbacks because the handle is an untyped pointer. The
     client form given a server handle would compile without a warning. */
  bool (*VL2_SetClientExitCode)(void* pvContext, VX2Client pClient, int nCode);
  bool (*VL2_SetServerExitCode)(void* pvContext, VX2Server pServer, int nCode);
  bool (*VL2_SetClientFailErrorCode)(void* pvContext, VX2Client pClient, int nCode);
  bool (*VL2_SetServerFailErrorCode)(void* pvContext, VX2Server pServer, int nCode);
} VL2VelmoraFuncs;

/* Module function table, interface 1: a null slot is not implemented. */
typedef struct VLExtensionFuncs {
  uint32_t m_size;
  uint32_t m_version;
  /* Takes no context argument, unlike the host callback of similar name, and expects an operation
     the module itself returned, for example from VX_Save or VX_Join. */
  VXOperationStatus (*VX_GetOperationStatus)(void* pvOperation);
  bool (*VX_FinishOperation)(void* pvOperation);
  bool (*VX_StartClient)(VXClient pClient, const VXPlayable* pPlayable, const VXChar* szConnectAddress,
                         const VXChar* szUserID, const ExtClientResolution* pResolution, void* pvRenderParent);
  bool (*VX_StopClient)(VXClient pClient);
  bool (*VX_DestroyClient)(VXClient pClient);
  ExtRunStatus (*VX_GetClientStatus)(VXClient pClient);
  /* The record belongs to the caller and the module fills it in. Strings and arrays placed in it
     must come from the host's allocation callbacks, because the host frees them. */
  bool (*VX_GetClientData)(VXClient pClient, VXClientData* pData);
  VXChar* (*VX_GetClientAttrValue)(VXClient pClient, const VXChar* szName);
  void* (*VX_SetClientResolution)(VXClient pClient, const ExtClientResolution* pResolution);
  void* (*VX_SetClientAttrValue)(VXClient pClient, const VXChar* szName, const VXChar* szValue);
  /* Has no pocket ID. CExtension::StartServer uses this slot when VX_StartServerV8 is null and
     fails if both are null. */
  bool (*VX_StartServer)(VXServer pServer, const VXPlayable* pPlayable, const VXChar* szServerAddress);
  bool (*VX_StopServer)(VXServer pServer);
  bool (*VX_DestroyServer)(VXServer pServer);
  ExtRunStatus (*VX_GetServerStatus)(VXServer pServer);
  bool (*VX_GetServerData)(VXServer pServer, VXServerData* pData);
  VXChar* (*VX_GetServerAttrValue)(VXServer pServer, const VXChar* szName);
  VXChar* (*VX_GetUserAttrValue)(VXServer pServer, const VXChar* szUserID, const VXChar* szName);
  /* Returns an operation, not a result. A null return reaches the caller of CExtension::Join just
     as a missing slot does, so it can serve as the sign that nothing was started. */
  void* (*VX_Join)(VXServer pServer, const VXChar* szUserName, const VXChar* szUserID);
  void* (*VX_Leave)(VXServer pServer, const VXChar* szUserID);
  void* (*VX_Save)(VXServer pServer, const VXChar* szSaveFolder);
  /* Takes the pointer that VX_Save returned and gives back parameters alone. Having no keep flags,
     the host decides on the layers itself: it drops the first folder when the running playable is
     a save or an autosave. */
  VXChar* (*VX_GetSaveResults)(VXServer pServer, void* pvSaveOperation);
  void* (*VX_SetServerAttrValue)(VXServer pServer, const VXChar* szName, const VXChar* szValue);
  void* (*VX_SetUserAttrValue)(VXServer pServer, const VXChar* szUserID, const VXChar* szName, const VXChar* szValue);
  /* nSaveID tells the module which save the result belongs to; eResult is 0 for success. */
  bool (*VX_NotifySaveFinished)(VXServer pServer, int nSaveID, ExtSaveResult eResult);
  /* Has the same signature as VX_StartClient. The difference is in the resolution record: the base
     slot reads its first 12 bytes, which end before the refresh rate. */
  bool (*VX_StartClientV3)(VXClient pClient, const VXPlayable* pPlayable, const VXChar* szConnectAddress,
                           const VXChar* szUserID, const ExtClientResolution* pResolution, void* pvRenderParent);
  void* (*VX_SetClientResolutionV3)(VXClient pClient, const ExtClientResolution* pResolution);
  bool (*VX_GetClientDataV4)(VXClient pClient, VXClientDataV4* pData);
  /* Reports through an out record and a bool, where VX_GetClientAttrValue returns the string
     itself; that leaves room for the display text next to the value. */
  bool (*VX_GetClientAttrValueV4)(VXClient pClient, const VXChar* szName, VXAttributeValueV4* pValue);
  bool (*VX_GetServerDataV4)(VXServer pServer, VXServerDataV4* pData);
  bool (*VX_GetServerAttrValueV4)(VXServer pServer, const VXChar* szName, VXAttributeValueV4* pValue);
  bool (*VX_GetUserAttrValueV4)(VXServer pServer, const VXChar* szUserID, const VXChar* szName,
                                VXAttributeValueV4* pValue);
  void* (*VX_SetPocketIdV5)(VXServer pServer, const VXChar* szPocketID);
  /* The host copies the returned text and frees it, so return a fresh allocation from the host's
     allocator each time, not a pointer to the module's own storage. */
  VXChar* (*VX_GetPocketIdV5)(VXServer pServer);
  /* When this slot is set, the host does not fall back to VX_GetSaveResults, even if this call
     fails. */
  bool (*VX_GetSaveResultsV6)(VXServer pServer, void* pvSaveOperation, VXSaveResultsV6* pResults);
  bool (*VX_GetServerDataV7)(VXServer pServer, VXServerDataV7* pData);
  /* The pocket ID stands before the user ID, in the place where VX_StartClientV3 has the user ID.
     All are text pointers, so code carried over from V3 could swap them without a compile error. */
  bool (*VX_StartClientV8)(VXClient pClient, const VXPlayable* pPlayable, const VXChar* szConnectAddress,
                           const VXChar* szPocketID, const VXChar* szUserID, const ExtClientResolution* pResolution,
                           void* pvRenderParent);
  bool (*VX_StartServerV8)(VXServer pServer, const VXPlayable* pPlayable, const VXChar* szServerAddress,
                           const VXChar* szPocketID);
} VLExtensionFuncs;

/* Module function table, interface 2. */
typedef struct VL2ExtensionFuncs {
  uint32_t m_size;
  uint32_t m_version;
  VX2OperationStatus (*VX2_GetOperationStatus)(void* pvOperation);
  bool (*VX2_FinishOperation)(void* pvOperation);
  /* Takes the arguments of VX_StartClientV8 in the same order, as UTF-8. */
  bool (*VX2_StartClient)(VX2Client pClient, const VX2Playable* pPlayable, const VX2Char* szConnectAddress,
                          const VX2Char* szPocketID, const VX2Char* szUserID, const ExtClientResolution* pResolution,
                          void* pvRenderParent);
  bool (*VX2_StopClient)(VX2Client pClient);
  bool (*VX2_DestroyClient)(VX2Client pClient);
  ExtRunStatus (*VX2_GetClientStatus)(VX2Client pClient);
  bool (*VX2_GetClientData)(VX2Client pClient, VX2ClientData* pData);
  bool (*VX2_GetClientAttrValue)(VX2Client pClient, const VX2Char* szName, VX2AttributeValue* pValue);
  void* (*VX2_SetClientResolution)(VX2Client pClient, const ExtClientResolution* pResolution);
  void* (*VX2_SetClientAttrValue)(VX2Client pClient, const VX2Char* szName, const VX2Char* szValue);
  /* From here the two module tables no longer line up: with 4-byte pointers offset 48 is
     VX2_StopServer here but VX_StartServer in interface 1. The server's start slot comes much
     later in this table. */
  bool (*VX2_StopServer)(VX2Server pServer);
  bool (*VX2_DestroyServer)(VX2Server pServer);
  ExtRunStatus (*VX2_GetServerStatus)(VX2Server pServer);
  bool (*VX2_GetServerData)(VX2Server pServer, VX2ServerData* pData);
  bool (*VX2_GetServerAttrValue)(VX2Server pServer, const VX2Char* szName, VX2AttributeValue* pValue);
  bool (*VX2_GetUserAttrValue)(VX2Server pServer, const VX2Char* szUserID, const VX2Char* szName,
                               VX2AttributeValue* pValue);
  void* (*VX2_Join)(VX2Server pServer, const VX2Char* szUserName, const VX2Char* szUserID);
  void* (*VX2_Leave)(VX2Server pServer, const VX2Char* szUserID);
  void* (*VX2_Save)(VX2Server pServer, const VX2Char* szSaveFolder);
  void* (*VX2_SetServerAttrValue)(VX2Server pServer, const VX2Char* szName, const VX2Char* szValue);
  void* (*VX2_SetUserAttrValue)(VX2Server pServer, const VX2Char* szUserID, const VX2Char* szName,
                                const VX2Char* szValue);
  bool (*VX2_NotifySaveFinished)(VX2Server pServer, int nSaveID, ExtSaveResult eResult);
  void* (*VX2_SetPocketId)(VX2Server pServer, const VX2Char* szPocketID);
  VX2Char* (*VX2_GetPocketId)(VX2Server pServer);
  bool (*VX2_GetSaveResults)(VX2Server pServer, void* pvSaveOperation, VX2SaveResults* pResults);
  /* If this is null, CExtension::StartServer fails without creating a server; there is no older
     slot to fall back on as in interface 1. */
  bool (*VX2_StartServer)(VX2Server pServer, const VX2Playable* pPlayable, const VX2Char* szServerAddress,
                          const VX2Char* szPocketID);
  /* The type argument says which record pvEvent points to. That record is valid only during the
     call, so a module that queues events has to copy it. */
  bool (*VX2_HandleInputEvent)(VX2Client pClient, ExtInputType eType, void* pvEvent);
  /* Has neither resolution nor render parent, so the module must start without expecting a window
     to draw into. */
  bool (*VX2_StartHeadlessClient)(VX2Client pClient, const VX2Playable* pPlayable, const VX2Char* szClientController,
                                  const VX2Char* szConnectAddress, const VX2Char* szPocketID, const VX2Char* szUserID);
  /* Has to stay although the host does not read it: without it the frame callback slot would move
     from 124 to 120 with 4-byte pointers and be called from the wrong place. */
  void* m_pvUnused; /* never read by the host; a module may keep what it likes here */
  /* pvUser is handed back as the first argument of the callback, so the module has to store it
     together with the function pointer. */
  bool (*VX2_SetFrameRenderedCallbackV7)(VX2Client pClient, FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback, void* pvUser);
} VL2ExtensionFuncs;

/* Entry points, looked up by these exact names. Init returns false to refuse the load. */
typedef bool (*FPtr_VX2_Init)(VL2VelmoraFuncs* pVLFuncs, VL2ExtensionFuncs* pVXFuncs);
typedef void (*FPtr_VX2_Cleanup)(void);
/* Differs from the interface-2 entry point just in its table types. A symbol found at run time
   carries no type, so the name looked up must match the pointer type it is cast to. */
typedef bool (*FPtr_VX_Init)(VLVelmoraFuncs* pVLFuncs, VLExtensionFuncs* pVXFuncs);
typedef void (*FPtr_VX_Cleanup)(void);

#ifdef __cplusplus
}
#endif

/* Layout checks. */
#ifdef __cplusplus
#define VX_LAYOUT_ASSERT(cond, text) static_assert(cond, text)
#else
/* C has this keyword since C11, so a module written in C needs at least that standard to include
   the header. */
#define VX_LAYOUT_ASSERT(cond, text) _Static_assert(cond, text)
#endif
/* Used inside a constant expression and not in #if, because the preprocessor cannot evaluate
   sizeof. Both numbers are therefore always written down, and the compiler picks one. */
#define VX_PTR32 (sizeof(void*) == 4)
/* The # operator turns the arguments into the message, so a failed check on VXPlayable and
   m_arrLayerPaths reads "VXPlayable.m_arrLayerPaths offset". The semicolon is left to the place of
   use. */
#define VX_CHECK_OFFSET(type, field, off32, off64) \
  VX_LAYOUT_ASSERT(offsetof(type, field) == (VX_PTR32 ? (off32) : (off64)), #type "." #field " offset")
/* Catches what offsets cannot: a field added at the end, or changed padding after the last field,
   which would alter the stride of an array. */
#define VX_CHECK_SIZE(type, size32, size64) \
  VX_LAYOUT_ASSERT(sizeof(type) == (VX_PTR32 ? (size32) : (size64)), #type " size")

/* wchar_t is not 4 bytes on all platforms; where it is 2, the build stops here instead of passing
   text the module would misread. */
VX_LAYOUT_ASSERT(sizeof(VXChar) == 4, "VXChar is one UTF-32 code unit");
VX_LAYOUT_ASSERT(sizeof(VX2Char) == 1, "VX2Char is one byte");
/* The languages leave the size of bool to the platform. The flag offsets below step by one byte
   and depend on this. */
VX_LAYOUT_ASSERT(sizeof(bool) == 1, "bool is one byte");
VX_LAYOUT_ASSERT(sizeof(ExtRunStatus) == 4 && sizeof(ExtInputType) == 4, "enumerations are 32 bits");

/* With 4-byte pointers, one count and three pointers make 16. On LP64 it is 4 bytes of count, 4 of
   padding and three pointers of 8, which makes 32. */
VX_CHECK_SIZE(VXPlayable, 16, 32);
VX_CHECK_OFFSET(VXPlayable, m_nNumLayerPaths, 0, 0);
VX_CHECK_OFFSET(VXPlayable, m_arrLayerPaths, 4, 8);
VX_CHECK_OFFSET(VXPlayable, m_szPlayableParams, 8, 16);
VX_CHECK_OFFSET(VXPlayable, m_szLocale, 12, 24);
VX_CHECK_SIZE(VX2Playable, 16, 32);
VX_CHECK_OFFSET(VX2Playable, m_nNumLayerPaths, 0, 0);
VX_CHECK_OFFSET(VX2Playable, m_arrLayerPaths, 4, 8);
VX_CHECK_OFFSET(VX2Playable, m_szPlayableParams, 8, 16);
VX_CHECK_OFFSET(VX2Playable, m_szLocale, 12, 24);

/* Holds no pointers, so both columns carry the same numbers. */
VX_CHECK_SIZE(ExtClientResolution, 16, 16);
VX_CHECK_OFFSET(ExtClientResolution, m_nWidth, 0, 0);
VX_CHECK_OFFSET(ExtClientResolution, m_nHeight, 4, 4);
VX_CHECK_OFFSET(ExtClientResolution, m_bIsFullscreen, 8, 8);
VX_CHECK_OFFSET(ExtClientResolution, m_nRefreshRate, 12, 12);

VX_CHECK_SIZE(VXAttributeValueV4, 8, 16);
VX_CHECK_OFFSET(VXAttributeValueV4, m_szValue, 0, 0);
VX_CHECK_OFFSET(VXAttributeValueV4, m_szDisplay, 4, 8);
VX_CHECK_SIZE(VX2AttributeValue, 8, 16);
VX_CHECK_OFFSET(VX2AttributeValue, m_szValue, 0, 0);
VX_CHECK_OFFSET(VX2AttributeValue, m_szDisplay, 4, 8);

/* With 4-byte pointers: two pointers 8, flags 8, two pointers 8, three numbers 12 and one pointer
   4 make 40. On LP64 the numbers end at 52, four bytes of padding follow, and the last pointer
   runs from 56 to 64. */
VX_CHECK_SIZE(VXAttributeDef, 40, 64);
VX_CHECK_OFFSET(VXAttributeDef, m_szType, 0, 0);
VX_CHECK_OFFSET(VXAttributeDef, m_szName, 4, 8);
VX_CHECK_OFFSET(VXAttributeDef, m_bHasMinValue, 8, 16);
VX_CHECK_OFFSET(VXAttributeDef, m_bHasMaxValue, 9, 17);
VX_CHECK_OFFSET(VXAttributeDef, m_bHasMinLength, 10, 18);
VX_CHECK_OFFSET(VXAttributeDef, m_bHasMaxLength, 11, 19);
VX_CHECK_OFFSET(VXAttributeDef, m_bHasValidValues, 12, 20);
VX_CHECK_OFFSET(VXAttributeDef, m_bHasValidation, 13, 21);
VX_CHECK_OFFSET(VXAttributeDef, m_bIsUserSettable, 14, 22);
VX_CHECK_OFFSET(VXAttributeDef, m_bIsMutex, 15, 23);
VX_CHECK_OFFSET(VXAttributeDef, m_szMinValue, 16, 24);
VX_CHECK_OFFSET(VXAttributeDef, m_szMaxValue, 20, 32);
VX_CHECK_OFFSET(VXAttributeDef, m_nMinLength, 24, 40);
VX_CHECK_OFFSET(VXAttributeDef, m_nMaxLength, 28, 44);
VX_CHECK_OFFSET(VXAttributeDef, m_nNumValidValues, 32, 48);
VX_CHECK_OFFSET(VXAttributeDef, m_arrValidValues, 36, 56);

/* One list for both definition records with a display name. It is the list for VXAttributeDef
   moved by one pointer from the third field on: 4 bytes in the first column and 8 in the second. */
#define VX_CHECK_ATTR_DEF(type)                     \
  VX_CHECK_SIZE(type, 44, 72);                      \
  VX_CHECK_OFFSET(type, m_szType, 0, 0);            \
  VX_CHECK_OFFSET(type, m_szName, 4, 8);            \
  VX_CHECK_OFFSET(type, m_szDisplayName, 8, 16);    \
  VX_CHECK_OFFSET(type, m_bHasMinValue, 12, 24);    \
  VX_CHECK_OFFSET(type, m_bHasMaxValue, 13, 25);    \
  VX_CHECK_OFFSET(type, m_bHasMinLength, 14, 26);   \
  VX_CHECK_OFFSET(type, m_bHasMaxLength, 15, 27);   \
  VX_CHECK_OFFSET(type, m_bHasValidValues, 16, 28); \
  VX_CHECK_OFFSET(type, m_bHasValidation, 17, 29);  \
  VX_CHECK_OFFSET(type, m_bIsUserSettable, 18, 30); \
  VX_CHECK_OFFSET(type, m_bIsMutex, 19, 31);        \
  VX_CHECK_OFFSET(type, m_szMinValue, 20, 32);      \
  VX_CHECK_OFFSET(type, m_szMaxValue, 24, 40);      \
  VX_CHECK_OFFSET(type, m_nMinLength, 28, 48);      \
  VX_CHECK_OFFSET(type, m_nMaxLength, 32, 52);      \
  VX_CHECK_OFFSET(type, m_nNumValidValues, 36, 56); \
  VX_CHECK_OFFSET(type, m_arrValidValues, 40, 64)
VX_CHECK_ATTR_DEF(VXAttributeDefV4);
VX_CHECK_ATTR_DEF(VX2AttributeDef);

/* Serves both records because their arrays differ only in element type, and a pointer has the same
   size whatever it points to. On LP64 the count ends at 20 and the array pointer waits until 24. */
#define VX_CHECK_USER_DATA_OLD(type)          \
  VX_CHECK_SIZE(type, 16, 32);                \
  VX_CHECK_OFFSET(type, m_szID, 0, 0);        \
  VX_CHECK_OFFSET(type, m_szName, 4, 8);      \
  VX_CHECK_OFFSET(type, m_nNumValues, 8, 16); \
  VX_CHECK_OFFSET(type, m_arrValues, 12, 24)
VX_CHECK_USER_DATA_OLD(VXUserData);
VX_CHECK_USER_DATA_OLD(VXUserDataV4);

/* On LP64 the flag at 16 and the count at 20 fill the eight bytes before the pointer at 24, so no
   padding is left and the size remains 32. */
#define VX_CHECK_USER_DATA_NEW(type)            \
  VX_CHECK_SIZE(type, 20, 32);                  \
  VX_CHECK_OFFSET(type, m_szID, 0, 0);          \
  VX_CHECK_OFFSET(type, m_szName, 4, 8);        \
  VX_CHECK_OFFSET(type, m_nIsConnected, 8, 16); \
  VX_CHECK_OFFSET(type, m_nNumValues, 12, 20);  \
  VX_CHECK_OFFSET(type, m_arrValues, 16, 24)
VX_CHECK_USER_DATA_NEW(VXUserDataV7);
VX_CHECK_USER_DATA_NEW(VX2UserData);

/* Width, height, flag with padding, and count fill exactly 16 bytes, so the first pointer is at 16
   in both columns and the difference starts after it. */
VX_CHECK_SIZE(VXClientData, 24, 32);
VX_CHECK_OFFSET(VXClientData, m_nWidth, 0, 0);
VX_CHECK_OFFSET(VXClientData, m_nHeight, 4, 4);
VX_CHECK_OFFSET(VXClientData, m_bIsFullscreen, 8, 8);
VX_CHECK_OFFSET(VXClientData, m_nAttrCount, 12, 12);
VX_CHECK_OFFSET(VXClientData, m_arrAttrDefs, 16, 16);
VX_CHECK_OFFSET(VXClientData, m_arrAttrValues, 20, 24);

/* The refresh rate moves the count to 16, where it ends at 20. With 4-byte pointers the
   definitions follow at once; on LP64 they wait until 24, which gives 24 + 2 * 8 = 40. */
#define VX_CHECK_CLIENT_DATA(type)               \
  VX_CHECK_SIZE(type, 28, 40);                   \
  VX_CHECK_OFFSET(type, m_nWidth, 0, 0);         \
  VX_CHECK_OFFSET(type, m_nHeight, 4, 4);        \
  VX_CHECK_OFFSET(type, m_bIsFullscreen, 8, 8);  \
  VX_CHECK_OFFSET(type, m_nRefreshRate, 12, 12); \
  VX_CHECK_OFFSET(type, m_nAttrCount, 16, 16);   \
  VX_CHECK_OFFSET(type, m_arrAttrDefs, 20, 24);  \
  VX_CHECK_OFFSET(type, m_arrAttrValues, 24, 32)
VX_CHECK_CLIENT_DATA(VXClientDataV4);
VX_CHECK_CLIENT_DATA(VX2ClientData);

/* Nine fields of 4 bytes make 36. On LP64 the value and user count share the eight bytes from 8 to
   16, while each of the two later counts has four bytes of padding behind it, which leads to 64. */
#define VX_CHECK_SERVER_DATA(type)                      \
  VX_CHECK_SIZE(type, 36, 64);                          \
  VX_CHECK_OFFSET(type, m_szAddress, 0, 0);             \
  VX_CHECK_OFFSET(type, m_nServerValue, 4, 8);          \
  VX_CHECK_OFFSET(type, m_nNumUsers, 8, 12);            \
  VX_CHECK_OFFSET(type, m_arrUsers, 12, 16);            \
  VX_CHECK_OFFSET(type, m_nNumServerAttrs, 16, 24);     \
  VX_CHECK_OFFSET(type, m_arrServerAttrDefs, 20, 32);   \
  VX_CHECK_OFFSET(type, m_arrServerAttrValues, 24, 40); \
  VX_CHECK_OFFSET(type, m_nNumUserAttrs, 28, 48);       \
  VX_CHECK_OFFSET(type, m_arrUserAttrDefs, 32, 56)
VX_CHECK_SERVER_DATA(VXServerData);
VX_CHECK_SERVER_DATA(VXServerDataV4);
VX_CHECK_SERVER_DATA(VXServerDataV7);
VX_CHECK_SERVER_DATA(VX2ServerData);

/* Checks the element record along with its container. The keep flag is one byte, but the size
   rounds up to 8 or 16; the host and module must agree on that stride to reach the second layer. */
#define VX_CHECK_SAVE_RESULTS(type, layer)         \
  VX_CHECK_SIZE(type, 12, 24);                     \
  VX_CHECK_OFFSET(type, m_szPlayableParams, 0, 0); \
  VX_CHECK_OFFSET(type, m_nNumLayers, 4, 8);       \
  VX_CHECK_OFFSET(type, m_arrLayers, 8, 16);       \
  VX_CHECK_SIZE(layer, 8, 16);                     \
  VX_CHECK_OFFSET(layer, m_szLayerPath, 0, 0);     \
  VX_CHECK_OFFSET(layer, m_bKeep, 4, 8)
VX_CHECK_SAVE_RESULTS(VXSaveResultsV6, VXSaveResultsLayerV6);
VX_CHECK_SAVE_RESULTS(VX2SaveResults, VX2SaveResultsLayer);

/* Six 32-bit numbers without padding, the same for both pointer sizes. */
VX_CHECK_SIZE(VXDateTimeV5, 24, 24);
VX_CHECK_OFFSET(VXDateTimeV5, m_nYear, 0, 0);
VX_CHECK_OFFSET(VXDateTimeV5, m_nMonth, 4, 4);
VX_CHECK_OFFSET(VXDateTimeV5, m_nDay, 8, 8);
VX_CHECK_OFFSET(VXDateTimeV5, m_nHour, 12, 12);
VX_CHECK_OFFSET(VXDateTimeV5, m_nMinute, 16, 16);
VX_CHECK_OFFSET(VXDateTimeV5, m_nSecond, 20, 20);

/* Two pointers of the same type could change places without a compile error elsewhere; the two
   offsets below fix user name first, password second. */
VX_CHECK_SIZE(VX2ProxyCredentials, 8, 16);
VX_CHECK_OFFSET(VX2ProxyCredentials, m_szUsername, 0, 0);
VX_CHECK_OFFSET(VX2ProxyCredentials, m_szPassword, 4, 8);

/* The input records consist of 32-bit fields alone, so each offset is the field's index times 4 in
   both columns. */
VX_CHECK_SIZE(ExtInputKey, 12, 12);
VX_CHECK_OFFSET(ExtInputKey, m_nKeyCode, 0, 0);
VX_CHECK_OFFSET(ExtInputKey, m_nCharacter, 4, 4);
VX_CHECK_OFFSET(ExtInputKey, m_nModifierFlags, 8, 8);
VX_CHECK_SIZE(ExtInputMouseMove, 8, 8);
VX_CHECK_OFFSET(ExtInputMouseMove, m_x, 0, 0);
VX_CHECK_OFFSET(ExtInputMouseMove, m_y, 4, 4);
VX_CHECK_SIZE(ExtInputMouseButton, 12, 12);
VX_CHECK_OFFSET(ExtInputMouseButton, m_Btn, 0, 0);
VX_CHECK_OFFSET(ExtInputMouseButton, m_x, 4, 4);
VX_CHECK_OFFSET(ExtInputMouseButton, m_y, 8, 8);
VX_CHECK_SIZE(ExtInputMouseScroll, 16, 16);
VX_CHECK_OFFSET(ExtInputMouseScroll, m_x, 0, 0);
VX_CHECK_OFFSET(ExtInputMouseScroll, m_y, 4, 4);
VX_CHECK_OFFSET(ExtInputMouseScroll, m_dx, 8, 8);
VX_CHECK_OFFSET(ExtInputMouseScroll, m_dy, 12, 12);

/* Host tables: a 12-byte header (16 on LP64), then 28 callbacks. */
#define VX_CHECK_HOST_SLOT(type, field, off32) VX_CHECK_OFFSET(type, field, off32, 16 + ((off32)-12) * 2)
/* 12 + 28 * 4 = 124 with 4-byte pointers and 16 + 28 * 8 = 240 on LP64. A new callback changes
   both totals. */
VX_CHECK_SIZE(VLVelmoraFuncs, 124, 240);
VX_CHECK_OFFSET(VLVelmoraFuncs, m_size, 0, 0);
VX_CHECK_OFFSET(VLVelmoraFuncs, m_version, 4, 4);
VX_CHECK_OFFSET(VLVelmoraFuncs, m_pvContext, 8, 8);
/* The macro works out the LP64 offset from the first one, since each 4-byte slot becomes 8 bytes
   wide. VL_FreeString at 16 gives 16 + (16 - 12) * 2 = 24, one pointer after this slot. */
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocString, 12);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeString, 16);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocStringArray, 20);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeStringArray, 24);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocAttrDefArray, 28);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeAttrDefArray, 32);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocUserDataArray, 36);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeUserDataArray, 40);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_GetOperationStatus, 44);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FinishOperation, 48);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_NotifyClientWantsToStop, 52);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_NotifyServerWantsToStop, 56);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_LookupSaveNames, 60);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_GetLookupSaveNamesResults, 64);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_RequestSave, 68);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_RequestSaveWithID, 72);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_RequestAutoSaveWithID, 76);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocAttrValueArrayV4, 80);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeAttrValueArrayV4, 84);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocAttrDefArrayV4, 88);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeAttrDefArrayV4, 92);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocUserDataArrayV4, 96);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeUserDataArrayV4, 100);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_RequestSaveV4, 104);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_RequestAutoSaveV4, 108);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_SuspendPocketV5, 112);
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_AllocUserDataArrayV7, 116);
/* The last slot: 16 + (120 - 12) * 2 = 232, and 8 more bytes reach the checked size of 240. */
VX_CHECK_HOST_SLOT(VLVelmoraFuncs, VL_FreeUserDataArrayV7, 120);

/* Has the same totals as the interface-1 table, so the size check alone would not reveal a table
   with its slots in another order; the list below does. */
VX_CHECK_SIZE(VL2VelmoraFuncs, 124, 240);
VX_CHECK_OFFSET(VL2VelmoraFuncs, m_size, 0, 0);
VX_CHECK_OFFSET(VL2VelmoraFuncs, m_version, 4, 4);
VX_CHECK_OFFSET(VL2VelmoraFuncs, m_pvContext, 8, 8);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_AllocString, 12);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_FreeString, 16);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_AllocStringArray, 20);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_FreeStringArray, 24);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_AllocAttrDefArray, 28);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_FreeAttrDefArray, 32);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_AllocUserDataArray, 36);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_FreeUserDataArray, 40);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_GetOperationStatus, 44);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_FinishOperation, 48);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_NotifyClientWantsToStop, 52);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_NotifyServerWantsToStop, 56);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_LookupSaveNames, 60);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_GetLookupSaveNamesResults, 64);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_RequestSave, 68);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_RequestSaveWithID, 72);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_RequestAutoSaveWithID, 76);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_AllocAttrValueArray, 80);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_FreeAttrValueArray, 84);
/* From this offset on, the names differ from the interface-1 table, so a line copied from the list
   above would be wrong here. */
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_RequestAutoSave, 88);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_SuspendPocket, 92);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_Log, 96);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_GetProxyCredentials, 100);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_GetProxyServerForURL, 104);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_SetClientExitCode, 108);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_SetServerExitCode, 112);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_SetClientFailErrorCode, 116);
VX_CHECK_HOST_SLOT(VL2VelmoraFuncs, VL2_SetServerFailErrorCode, 120);

/* Module tables: an 8-byte header, then the slots. */
#define VX_CHECK_MODULE_SLOT(type, field, off32) VX_CHECK_OFFSET(type, field, off32, 8 + ((off32)-8) * 2)
/* 37 slots after the 8-byte header: 8 + 37 * 4 = 156 and 8 + 37 * 8 = 304. */
VX_CHECK_SIZE(VLExtensionFuncs, 156, 304);
VX_CHECK_OFFSET(VLExtensionFuncs, m_size, 0, 0);
VX_CHECK_OFFSET(VLExtensionFuncs, m_version, 4, 4);
/* The first slot is at 8 on both pointer sizes, because the two 32-bit header fields already end
   on a multiple of 8. Host tables differ in this, as their header includes a pointer. */
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetOperationStatus, 8);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_FinishOperation, 12);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StartClient, 16);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StopClient, 20);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_DestroyClient, 24);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetClientStatus, 28);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetClientData, 32);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetClientAttrValue, 36);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_SetClientResolution, 40);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_SetClientAttrValue, 44);
/* Worked through the macro: 8 + (48 - 8) * 2 = 88 on LP64. */
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StartServer, 48);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StopServer, 52);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_DestroyServer, 56);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetServerStatus, 60);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetServerData, 64);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetServerAttrValue, 68);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetUserAttrValue, 72);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_Join, 76);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_Leave, 80);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_Save, 84);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetSaveResults, 88);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_SetServerAttrValue, 92);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_SetUserAttrValue, 96);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_NotifySaveFinished, 100);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StartClientV3, 104);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_SetClientResolutionV3, 108);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetClientDataV4, 112);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetClientAttrValueV4, 116);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetServerDataV4, 120);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetServerAttrValueV4, 124);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetUserAttrValueV4, 128);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_SetPocketIdV5, 132);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetPocketIdV5, 136);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetSaveResultsV6, 140);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_GetServerDataV7, 144);
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StartClientV8, 148);
/* Ends the table: 8 + (152 - 8) * 2 = 296, plus one pointer gives 304. A slot added after it needs
   its own check at 156 and a larger size above. */
VX_CHECK_MODULE_SLOT(VLExtensionFuncs, VX_StartServerV8, 152);

/* 30 pointer-sized fields after the header, m_pvUnused among them: 8 + 30 * 4 = 128 and 8 + 30 * 8
   = 248. */
VX_CHECK_SIZE(VL2ExtensionFuncs, 128, 248);
VX_CHECK_OFFSET(VL2ExtensionFuncs, m_size, 0, 0);
VX_CHECK_OFFSET(VL2ExtensionFuncs, m_version, 4, 4);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetOperationStatus, 8);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_FinishOperation, 12);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_StartClient, 16);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_StopClient, 20);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_DestroyClient, 24);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetClientStatus, 28);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetClientData, 32);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetClientAttrValue, 36);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_SetClientResolution, 40);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_SetClientAttrValue, 44);
/* Interface 1 has its server start slot at this offset, so from here each number has to be taken
   from this table's own order. */
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_StopServer, 48);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_DestroyServer, 52);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetServerStatus, 56);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetServerData, 60);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetServerAttrValue, 64);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetUserAttrValue, 68);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_Join, 72);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_Leave, 76);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_Save, 80);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_SetServerAttrValue, 84);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_SetUserAttrValue, 88);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_NotifySaveFinished, 92);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_SetPocketId, 96);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetPocketId, 100);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_GetSaveResults, 104);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_StartServer, 108);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_HandleInputEvent, 112);
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_StartHeadlessClient, 116);
/* A data pointer among function pointers. The slot check still fits because both kinds are
   expected to have the same size, which the offset of the next slot confirms. */
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, m_pvUnused, 120);
/* 8 + (124 - 8) * 2 = 240 on LP64, and the 8 bytes of this pointer complete the 248 checked above. */
VX_CHECK_MODULE_SLOT(VL2ExtensionFuncs, VX2_SetFrameRenderedCallbackV7, 124);

#undef VX_CHECK_ATTR_DEF
#undef VX_CHECK_USER_DATA_OLD
#undef VX_CHECK_USER_DATA_NEW
#undef VX_CHECK_CLIENT_DATA
#undef VX_CHECK_SERVER_DATA
#undef VX_CHECK_SAVE_RESULTS
#undef VX_CHECK_HOST_SLOT
#undef VX_CHECK_MODULE_SLOT
#undef VX_CHECK_OFFSET
#undef VX_CHECK_SIZE
#undef VX_PTR32
#undef VX_LAYOUT_ASSERT

#endif /* VELMORA_MODULE_API_H */
