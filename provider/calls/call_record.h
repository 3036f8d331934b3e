// The records of call tracking: the call record (one call on one address of a line device),
// the call list of an address, the call link that joins the two records of one PBX call, and
// the sizes and places of the TAPI blocks that every call record owns.
//
// Ownership (all of them are memory-pool blocks): a CallRecord owns its LINECALLINFO (pool
// link slot 0 of the record) and its LINECALLSTATUS (slot 1) and is owned by the CallList of
// its address. A CallLink is shared by the calls it joins; it is linked to the LINECALLINFO of
// each joined call (slot 0 of the info block) and owns its ConnectionList (slot 0 of the link).
// Every pointer between them is checked against the pool before it is followed.
#pragma once

#include <atomic>
#include <cstdint>

#include "provider/core/call_head.h"
#include "tapi/tapi.h"

namespace qrvn::provider {

struct CallRecord;
struct LineDevice;

// The LINECALLINFO block of a call: the fixed part followed by its variable parts at fixed
// places, allocated once at its full size.
inline constexpr uint32_t kCallInfoSize = 3272;
inline constexpr uint32_t kIdTextSize = 256;
inline constexpr uint32_t kCallerIdOffset = 324;
inline constexpr uint32_t kCallerIdNameOffset = 580;
inline constexpr uint32_t kCalledIdOffset = 836;
inline constexpr uint32_t kCalledIdNameOffset = 1092;
inline constexpr uint32_t kConnectedIdOffset = 1348;
inline constexpr uint32_t kConnectedIdNameOffset = 1604;
inline constexpr uint32_t kRedirectionIdOffset = 1860;
inline constexpr uint32_t kRedirectionIdNameOffset = 2116;
inline constexpr uint32_t kRedirectingIdOffset = 2372;
inline constexpr uint32_t kRedirectingIdNameOffset = 2628;
inline constexpr uint32_t kCallDevSpecificOffset = 2884;
inline constexpr uint32_t kCallDevSpecificSize = 128;
inline constexpr uint32_t kCallDataOffset = 3012;
inline constexpr uint32_t kCallDataSize = 260;
// The LINECALLSTATUS block of a call.
inline constexpr uint32_t kCallStatusSize = 184;

// Pool link slots.
inline constexpr uint32_t kCallInfoSlot = 0;    // of the record: its LINECALLINFO
inline constexpr uint32_t kCallStatusSlot = 1;  // of the record: its LINECALLSTATUS
inline constexpr uint32_t kInfoLinkSlot = 0;    // of the LINECALLINFO: the call's CallLink
inline constexpr uint32_t kLinkListSlot = 0;    // of the CallLink: its ConnectionList

// dwLinkType values of what a call's dwRelatedCallID names.
inline constexpr uint32_t kLinkOrdinary = 0;
inline constexpr uint32_t kLinkConferenceLeg = 1;
inline constexpr uint32_t kLinkConference = 2;  // a conference record in a link's place
inline constexpr uint32_t kLinkReleased = 0xFFFFFFFF;

// dwListForm values of a CallLink.
inline constexpr uint32_t kListNone = 0;
inline constexpr uint32_t kListDevices = 1;  // a device-list parameter as received
inline constexpr uint32_t kListCounted = 2;  // a count, then (call serial, key) pairs

// wGroupRinging bits.
inline constexpr uint16_t kGroupRingback = 1;   // the ringback goes to a group (kind 17, 18)
inline constexpr uint16_t kSwallowClear = 2;    // the next clearing report is swallowed
inline constexpr uint16_t kSwallowConnect = 4;  // the next connection report is swallowed

// dwCallMark values.
inline constexpr uint32_t kMarkNone = 0;
inline constexpr uint32_t kMarkMultiParty = 1;
inline constexpr uint32_t kMarkHeldConsultation = 3;

// dwGatherState values read and written by call tracking.
inline constexpr uint32_t kGatherActive = 1;
inline constexpr uint32_t kGatherStopAsked = 5;
inline constexpr uint32_t kGatherStopped = 6;

// The calls of one address. It lives in the 32 bytes the device model keeps behind every
// address's LINEADDRESSSTATUS; the address that owns it is the one whose callList it is.
struct CallList {
  CallRecord* pHead;
  CallRecord* pTail;
  uint32_t dwHeadSequence;  // sequence number of the first record, 0 when it was removed
  uint32_t dwTailSequence;  // sequence number of the last record appended, 0 when removed
  uint32_t dwCount;
  uint32_t dwSequenceCounter;  // raised before each append; never reset
};

// The six bytes by which the PBX names the far party of a connection.
inline constexpr uint32_t kPartyIdentitySize = 6;

// The link between the two records of one PBX call (or between a calling call and the calls
// a distribution offered). Every kind of record that can sit in a link's place begins with
// dwLinkType.
struct CallLink {
  uint32_t dwLinkType;
  CallRecord* pCallA;  // the calling side
  uint32_t dwKeyA;
  CallRecord* pCallB;  // the other side, or null
  uint32_t dwKeyB;
  uint16_t wGroupRinging;
  uint32_t dwListForm;
  uint8_t* pConnectionList;  // the ConnectionList buffer, or null
  uint8_t partyIdentity[kPartyIdentitySize];
  uint8_t bIdentityTaken;  // 0xFF once the link took an event's identity in place of 0xFF
  // The calls that carry the link; the last one to let go of it frees it.
  uint32_t dwCarriers;
};

// What a conference call keeps in its link's place: the calls and keys of the conference as
// the conferencing extension sees it. Told apart from a CallLink by dwLinkType 2; owned by the
// conference call and freed with its link place (ClearLink).
struct ConferenceRecord {
  uint32_t dwLinkType;    // kLinkConference
  CallRecord* pConfCall;  // the conference call
  uint32_t dwPartyKey1;   // key of pPartyCall1
  CallRecord* pLegCall1;  // first call of the conferencing extension in the conference, or null
  uint32_t dwLegKey1;
  CallRecord* pLegCall2;  // second such call, or null
  uint32_t dwLegKey2;
  CallRecord* pPartyCall1;  // first party's call (while set up: the consultation call)
  CallRecord* pPartyCall2;  // second party's call, or null
};

// Which call counts of the device model a call is counted in.
enum class CallCount : uint32_t {
  None = 0,
  Active = 1,
  OnHold = 2,
  OnHoldPendConf = 3,
};

// One call on one address.
struct CallRecord : CallHead {
  CallRecord* pPrev;
  CallRecord* pNext;
  uint32_t dwSequence;
  LINECALLINFO* pCallInfo;      // owned; its dwLineDeviceID holds the call's LineAddressKey
  LINECALLSTATUS* pCallStatus;  // owned; its dwCallState is the call state
  uint32_t dwCallMark;
  CallList* pCallList;  // the list that holds the record; null just before it is freed
  uint32_t bMadeByRequest;
  uint32_t bRingbackPending;
  uint32_t dwClearCause;  // the LINEDISCONNECTMODE_ that ServiceFailedInform chose
  uint32_t dwPreviousState;
  std::atomic<uint32_t> dwGatherState;  // the gathering thread sets it to 6 on its own
  char* lpsGatherBuffer;
  uint32_t dwGatherBufferSize;
  uint32_t dwGatherTermination;
  uint32_t dwGatherTickCount;
  uint32_t dwGatherEndToEndID;
  uint32_t bSkipNextClear;
  HTAPICALL htPartnerCall;
  uint32_t bDropRequested;
  uint32_t bKeepOnClear;
  uint32_t bRecall;
  uint32_t bCallerIdReported;
  uint32_t bCalledIdReported;
  char szLocalNumber[256];
  char szLocalName[256];
  // What the LINECALLINFO's dwRelatedCallID names (that field holds the link's pool serial
  // number); trusted only after the pool says it is live and linked to the LINECALLINFO.
  CallLink* pLink;
  // The line the call was made on; trusted only through the pool check of its line table.
  LineDevice* pLine;
  // The call counts the call is counted in, so that no count is lowered twice.
  CallCount countedAs;
  // The arrival number (EventOrder) of the first PBX event that may concern the call: 0 for a
  // call the PBX's events made; for a call a request made, that of the first event after its
  // command's reply (kCommandUnanswered until then: no event is about it).
  uint64_t firstEventArrival;
};

// The firstEventArrival of a made call whose command has not been answered.
inline constexpr uint64_t kCommandUnanswered = ~uint64_t{0};

}  // namespace qrvn::provider
