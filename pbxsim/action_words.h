// Words of the call model's action lines, shared by the call actions (call_model.cpp) and the
// device, system and accounting actions (device_state.cpp).
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace qrvn::pbxsim::words {

// Longest number that can be dialled.
inline constexpr size_t kMaxDialled = 32;
// Longest piece of a person's input that an error message repeats.
inline constexpr size_t kMaxEcho = 40;

// Input as an error message repeats it: whole when short, else its first kMaxEcho bytes and
// "..." (not cut inside a UTF-8 character), so that a bad line of any length gets a short
// answer.
inline std::string Echo(const std::string& input) {
  if (input.size() <= kMaxEcho) return input;
  size_t cut = kMaxEcho;
  while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
  return input.substr(0, cut) + "...";
}

// The text in lower case.
inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of a line, split at blanks; "a quoted text" is one word, without its quotes.
inline std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (std::isspace(static_cast<unsigned char>(line[i])) != 0) {
      ++i;
      continue;
    }
    std::string w;
    if (line[i] == '"') {
      size_t end = line.find('"', i + 1);
      if (end == std::string::npos) end = line.size();
      w = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])) == 0) {
        w += line[i++];
      }
    }
    words.push_back(std::move(w));
  }
  return words;
}

// 1 to 32 of 0-9, * and #.
inline bool IsDialString(const std::string& s) {
  if (s.empty() || s.size() > kMaxDialled) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0 && c != '*' && c != '#') return false;
  }
  return true;
}

// 1 to 5 decimal digits.
inline bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

}  // namespace qrvn::pbxsim::words
