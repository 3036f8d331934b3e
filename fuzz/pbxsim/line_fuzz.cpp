// Feeds arbitrary bytes to the simulator's scanner and answers every frame it finds, in
// chunks the first byte chooses, as the host's side of a noisy line would deliver them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pbxsim/framing.h"
#include "pbxsim/pbx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvn::pbxsim;
  static Pbx pbx(DefaultModel());
  if (size == 0) return 0;
  qrvn::fuzz::FuzzInput in(data, size);
  const size_t chunk = 1 + in.Byte() % 32;
  Scanner scanner;
  while (in.Left() > 0) {
    const std::vector<uint8_t> piece = in.Bytes(chunk);
    scanner.Feed(piece.data(), piece.size());
    for (Token t = scanner.Next(); t.type != Token::Type::None; t = scanner.Next()) {
      for (const Bytes& m : t.messages) pbx.Handle(m);
    }
  }
  // Every request also straight into the PBX.
  pbx.Handle(Bytes(data, data + size));
  return 0;
}
