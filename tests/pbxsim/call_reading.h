// Test helpers: what the simulated PBX sends, read back the way the host decodes it; a call
// model, and a PBX taking commands and actions, whose events are collected as text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pbxsim/call_model.h"
#include "pbxsim/message.h"
#include "pbxsim/model.h"
#include "pbxsim/pbx.h"
#include "pbxsim/scenario.h"

namespace qrvn::pbxsim::testing_calls {

using Events = std::vector<std::string>;

// A device parameter as the host reads it: an extension by the number text from byte 5 (its
// ID at bytes 3-4 must be the model's), a trunk by the number at bytes 3-4, a door phone by
// byte 1, a paging group by bytes 1 and 3, a dialled number by its digits. Anything that the
// host would not find in its directory reads "bad ...".
inline std::string ReadDevice(const Bytes& p, const Model& model, uint32_t cti) {
  if (p.empty()) return "empty";
  switch (p[0]) {
    case 1: {
      // A number in the form the feature commands carry (four zero bytes, no NUL), and the
      // originator of a waiting message (its device ID in bytes 1-2, then 0 0 and the number).
      if (p.size() > 5 && p[3] == 0 && p[4] == 0 && p.back() != 0) {
        std::string digits(p.begin() + 5, p.end());
        if (p[1] == 0 && p[2] == 0) return "number " + digits;
        for (const Extension& e : model.extensions) {
          if (e.number == digits && GetU16(&p[1]) == e.device) return "from " + digits;
        }
        return "bad originator " + Hex(p);
      }
      if (p.size() < 7 || p[1] != 0 || p[2] != 0 || p.back() != 0) return "bad ext " + Hex(p);
      std::string number(p.begin() + 5, p.end() - 1);
      for (const Extension& e : model.extensions) {
        uint32_t id = cti >= 0x13000 ? e.device : 0;
        if (e.number == number && GetU16(&p[3]) == id) return "ext " + number;
      }
      return "bad ext " + Hex(p);
    }
    case 2: {
      if (p.size() != 5) return "bad trunk " + Hex(p);
      uint32_t number = GetU16(&p[3]);
      for (const Trunk& t : model.trunks) {
        if (t.number == number) return "trunk " + std::to_string(number);
      }
      return "bad trunk " + Hex(p);
    }
    case 3:
      return "dialled " + std::string(p.begin() + 1, p.end());
    case 10:
      if (p.size() == 2 && p[1] >= 1 && p[1] <= model.doorPhones) {
        return "door " + std::to_string(p[1]);
      }
      return "bad door " + Hex(p);
    case 12:
      if (p.size() == 4 && p[1] == 2 && p[2] == 1 && p[3] >= 1 && p[3] <= model.pagingOut) {
        return "page-out " + std::to_string(p[3]);
      }
      if (p.size() == 4 && p[1] == 3 && p[2] == 2 && p[3] >= 1 && p[3] <= model.pagingIn) {
        return "page-in " + std::to_string(p[3]);
      }
      return "bad paging " + Hex(p);
    case 33: {
      // A group: two zero bytes, the PBX group kind, the number, two zero bytes.
      static const char* const kKinds[] = {"?", "QH", "QO", "QIH", "QIO"};
      if (p.size() != 8 || p[1] != 0 || p[2] != 0 || p[3] < 1 || p[3] > 4 || p[6] != 0 ||
          p[7] != 0) {
        return "bad group " + Hex(p);
      }
      return std::string("queue ") + kKinds[p[3]] + " " + std::to_string(GetU16(&p[4]));
    }
    default:
      return "bad kind " + Hex(p);
  }
}

// "AcceptInform 1=ext 102 2=ext 101": the code's name and every parameter by tag; a one-byte
// value that is not a device (a cause, a feature item, a state) is shown as its number.
inline std::string ReadEvent(const Bytes& bytes, const Model& model, uint32_t cti) {
  auto m = Decode(bytes);
  if (!m) return "short " + Hex(bytes);
  std::string out(CodeName(m->code, m->kind == 1));
  if (m->kind == 2) out += " positive";
  if (m->kind == 3) {
    // A refusal: cause bytes 9 and the cause.
    const Param* p = m->Find(1);
    bool form = p && p->value.size() == 2 && p->value[0] == 9;
    return out + " negative cause " + (form ? std::to_string(p->value[1]) : "?");
  }
  if (m->kind == 1 && m->sequence != 0) out += " seq?";
  for (const Param& p : m->params) {
    out += " " + std::to_string(p.tag) + "=";
    out += p.value.size() == 1 ? std::to_string(p.value[0]) : ReadDevice(p.value, model, cti);
  }
  if (!m->trailer.empty()) out += " +trailer";
  return out;
}

// A call model on a model whose events are collected as text.
struct Harness {
  explicit Harness(Model m = DefaultModel()) : model(std::move(m)), calls(model, Cti()) {
    calls.SetSink([this](const Bytes& e) { events.push_back(ReadEvent(e, model, Cti())); });
  }
  uint32_t Cti() const { return CtiWord(model.ctiVersion); }
  // Runs an action; its events, or "error: ..." alone.
  std::vector<std::string> Do(const std::string& action) {
    events.clear();
    Outcome o = calls.Run(action);
    if (!o.ok) return {"error: " + o.text};
    return events;
  }
  Model model;
  CallModel calls;
  std::vector<std::string> events;
};

// A command as the host sends it: code, kind 1, its sequence number, parameters.
inline Bytes Command(uint8_t code, uint8_t sequence, std::vector<Param> params) {
  Message m;
  m.code = code;
  m.kind = 1;
  m.sequence = sequence;
  m.params = std::move(params);
  return Encode(m);
}

// A PBX whose replies and events are collected as text. A step is an action line, or a
// command written "Name: value, value, ..." (values as scenario parameters, plus "number N":
// the extension form of the feature commands, kind 1 and four zero bytes before the digits).
struct Exchange {
  explicit Exchange(Model m = DefaultModel()) : model(m), pbx(std::move(m)) {
    pbx.Calls().SetSink([this](const Bytes& b) { out.push_back(Read(b)); });
  }
  std::string Read(const Bytes& b) const { return ReadEvent(b, model, pbx.Cti()); }

