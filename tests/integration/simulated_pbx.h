// The PBX simulator the end-to-end tests talk to: its default model on a pseudo-terminal
// registered as COM1, with its control socket at run/pbx.sock of the test's root; and the
// provider installed for it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "host/lib/provider_list.h"
#include "pbxsim/control.h"
#include "pbxsim/model.h"
#include "pbxsim/simulator.h"
#include "platform/registry.h"
#include "tests/support/temp_root.h"

namespace qrvn::testing {

// The line devices a provider shows for a model, counted from the model's own data: the
// SYSTEM line, queue lines, TR and RM (CTI 1.3 and later), BV, door phones, DISA, paging,
// trunks and extensions, with the exclusions of a VN2448D and the 64 lines of a VN2448.
inline uint32_t ExpectedLines(const qrvn::pbxsim::Model& model) {
  bool cti12 = qrvn::pbxsim::CtiWord(model.ctiVersion) == 0x12000;
  uint32_t capacity[32] = {};
  bool present[32] = {};
  capacity[11] = 4;
  for (const auto& c : qrvn::pbxsim::Capacities(model)) {
    capacity[c.tag] = c.value;
    present[c.tag] = true;
  }
  uint32_t bv = cti12 ? 0 : 2;
  if (qrvn::pbxsim::CtiWord(model.ctiVersion) >= 0x13170 && present[27]) bv = capacity[27];
  uint32_t pagingIn = capacity[24] != 0 ? capacity[24] : (cti12 ? 0 : capacity[19]);
  uint32_t extensions = 0;
  for (const auto& e : model.extensions) {
    bool excluded = model.name == "VN2448D" && e.device >= 97 && e.device < 97 + 96;
    if (!e.number.empty() && e.type != 4 && e.type != 5 && !excluded) ++extensions;
  }
  if (model.name == "VN2448" && extensions > 64) extensions = 64;
  uint32_t trunks = 0;
  for (const auto& t : model.trunks) {
    if (!(model.name == "VN2448D" && t.number >= 13 && t.number <= 24)) ++trunks;
  }
  return 1 + (cti12 ? 0 : 6) + bv + capacity[9] + capacity[10] + pagingIn + capacity[11] + trunks +
         extensions;
}

// Starts the simulator of model (the default PBX unless given), logging through log; null with
// the reason in error when it could not. control receives the path of its control socket.
inline std::unique_ptr<pbxsim::Simulator> StartSimulatedPbx(
    const TempRoot& root, pbxsim::LogSink log, std::string& control, std::string& error,
    pbxsim::Model model = pbxsim::DefaultModel()) {
  std::string path;
  auto sim =
      pbxsim::Simulator::OnPseudoTerminal(std::move(model), {}, std::move(log), &path, &error);
  if (sim == nullptr || !pbxsim::RegisterComPort("COM1", path, &error)) return nullptr;
  if (!sim->Start()) {
    error = "the simulator did not start";
    return nullptr;
  }
  std::filesystem::create_directories(root.File("run"));
  control = root.File("run/pbx.sock");
  if (!sim->StartControl(control, &error)) return nullptr;
  return sim;
}

// Installs the provider module (QRVN_PROVIDER_MODULE) for COMn at 19200 baud, without the
// initial message wait; key receives the instance's registry key for further values. False
// with the reason in error.
inline bool InstallProviderOn(uint32_t comPort, platform::RegistryKey& key, std::string& error) {
  uint32_t providerId = 0;
  if (host::AddProvider(QRVN_PROVIDER_MODULE, providerId) != platform::RegResult::Ok) {
    error = "the provider could not be added to the provider list";
    return false;
  }
  char keyName[64];
  std::snprintf(keyName, sizeof keyName, "SOFTWARE\\Tervolin\\VN2448\\PBX%08x", providerId);
  if (platform::RegistryKey::Create(keyName, key) != platform::RegResult::Ok) {
    error = std::string("cannot create ") + keyName;
    return false;
  }
  key.SetDword("COMPORTNO", comPort);
  key.SetDword("COMSPEED", 19200);
  key.SetDword("INITMSGWAIT", 0);
  return true;
}

}  // namespace qrvn::testing
