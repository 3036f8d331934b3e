// The telephony host against a fake provider module: start-up from the registry list, line
// handles, LINE_NEWCALL handle exchange, completions and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/provider_list.h"
#include "host/lib/telephony_host.h"
#include "platform/sync.h"
#include "tapi/qrvn_device_requests.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/temp_root.h"

namespace qrvn::host {
namespace {

using platform::RegResult;

using host_testing::FakeProviderControl;

// Collects delivered events; Wait blocks until n have arrived.
class EventLog {
 public:
  void Add(const HostEvent& event) {
    std::lock_guard guard(mutex_);
    events_.push_back(event);
    if (events_.size() >= wanted_) arrived_.Set();
  }
  std::vector<HostEvent> Wait(size_t n) {
    {
      std::lock_guard guard(mutex_);
      wanted_ = n;
      if (events_.size() >= n) arrived_.Set();
    }
    EXPECT_TRUE(arrived_.Wait(5000)) << "events did not arrive";
    std::lock_guard guard(mutex_);
    arrived_.Reset();
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<HostEvent> events_;
  size_t wanted_ = ~size_t{0};
  platform::ManualResetEvent arrived_;
};

TEST(ProviderList, AddRemoveKeepsTheNumberingContiguous) {
  testing::TempRoot root;
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(AddProvider("one.tsp", a), RegResult::Ok);
  ASSERT_EQ(AddProvider("two.tsp", b), RegResult::Ok);
  ASSERT_EQ(AddProvider("three.tsp", c), RegResult::Ok);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  ASSERT_EQ(RemoveProvider(b), RegResult::Ok);
  EXPECT_EQ(RemoveProvider(b), RegResult::NotFound);

  std::vector<ProviderEntry> list;
  ASSERT_EQ(ReadProviderList(list), RegResult::Ok);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].fileName, "one.tsp");
  EXPECT_EQ(list[1].permanentId, 3u);
  EXPECT_EQ(list[1].fileName, "three.tsp");

  platform::RegistryKey key;
  ASSERT_EQ(platform::RegistryKey::Open(kProvidersKey, platform::RegAccess::Read, key),
            RegResult::Ok);
  uint32_t count = 0;
  EXPECT_EQ(key.QueryDword("NumProviders", count), RegResult::Ok);
  EXPECT_EQ(count, 2u);
  std::string stale;
  EXPECT_EQ(key.QueryString("ProviderFilename2", stale), RegResult::NotFound)
      << "the pair past the end must go";

  uint32_t d = 0;
  ASSERT_EQ(AddProvider("four.tsp", d), RegResult::Ok);
  EXPECT_EQ(d, 4u) << "a removed provider's ID is not handed out again";
}

TEST(TelephonyHost, StartsGoodProvidersAndReportsTheOthers) {
  testing::TempRoot root;
  uint32_t id = 0;
  ASSERT_EQ(AddProvider(QRVN_FAKE_PROVIDER, id), RegResult::Ok);
  ASSERT_EQ(AddProvider("qrvnnosuchprovider.tsp", id), RegResult::Ok);
  ASSERT_EQ(AddProvider(QRVN_FAKE_PROVIDER, id), RegResult::Ok);

  FakeProviderControl fake;
  // The fake counts every shutdown of the process: the tests before this one count too.
  const int before = fake.Shutdowns();
  TelephonyHost host;
  std::vector<ProviderStatus> statuses = host.Start();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].result, 0) << statuses[0].error;
  EXPECT_EQ(statuses[0].lineBase, 0u);
  EXPECT_EQ(statuses[0].numLines, 3u);
  EXPECT_EQ(statuses[0].tspiVersion, TAPI_VERSION2_1);
  EXPECT_NE(statuses[1].result, 0);
  EXPECT_NE(statuses[1].error.find("qrvnnosuchprovider"), std::string::npos) << statuses[1].error;
  // The same module twice is one provider to the loader; its second Init sees base 3.
  EXPECT_EQ(statuses[2].result, 0) << statuses[2].error;
  EXPECT_EQ(statuses[2].lineBase, 3u);
  EXPECT_EQ(host.LineCount(), 6u);
  EXPECT_EQ(host.LineVersion(4), TAPI_VERSION2_1);

  host.Shutdown();
  EXPECT_EQ(fake.Shutdowns(), before + 2) << "each started provider is shut down once";
  host.Shutdown();
  EXPECT_EQ(fake.Shutdowns(), before + 2);
}

