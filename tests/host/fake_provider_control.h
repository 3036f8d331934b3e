// Test access to the fake provider module's controls. Holding our own reference keeps the
// module, its counters and its device table alive past the host that loaded it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/module.h"
#include "tapi/tspi.h"

namespace qrvn::host_testing {

class FakeProviderControl {
 public:
  FakeProviderControl() {
    std::string error;
    module_ = platform::Module::Load(QRVN_FAKE_PROVIDER, &error);
    EXPECT_NE(module_, nullptr) << error;
  }
  // Posts an event on an open line; for LINE_NEWCALL returns the handle the host wrote.
  HTAPICALL Post(DWORD deviceId, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p3 = 0) {
    return Fn<HTAPICALL (*)(DWORD, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR)>("FakeProvider_Post")(
        deviceId, htCall, msg, p1, p3);
  }
  // Posts an event with all three parameters.
  void PostRaw(DWORD deviceId, HTAPICALL htCall, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
               DWORD_PTR p3) {
    Fn<void (*)(DWORD, HTAPICALL, DWORD, DWORD_PTR, DWORD_PTR, DWORD_PTR)>("FakeProvider_PostRaw")(
        deviceId, htCall, msg, p1, p2, p3);
  }
  bool IsOpen(DWORD deviceId) { return Fn<int (*)(DWORD)>("FakeProvider_IsOpen")(deviceId) != 0; }
  // Changes line index `index` of every instance.
  void SetLine(DWORD index, const char16_t* name, const char16_t* address, DWORD statusFlags) {
    Fn<void (*)(DWORD, const char16_t*, const char16_t*, DWORD)>("FakeProvider_SetLine")(
        index, name, address, statusFlags);
  }
  // The features line index `index` answers in its address status (see fake_provider.cpp).
  void SetLineState(DWORD index, DWORD addressFeatures, DWORD forwardMode,
                    const char16_t* forwardTo, const char* pbxName, DWORD classOfService) {
    Fn<void (*)(DWORD, DWORD, DWORD, const char16_t*, const char*, DWORD)>(
        "FakeProvider_SetLineState")(index, addressFeatures, forwardMode, forwardTo, pbxName,
                                     classOfService);
  }
  // The SMDR line the SYSTEM line's status holds ("" for none).
  void SetSmdr(const char* text) { Fn<void (*)(const char*)>("FakeProvider_SetSmdr")(text); }
  void Complete(DRV_REQUESTID id, LONG result) {
    Fn<void (*)(DRV_REQUESTID, LONG)>("FakeProvider_Complete")(id, result);
  }
  // Describes a call for TSPI_lineGetCallInfo/TSPI_lineGetCallStatus (state 0 forgets it).
  void SetCall(HDRVCALL hdCall, DWORD state, DWORD origin, const char16_t* caller,
               const char16_t* called) {
    Fn<void (*)(HDRVCALL, DWORD, DWORD, const char16_t*, const char16_t*)>("FakeProvider_SetCall")(
        hdCall, state, origin, caller, called);
  }
  // The next count TSPI_providerInit calls fail.
  void FailInits(int count) { Fn<void (*)(int)>("FakeProvider_FailInits")(count); }
  int Inits() { return Fn<int (*)()>("FakeProvider_Inits")(); }
  // The request ID of the last accepted TSPI_lineDrop.
  DRV_REQUESTID LastRequest() { return Fn<DRV_REQUESTID (*)()>("FakeProvider_LastRequest")(); }
  // What the last TSPI_lineMakeCall, TSPI_lineForward or multi-party request carried
  // ("makeCall 1 102", "forward all 0x10=105", "swapHold 1 2").
  std::string LastText() { return Fn<const char* (*)()>("FakeProvider_LastText")(); }
  // The host's handle given to the last TSPI_lineMakeCall.
  HTAPICALL LastMadeCall() { return MadeCall(0); }
  // The host's handle of the index-th call the last call-making request made (a set-up
  // conference makes the conference call, then the consultation call).
  HTAPICALL MadeCall(int index) { return Fn<HTAPICALL (*)(int)>("FakeProvider_MadeCall")(index); }
  // Gives a described call a related call ID and a connected number.
  void SetRelation(HDRVCALL hdCall, DWORD relatedCallId, const char16_t* connected) {
    Fn<void (*)(HDRVCALL, DWORD, const char16_t*)>("FakeProvider_SetRelation")(
        hdCall, relatedCallId, connected);
  }
  // What the device-specific read requests (clock, class of service, reminder) write into
  // dwParam1..3 of the block.
  void SetDevSpecificResults(DWORD p1, DWORD p2, DWORD p3) {
    Fn<void (*)(DWORD, DWORD, DWORD)>("FakeProvider_SetDevSpecificResults")(p1, p2, p3);
  }
  // What the list requests write into the first variable part.
  void SetDevSpecificList(const std::vector<uint8_t>& list) {
    Fn<void (*)(const uint8_t*, DWORD)>("FakeProvider_SetDevSpecificList")(
        list.data(), static_cast<DWORD>(list.size()));
  }
  // The record (bytes as the queue file holds them) that the full-form accounting read finds
  // for sequence; other sequences are refused with LINEERR_OPERATIONFAILED.
  void SetAccountingRecord(DWORD sequence, const std::vector<uint8_t>& record) {
    Fn<void (*)(DWORD, const uint8_t*, DWORD)>("FakeProvider_SetAccountingRecord")(
        sequence, record.data(), static_cast<DWORD>(record.size()));
  }
  // Ends the running gathering of the host's call htCall on deviceId: the digits written into
  // the host's buffer and LINE_GATHERDIGITS posted with termination; false when none runs.
  bool EndGather(DWORD deviceId, HTAPICALL htCall, const char* digits, DWORD termination) {
    return Fn<int (*)(DWORD, HTAPICALL, const char*, DWORD)>("FakeProvider_EndGather")(
               deviceId, htCall, digits, termination) != 0;
  }
  int Shutdowns() { return Fn<int (*)()>("FakeProvider_Shutdowns")(); }
  int ClosedCalls() { return Fn<int (*)()>("FakeProvider_ClosedCalls")(); }
  HDRVCALL LastClosedCall() { return Fn<HDRVCALL (*)()>("FakeProvider_LastClosedCall")(); }

 private:
  template <typename F>
  F Fn(const char* name) {
    F f = module_->Function<F>(name);
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  std::unique_ptr<platform::Module> module_;
};

}  // namespace qrvn::host_testing