  Events Do(const std::string& step) {
    out.clear();
    size_t colon = step.find(':');
    if (colon == std::string::npos) {
      Outcome o = pbx.Calls().Run(step);
      if (!o.ok) return {"error: " + o.text};
      return out;
    }
    auto code = CodeByName(step.substr(0, colon));
    if (!code) return {"bad code in " + step};
    std::vector<Param> params;
    std::string rest = step.substr(colon + 1);
    uint8_t tag = 1;
    for (size_t at = 0; at < rest.size(); ++tag) {
      size_t comma = rest.find(',', at);
      if (comma == std::string::npos) comma = rest.size();
      std::string text = rest.substr(at, comma - at);
      at = comma + 1;
      Param p{tag, {}};
      size_t n = text.find("number ");
      if (n != std::string::npos) {
        p.value = {1, 0, 0, 0, 0};
        std::string digits = text.substr(n + 7);
        p.value.insert(p.value.end(), digits.begin(), digits.end());
      } else {
        std::string error;
        if (!ParseValue(text, pbx, p.value, &error)) return {"bad value: " + error};
      }
      params.push_back(std::move(p));
    }
    Answer a = pbx.Handle(Command(*code, 5, std::move(params)));
    Events replies;
    for (const Bytes& r : a.replies) replies.push_back(Read(r));
    replies.insert(replies.end(), out.begin(), out.end());
    return replies;
  }
  std::string State() { return pbx.Calls().Run("state").text; }

  Model model;
  Pbx pbx;
  Events out;
};

// One step of a flow and the replies and events it must give.
struct Step {
  std::string step;
  Events events;
};

// Steps on one fresh PBX, and what "state" says at the end.
struct Flow {
  const char* name;
  std::vector<Step> steps;
  const char* state;  // what "state" says afterwards
};

// Runs each flow on a PBX of its own.
inline void RunFlows(const std::vector<Flow>& flows, const Model& model = DefaultModel()) {
  for (const Flow& flow : flows) {
    SCOPED_TRACE(flow.name);
    Exchange x(model);
    for (const Step& s : flow.steps) EXPECT_EQ(x.Do(s.step), s.events) << s.step;
    EXPECT_EQ(x.State(), flow.state);
  }
}

}  // namespace qrvn::pbxsim::testing_calls
