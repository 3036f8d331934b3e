// The icon resources of the provider module and the icon of each kind of line. The images are
// 32 x 32 XPM: a rounded badge in the colour of the line kind with a handset and a short label.
#include "provider/queries/line_icons.h"

#include <cstddef>
#include <cstring>

#include "provider/queries/initial_blocks.h"

namespace qrvn::provider {
namespace {

// 107: EXT
constexpr const char* kIcon107[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #2E7D32",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxooooooxxooxxooxxooooooxx.  ",
    "  .xxooooooxxooxxooxxooooooxx.  ",
    "  .xxooxxxxxxooxxooxxxxooxxxx.  ",
    "  .xxooxxxxxxooxxooxxxxooxxxx.  ",
    "  .xxooooxxxxxxooxxxxxxooxxxx.  ",
    "  .xxooooxxxxxxooxxxxxxooxxxx.  ",
    "  .xxooxxxxxxooxxooxxxxooxxxx.  ",
    "  .xxooxxxxxxooxxooxxxxooxxxx.  ",
    "  .xxooooooxxooxxooxxxxooxxxx.  ",
    "  .xxooooooxxooxxooxxxxooxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 109: CO
constexpr const char* kIcon109[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #1565C0",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxooooxxxxooxxxxxxxx.  ",
    "  .xxxxxxxxooooxxxxooxxxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooooxxxxooxxxxxxxx.  ",
    "  .xxxxxxxxooooxxxxooxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 111: DR
constexpr const char* kIcon111[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #6D4C41",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxooooxxxxooooxxxxxxxx.  ",
    "  .xxxxxxooooxxxxooooxxxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooooxxxxxxxx.  ",
    "  .xxxxxxooxxooxxooooxxxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 112: DSA
constexpr const char* kIcon112[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #00838F",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxooooxxxxxxooooxxxxooxxxx.  ",
    "  .xxooooxxxxxxooooxxxxooxxxx.  ",
    "  .xxooxxooxxooxxxxxxooxxooxx.  ",
    "  .xxooxxooxxooxxxxxxooxxooxx.  ",
    "  .xxooxxooxxxxooxxxxooooooxx.  ",
    "  .xxooxxooxxxxooxxxxooooooxx.  ",
    "  .xxooxxooxxxxxxooxxooxxooxx.  ",
    "  .xxooxxooxxxxxxooxxooxxooxx.  ",
    "  .xxooooxxxxooooxxxxooxxooxx.  ",
    "  .xxooooxxxxooooxxxxooxxooxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 113: PG
constexpr const char* kIcon113[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #EF6C00",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxooooxxxxxxooooxxxxxx.  ",
    "  .xxxxxxooooxxxxxxooooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxxxxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxxxxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxxxooooxxxxxx.  ",
    "  .xxxxxxooxxxxxxxxooooxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 114: LN
constexpr const char* kIcon114[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #546E7A",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooooooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooooooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooooooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooooooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooooooxxxxxx.  ",
    "  .xxxxxxooxxxxxxooooooxxxxxx.  ",
    "  .xxxxxxooooooxxooxxooxxxxxx.  ",
    "  .xxxxxxooooooxxooxxooxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 115: SYS
constexpr const char* kIcon115[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #37474F",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooxxooxxooxxxxooooxx.  ",
    "  .xxxxooooxxooxxooxxxxooooxx.  ",
    "  .xxooxxxxxxooxxooxxooxxxxxx.  ",
    "  .xxooxxxxxxooxxooxxooxxxxxx.  ",
    "  .xxxxooxxxxxxooxxxxxxooxxxx.  ",
    "  .xxxxooxxxxxxooxxxxxxooxxxx.  ",
    "  .xxxxxxooxxxxooxxxxxxxxooxx.  ",
    "  .xxxxxxooxxxxooxxxxxxxxooxx.  ",
    "  .xxooooxxxxxxooxxxxooooxxxx.  ",
    "  .xxooooxxxxxxooxxxxooooxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 116: QO
constexpr const char* kIcon116[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #7B1FA2",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxooxxxxxxooxxxxxxxx.  ",
    "  .xxxxxxxxooxxxxxxooxxxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooooxxxxooxxxxxxxx.  ",
    "  .xxxxxxxxooooxxxxooxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 117: QH
constexpr const char* kIcon117[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #AD1457",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooxxooxxxxxx.  ",
    "  .xxxxxxooxxooxxooooooxxxxxx.  ",
    "  .xxxxxxooxxooxxooooooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxooooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooooxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooooxxooxxooxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 118: TR
constexpr const char* kIcon118[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #283593",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxooooooxxooooxxxxxxxx.  ",
    "  .xxxxxxooooooxxooooxxxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooxxxxooooxxxxxxxx.  ",
    "  .xxxxxxxxooxxxxooooxxxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxooxxxxooxxooxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};

// 119: VPS
constexpr const char* kIcon119[] = {
    "32 32 4 1",
    "  c None",
    ". c #202020",
    "x c #558B2F",
    "o c #FFFFFF",
    "                                ",
    "                                ",
    "    ........................    ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxooooooooooooooooooxxxx.  ",
    "  .xxxooooooooooooooooooooxxx.  ",
    "  .xxoooooxxxxxxxxxxxxoooooxx.  ",
    "  .xxooooxxxxxxxxxxxxxxooooxx.  ",
    "  .xxxooxxxxxxxxxxxxxxxxooxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxooxxooxxooooxxxxxxooooxx.  ",
    "  .xxooxxooxxooooxxxxxxooooxx.  ",
    "  .xxooxxooxxooxxooxxooxxxxxx.  ",
    "  .xxooxxooxxooxxooxxooxxxxxx.  ",
    "  .xxooxxooxxooooxxxxxxooxxxx.  ",
    "  .xxooxxooxxooooxxxxxxooxxxx.  ",
    "  .xxooxxooxxooxxxxxxxxxxooxx.  ",
    "  .xxooxxooxxooxxxxxxxxxxooxx.  ",
    "  .xxxxooxxxxooxxxxxxooooxxxx.  ",
    "  .xxxxooxxxxooxxxxxxooooxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "  .xxxxxxxxxxxxxxxxxxxxxxxxxx.  ",
    "   .xxxxxxxxxxxxxxxxxxxxxxxx.   ",
    "    ........................    ",
    "                                ",
    "                                ",
};
// Pairs an XPM array with its resource number. N is deduced from the array itself, so xpmLines
// always equals the number of strings: 37 for every array here (one values line, four colour
// lines, 32 pixel rows). Width and height are fixed at 32 and not read from the values line, so
// only 32 x 32 images belong here. Because it is constexpr, kIcons is built as constant data at
// compile time. That is why FindIcon can hand out pointers that stay valid for as long as the
// module is loaded.
template <size_t N>
constexpr IconResource Icon(uint16_t id, const char* const (&xpm)[N]) {
  // Fields go in IconResource's declaration order: number, width, height, image, line count. The
  // cast to uint32_t loses nothing for arrays of this size.
  return {id, 32, 32, xpm, static_cast<uint32_t>(N)};
}

// Every icon the module carries. There is no 120: the RM line has no icon of its own.
constexpr IconResource kIcons[] = {
    Icon(107, kIcon107), Icon(109, kIcon109), Icon(111, kIcon111), Icon(112, kIcon112),
    Icon(113, kIcon113), Icon(114, kIcon114), Icon(115, kIcon115), Icon(116, kIcon116),
    Icon(117, kIcon117), Icon(118, kIcon118), Icon(119, kIcon119),
};

// DeviceKind of a voice-processing port.
constexpr uint32_t kVoiceProcessingKind = 3;

// True when line.name starts with prefix. The compared length is the prefix's, so a longer name
// matches on its beginning: "QO12" against "QO" compares two characters and is true. A shorter
// name such as "Q" differs at its terminator and is false. An empty prefix would match every name.
bool NameBegins(const LineDevice& line, const char* prefix) {
  // strlen is taken of the prefix only. strncmp reads line.name no further than the prefix's
  // length or the name's own terminator, whichever comes first.
  return std::strncmp(line.name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// Walks kIcons in order and returns a pointer into that constant table. The records are never
// copied or freed, so the pointer can be kept indefinitely, which is what lets it serve as an
// HICON. The eleven numbers in the table all differ, so at most one entry matches and the order of
// the walk does not change the result.
const IconResource* FindIcon(uint16_t id) {
  // The loop takes references, so &icon below is the address of the table entry itself and not of
  // a temporary copy that would vanish after the loop.
  for (const IconResource& icon : kIcons) {
    // Only the number is compared; width, height and image play no part in the match.
    if (icon.id == id) return &icon;
  }
  // Numbers the table lacks end here. These include 0, which IconIdOfLine gives to lines without
  // an icon, and 120, which it gives to RM lines. Both yield null.
  return nullptr;
}

// The line's lineKind decides. Extension lines also consult their device number and queue lines
// their name; no other field of the line is read. The result is a resource number to pass to
// FindIcon, not the icon itself, and it may be a number FindIcon does not know.
uint16_t IconIdOfLine(const LineDevice& line) {
  // Each case returns directly, so no case falls through into the next.
  switch (line.lineKind) {
    case kLineSystem:
      // The SYSTEM line is recognised by its kind alone; its name and device number are not looked
      // at.
      return 115;
    case kLineExtension:
      // Extension lines split by the call-tracking device kind of their device number. Kind 3
      // (kVoiceProcessingKind) gives 119, the VPS badge; any other kind, for example 2, gives 107,
      // the EXT badge. DeviceKindOf sees only the number, so two lines with equal device numbers
      // always get the same badge.
      return DeviceKindOf(line.deviceNumber) == kVoiceProcessingKind ? 119 : 107;
    case kLineTrunk:
      // Every trunk line gets 109, the CO badge, whatever its number or record.
      return 109;
    case kLineDoorPhone:
      // Door phone lines take 111, the DR badge, with no further split.
      return 111;
    case kLineDisa:
      // DISA lines take 112, the DSA badge.
      return 112;
    case kLinePaging:
      // Paging lines all take 113, the PG badge; nothing else about them is checked.
      return 113;
    // Queue-kind lines are told apart only by the first two characters of their name, tested in
    // the order QO, QH, TR. The three prefixes differ, so the order does not change which one
    // matches. A name such as "QO1" gives 116 and "QH1" gives 117.
    case kLineQueue:
      // QIO and QIH lines have no icon; "QI" is not "QO" or "QH".
      if (NameBegins(line, "QO")) return 116;
      if (NameBegins(line, "QH")) return 117;
      // A queue-kind line whose name begins with "TR" takes 118, the TR badge. TR is recognised
      // inside this case by name, not by a lineKind of its own.
      if (NameBegins(line, "TR")) return 118;
      // Every other queue name gets 0, which FindIcon answers with null.
      return 0;
    case kLineRm:
      // The number is returned even though kIcons has no entry for it, so FindIcon gives null for
      // an RM line just as it does for 0.
      return 120;
    // Any lineKind not listed above gets 0. A lineKind added later also gets no icon from this
    // switch unless it has its own case.
    default:
      return 0;  // BV lines and anything unknown
  }
}

}  // namespace qrvn::provider