TEST(TelephonyHost, FailedInitIsReportedAndNotShutDown) {
  testing::TempRoot root;
  uint32_t id = 0;
  ASSERT_EQ(AddProvider(QRVN_FAKE_PROVIDER, id), RegResult::Ok);
  FakeProviderControl fake;
  const int before = fake.Shutdowns();
  setenv("FAKE_PROVIDER_FAIL_INIT", "1", 1);
  {
    TelephonyHost host;
    std::vector<ProviderStatus> statuses = host.Start();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].result, LINEERR_NOMEM) << "the provider's own code is kept";
    EXPECT_NE(statuses[0].error.find("TSPI_providerInit"), std::string::npos);
    EXPECT_EQ(host.LineCount(), 0u);
  }
  unsetenv("FAKE_PROVIDER_FAIL_INIT");
  EXPECT_EQ(fake.Shutdowns(), before);
}

TEST(TelephonyHost, NewCallGetsAHostHandleAndIdleCallsAreDeallocated) {
  testing::TempRoot root;
  FakeProviderControl fake;
  EventLog log;
  TelephonyHost host([&](const HostEvent& e) { log.Add(e); });
  ProviderStatus status = host.StartProvider({7, QRVN_FAKE_PROVIDER});
  ASSERT_EQ(status.result, 0) << status.error;

  EXPECT_EQ(host.OpenLine(9), LINEERR_BADDEVICEID);
  ASSERT_EQ(host.OpenLine(1), 0);
  EXPECT_EQ(host.OpenLine(1), LINEERR_ALLOCATED);
  EXPECT_NE(host.DriverLine(1), nullptr);

  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{0xCA11});
  HTAPICALL htCall = fake.Post(1, nullptr, LINE_NEWCALL, reinterpret_cast<DWORD_PTR>(hdCall));
  ASSERT_NE(htCall, nullptr) << "the host writes its call handle through dwParam2";
  fake.Post(1, htCall, LINE_CALLSTATE, LINECALLSTATE_OFFERING);
  const int closedBefore = fake.ClosedCalls();
  fake.Post(1, htCall, LINE_CALLSTATE, LINECALLSTATE_IDLE);

  std::vector<HostEvent> events = log.Wait(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, LINE_NEWCALL);
  EXPECT_EQ(events[0].deviceId, 1u);
  EXPECT_EQ(events[0].call, htCall);
  EXPECT_EQ(events[1].message, LINE_CALLSTATE);
  EXPECT_EQ(events[1].hdCall, hdCall) << "later events name the call by the host's handle";
  EXPECT_EQ(events[2].param1, LINECALLSTATE_IDLE);

  // The dispatcher deallocates the call just after it delivered the idle state (a line closed
  // before that takes its calls with it, so the test waits rather than shutting down at once).
  for (int i = 0; i < 10000 && fake.ClosedCalls() == closedBefore; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fake.ClosedCalls(), closedBefore + 1);
  EXPECT_EQ(fake.LastClosedCall(), hdCall);
  host.Shutdown();
}

