// The scripted-PBX fixture of the feature requests (forwarding, call completion, line status and
// the device-specific requests): completions recorded among the posted events, a wait until the
// request and its completion thread have ended, a reset between steps, and the feature commands
// of extension 101 as the PBX receives them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "call_request_fixture.h"
#include "provider/core/process.h"
#include "provider_test_support.h"
#include "scripted_pbx.h"

namespace qrvn::testing {

// A feature command of extension 101 for an item, with further parameters.
inline Bytes Feature(uint8_t code, uint8_t item, Params more = {}) {
  Params params = {{1, kDevice101}, {2, {item}}};
  params.insert(params.end(), more.begin(), more.end());
  return Command(code, params);
}

// The scripted-PBX fixture with completions posted as LINE_REPLY among the line events.
class FeatureRequestFixture : public ScriptedPbxFixture {
 protected:
  void SetUp() override {
    ScriptedPbxFixture::SetUp();
    Owner().completion = &LockedCompletion;
  }
  void TearDown() override {
    ASSERT_TRUE(WaitIdle());
    ScriptedPbxFixture::TearDown();
  }

  // True once every request and completion thread of the instance has ended and nothing holds
  // it; the events they posted may be read from then on.
  bool WaitIdle() {
    return Eventually([this] {
      return provider::Process().outstandingAsyncCount.load() == 0 &&
             Owner().admission.activeRequestCount.load() == 0 &&
             Owner().admission.providerBusy.load() == 0;
    });
  }
  // Forgets the events posted, the commands sent and what is left of the script.
  void Reset() {
    ASSERT_TRUE(WaitIdle());
    events_.clear();
    pbx_.commands.clear();
    pbx_.script.clear();
  }
};

}  // namespace qrvn::testing
