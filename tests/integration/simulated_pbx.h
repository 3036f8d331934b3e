// The PBX simulator the end-to-end tests talk to: its default model on a pseudo-terminal
// registered as COM1, with its control socket at run/pbx.sock of the test's root.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "pbxsim/control.h"
#include "pbxsim/model.h"
#include "pbxsim/simulator.h"
#include "tests/support/temp_root.h"

namespace qrvn::testing {

// Starts the simulator, logging through log; null with the reason in error when it could not.
// control receives the path of its control socket.
inline std::unique_ptr<pbxsim::Simulator> StartSimulatedPbx(const TempRoot& root,
                                                            pbxsim::LogSink log,
                                                            std::string& control,
                                                            std::string& error) {
  std::string path;
  auto sim = pbxsim::Simulator::OnPseudoTerminal(pbxsim::DefaultModel(), {}, std::move(log), &path,
                                                 &error);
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

}  // namespace qrvn::testing