// The SYSTEM line keeps only the last SMDR line, and the provider puts the next one there right
// after it posted QR_SMDR for this one: a burst of lines, delivered while the dispatcher is held
// up until the burst is over, still gives every event the line it announced, once and in order.
TEST(TelephonyHost, EachSmdrEventCarriesTheLineItAnnounced) {
  testing::TempRoot root;
  FakeProviderControl fake;
  EventLog log;
  platform::ManualResetEvent burstOver;
  TelephonyHost host([&](const HostEvent& e) {
    EXPECT_TRUE(burstOver.Wait(5000));
    log.Add(e);
  });
  ASSERT_EQ(host.StartProvider({7, QRVN_FAKE_PROVIDER}).result, 0);
  ASSERT_EQ(host.OpenLine(0), 0);
  ASSERT_EQ(host.OpenLine(1), 0);

  const std::vector<std::string> lines = {
      "2026/12/13 23:12:24 106     102     00:00:03 00:00:41 102",
      "2026/12/13 23:12:30 107     103     00:00:02 00:00:35 103",
      "2026/12/13 23:12:31 108     104     00:00:05 00:00:34 104",
      "2026/12/13 23:12:40 trunk8  105     00:00:04 00:00:25 0612345          incoming",
  };
  for (const std::string& line : lines) {
    // The PBX pads its 80 characters with blanks.
    fake.SetSmdr((line + std::string(80 - line.size(), ' ')).c_str());
    fake.PostRaw(0, nullptr, LINE_DEVSPECIFIC, tapi::QR_SMDR, 0, 0);
  }
  // On an extension's line QR_SMDR tells of an accounting record: no SMDR line goes with it.
  fake.PostRaw(1, nullptr, LINE_DEVSPECIFIC, tapi::QR_SMDR, 0, 0);
  fake.SetSmdr("");
  burstOver.Set();

  const std::vector<HostEvent> events = log.Wait(lines.size() + 1);
  ASSERT_EQ(events.size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(events[i].deviceId, 0u);
    EXPECT_EQ(events[i].smdrLine, lines[i]) << "event " << i;
  }
  EXPECT_EQ(events.back().deviceId, 1u);
  EXPECT_EQ(events.back().smdrLine, std::nullopt);
  host.Shutdown();
}

// The drained handler runs once after a burst that came while the dispatcher was busy, after
// every event of it, and again after a lone event.
TEST(TelephonyHost, DrainedRunsAfterTheLastEventOfABurst) {
  testing::TempRoot root;
  FakeProviderControl fake;
  platform::ManualResetEvent burstOver;
  std::mutex mutex;
  std::vector<std::string> seen;  // "event" and "drained" in the order they ran
  platform::ManualResetEvent drained;
  TelephonyHost host(
      [&](const HostEvent&) {
        EXPECT_TRUE(burstOver.Wait(5000));
        std::lock_guard guard(mutex);
        seen.push_back("event");
      },
      [&] {
        std::lock_guard guard(mutex);
        seen.push_back("drained");
        drained.Set();
      });
  ASSERT_EQ(host.StartProvider({7, QRVN_FAKE_PROVIDER}).result, 0);
  ASSERT_EQ(host.OpenLine(1), 0);

  for (int i = 0; i < 3; ++i) fake.Post(1, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OTHER);
  burstOver.Set();
  ASSERT_TRUE(drained.Wait(5000));
  drained.Reset();
  fake.Post(1, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OTHER);
  ASSERT_TRUE(drained.Wait(5000));
  host.Shutdown();
  std::lock_guard guard(mutex);
  // The first event holds the dispatcher until the other two are queued.
  const std::vector<std::string> expected = {"event",   "event", "event",
                                             "drained", "event", "drained"};
  EXPECT_EQ(seen, expected);
}

