// The small PBX that the call tests, the call fuzz targets and the call benchmarks share:
// extensions 101, 102 and 103, trunk CO0001, a door phone, an outgoing paging group, the QO
// queue line and a DISA port, with the device directory, an event analyzer (not started) and
// the call table with its release operations. Event handlers are installed by the user.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "line_model_fixture.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/core/device_directory.h"
#include "provider/core/notice_analyzer.h"

namespace qrvn::testing {

// Line indexes of the call model.
enum CallLine : uint32_t {
  kSystem = 0,
  kExt101 = 1,
  kExt102 = 2,
  kExt103 = 3,
  kTrunk1 = 4,
  kDoor1 = 5,
  kPage1 = 6,
  kQueueQo = 7,
  kDisa1 = 8,
};
inline constexpr uint32_t kCallModelLines = 9;

// The LineAddressKey of a line's address.
inline uint32_t KeyOfLine(uint32_t line) {
  return provider::MakeLineAddressKey(line);
}

// A started call model: its instance and the parts the tests reach into.
struct CallModel {
  std::unique_ptr<TestProvider> provider;
  provider::PbxDeviceDirectory* directory = nullptr;
  provider::EventAnalyzer* analyzer = nullptr;
};

// Builds the call model with the given line device ID base (the process attached); a model
// without a provider when its directory could not be allocated.
inline CallModel MakeCallModel(uint32_t lineDeviceIdBase) {
  using namespace provider;
  InitialBlockValues values;
  values.romVersion = "V1";
  values.ctiVersion = 0x13200;
  const std::vector<LineSpec> lines = {
      {kLineSystem, 1, "SYSTEM", "", "", {}},
      {kLineExtension, 12288, "EXT0001", "101", "101",
       ExtensionRecord(1, 1, "101", "Reception", 0)},
      {kLineExtension, 12289, "EXT0002", "102", "102", ExtensionRecord(2, 1, "102", "Sales", 0)},
      {kLineExtension, 12290, "EXT0003", "103", "103", ExtensionRecord(3, 1, "103", "", 0)},
      {kLineTrunk, 4096, "CO0001", "0001", "1", TrunkRecord(1, "CO1", 1)},
      {kLineDoorPhone, 256, "DOOR0001", "0001", "", {}},
      {kLinePaging, 768, "OUTPAGE0001", "0001", "", {}},
      {kLineQueue, 2, "QO0001", "", "", {}},
      {kLineDisa, 512, "DISA0001", "801", "801", {}},
  };
  CallModel model;
  auto provider = std::make_unique<TestProvider>(lines, values, lineDeviceIdBase);
  CVN2448Driver& owner = provider->Instance();
  auto directory = std::make_unique<PbxDeviceDirectory>(&owner.pbx.ctiVersion);
  DirectorySizes sizes;
  sizes.extensions = 3;
  sizes.trunks = 1;
  sizes.doorPhones = 1;
  sizes.disa = 1;
  sizes.pagingOut = 1;
  sizes.features = 4;
  sizes.specials = 4;
  if (!directory->Allocate(sizes)) return model;
  directory->PutExtension(0, 1, "101", KeyOfLine(kExt101));
  directory->PutExtension(1, 2, "102", KeyOfLine(kExt102));
  directory->PutExtension(2, 3, "103", KeyOfLine(kExt103));
  directory->SortExtensions();
  directory->PutTrunk(0, 1, KeyOfLine(kTrunk1));
  directory->SortTrunks();
  directory->PutDoorPhone(0, KeyOfLine(kDoor1));
  directory->PutPagingOut(0, KeyOfLine(kPage1));
  directory->PutQueue(0, KeyOfLine(kQueueQo));
  directory->PutDisa(0, KeyOfLine(kDisa1));
  directory->PutSpecial(0, 3, 7, "600", 3);
  directory->PutFeature(0, 1, 1, "70", 2);
  model.directory = directory.get();
  owner.parts.directory = std::move(directory);
  auto analyzer = std::make_unique<EventAnalyzer>(owner);
  model.analyzer = analyzer.get();
  owner.parts.analyzer = std::move(analyzer);
  owner.parts.calls = MakeCallTable(owner);
  CallRelease() = CallTableRelease();
  model.provider = std::move(provider);
  return model;
}

}  // namespace qrvn::testing