// The provider may still post an event with the handle of a call the host has let go (one on
// its way while the host closed the call): it reaches no later call, even one whose record
// took the memory of the call let go.
TEST(TelephonyHost, HandleOfACallLetGoNamesNoLaterCall) {
  testing::TempRoot root;
  FakeProviderControl fake;
  EventLog log;
  const auto first = reinterpret_cast<HDRVCALL>(uintptr_t{0xCA11});
  const auto second = reinterpret_cast<HDRVCALL>(uintptr_t{0xCA12});
  std::atomic<HTAPICALL> later{nullptr};
  TelephonyHost host([&](const HostEvent& e) {
    // The next call is announced on the thread that has just let the first one go.
    if (e.message == LINE_LINEDEVSTATE) {
      later = fake.Post(1, nullptr, LINE_NEWCALL, reinterpret_cast<DWORD_PTR>(second));
    }
    log.Add(e);
  });
  ProviderStatus status = host.StartProvider({7, QRVN_FAKE_PROVIDER});
  ASSERT_EQ(status.result, 0) << status.error;
  ASSERT_EQ(host.OpenLine(1), 0);

  const HTAPICALL gone = fake.Post(1, nullptr, LINE_NEWCALL, reinterpret_cast<DWORD_PTR>(first));
  fake.Post(1, gone, LINE_CALLSTATE, LINECALLSTATE_IDLE);
  fake.Post(1, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OTHER);
  ASSERT_EQ(log.Wait(4).size(), 4u);
  EXPECT_EQ(fake.LastClosedCall(), first);
  EXPECT_NE(later.load(), gone);
  fake.Post(1, gone, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID);
  const std::vector<HostEvent> events = log.Wait(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[4].message, LINE_CALLINFO);
  EXPECT_EQ(events[4].call, nullptr);
  EXPECT_EQ(events[4].hdCall, nullptr);
  EXPECT_EQ(host.DriverCall(later.load()), second);
  EXPECT_EQ(host.DriverCall(gone), nullptr);
}

TEST(TelephonyHost, CompletionsReachTheirRequest) {
  testing::TempRoot root;
  FakeProviderControl fake;
  EventLog log;
  TelephonyHost host([&](const HostEvent& e) { log.Add(e); });
  ASSERT_EQ(host.StartProvider({1, QRVN_FAKE_PROVIDER}).result, 0);
  DRV_REQUESTID first = host.NewRequest();
  DRV_REQUESTID second = host.NewRequest();
  EXPECT_NE(first, second);
  fake.Complete(second, LINEERR_OPERATIONFAILED);
  fake.Complete(first, 0);
  fake.Complete(999, 0);  // nobody's request: ignored
  LONG result = 1;
  ASSERT_TRUE(host.WaitForReply(first, 1000, result));
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(host.WaitForReply(second, 1000, result));
  EXPECT_EQ(result, LINEERR_OPERATIONFAILED);
  DRV_REQUESTID never = host.NewRequest();
  EXPECT_FALSE(host.WaitForReply(never, 10, result));

  std::vector<HostEvent> events = log.Wait(2);
  EXPECT_EQ(events[0].message, LINE_REPLY);
  EXPECT_EQ(events[0].param1, second);
}

// A request that makes two calls (a conference set-up): the host knows both from the start,
// keeps both when the request succeeds, and forgets both when it fails, at once or later.
TEST(TelephonyHost, RequestCallsKeepsOrForgetsEveryNewCall) {
  testing::TempRoot root;
  FakeProviderControl fake;
  TelephonyHost host;
  ASSERT_EQ(host.StartProvider({1, QRVN_FAKE_PROVIDER}).result, 0);
  ASSERT_EQ(host.OpenLine(1), 0);
  const TspiTable& tspi = *host.ProviderOf(1);
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{1});
  fake.SetCall(hdCall, LINECALLSTATE_CONNECTED, LINECALLORIGIN_INTERNAL, u"101", u"102");
  // The fake hands out 9 for the conference call and 8 for the consultation call.
  const auto conference = reinterpret_cast<HDRVCALL>(uintptr_t{9});
  const auto consult = reinterpret_cast<HDRVCALL>(uintptr_t{8});
  auto setup = [&](DRV_REQUESTID id, DWORD parties, std::span<HTAPICALL> made) {
    return host.RequestCalls(1, id, made, [&](std::span<const TelephonyHost::NewCall> calls) {
      EXPECT_EQ(calls.size(), 2u);
      EXPECT_EQ(host.DriverCall(calls[1].htCall), nullptr) << "known, not yet written";
      return tspi.TSPI_lineSetupConference(id, hdCall, host.DriverLine(1), calls[0].htCall,
                                           calls[0].hdCall, calls[1].htCall, calls[1].hdCall,
                                           parties, nullptr);
    });
  };

  for (LONG result : {LONG{0}, LINEERR_OPERATIONFAILED}) {
    SCOPED_TRACE(result);
    const DRV_REQUESTID id = host.NewRequest();
    HTAPICALL made[2] = {};
    ASSERT_EQ(setup(id, 3, made), static_cast<LONG>(id));
    EXPECT_EQ(made[0], fake.MadeCall(0));
    EXPECT_EQ(made[1], fake.MadeCall(1));
    EXPECT_EQ(host.DriverCall(made[0]), conference);
    EXPECT_EQ(host.DriverCall(made[1]), consult);
    fake.Complete(id, result);
    LONG replied = 1;
    ASSERT_TRUE(host.WaitForReply(id, 5000, replied));
    EXPECT_EQ(replied, result);
    EXPECT_EQ(host.DriverCall(made[0]), result == 0 ? conference : nullptr);
    EXPECT_EQ(host.DriverCall(made[1]), result == 0 ? consult : nullptr);
  }

  // Refused at once: both forgotten, and the caller is left no handle to use.
  const DRV_REQUESTID refused = host.NewRequest();
  HTAPICALL made[2] = {};
  EXPECT_EQ(setup(refused, 4, made), LINEERR_OPERATIONFAILED);
  EXPECT_EQ(made[0], nullptr);
  EXPECT_EQ(made[1], nullptr);
  host.AbandonRequest(refused);
  bool asked = false;
  EXPECT_EQ(host.RequestCalls(9, host.NewRequest(), made,
                              [&](std::span<const TelephonyHost::NewCall>) {
                                asked = true;
                                return LONG{0};
                              }),
            LINEERR_BADDEVICEID);
  EXPECT_FALSE(asked);
  fake.SetCall(hdCall, 0, 0, u"", u"");
}

TEST(TelephonyHost, QueryStructureGrowsToTheNeededSize) {
  testing::TempRoot root;
  FakeProviderControl fake;
  TelephonyHost host;
  ASSERT_EQ(host.StartProvider({1, QRVN_FAKE_PROVIDER}).result, 0);
  const TspiTable* tspi = host.ProviderOf(2);
  ASSERT_NE(tspi, nullptr);
  std::vector<uint8_t> buffer;
  LONG r = host.QueryStructure(
      [&](void* caps) {
        return tspi->TSPI_lineGetDevCaps(2, TAPI_VERSION2_1, 0, static_cast<LPLINEDEVCAPS>(caps));
      },
      buffer, sizeof(LINEDEVCAPS));
  ASSERT_EQ(r, 0);
  const auto* caps = reinterpret_cast<const LINEDEVCAPS*>(buffer.data());
  EXPECT_GT(caps->dwNeededSize, sizeof(LINEDEVCAPS)) << "the answer has variable parts";
  EXPECT_EQ(caps->dwTotalSize, caps->dwNeededSize) << "grown to exactly the size asked for";
  EXPECT_EQ(caps->dwUsedSize, caps->dwNeededSize);
  EXPECT_EQ(caps->dwLineNameSize, sizeof(u"CO0001"));
  EXPECT_EQ(caps->dwPermanentLineID, (1u << 16) | 4096u);
}

TEST(TelephonyHost, OnlyOneHostRunsInAProcess) {
  testing::TempRoot root;
  TelephonyHost first;
  TelephonyHost second;
  ProviderStatus status = second.StartProvider({1, QRVN_FAKE_PROVIDER});
  EXPECT_NE(status.result, 0);
  EXPECT_NE(status.error.find("another telephony host"), std::string::npos);
}

}  // namespace
}  // namespace qrvn::host
