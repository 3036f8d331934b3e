/*
 * Builds a simulated PBX around a byte line and runs it. The constructor routes the call model's
 * outgoing messages into the link. Start launches the link and a thread for the call model's
 * timers, and Stop takes everything down again. A scenario and the traffic generator each run on a
 * thread of their own, and an atomic done flag allows one of each at a time. Control lines from
 * the socket go through Control. The rest of the file maps a COM name to a device path in the
 * registry and holds a claim on that name while the registration lives.
 */
#include "pbxsim/simulator.h"

#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

#include "pbxsim/action_words.h"
#include "platform/registry.h"
#include "platform/serial.h"

namespace qrvn::pbxsim {
namespace {

// A whole word read as a number; false for anything else.
template <typename Number>
bool ParseNumber(const std::string& word, Number& value) {
  // Requiring at == end refuses trailing text: for "12x" from_chars stops after 12, so the word
  // fails, and an empty word fails with an error.
  const char* end = word.data() + word.size();
  auto [at, error] = std::from_chars(word.data(), end, value);
  return error == std::errc{} && at == end;
}

}  // namespace

Simulator::Simulator(std::unique_ptr<ByteLine> line, Model model, LinkOptions options, LogSink log)
    : line_(std::move(line)), pbx_(std::move(model)), log_(std::move(log)) {
  // The link keeps references to *line_ and pbx_, which are both built by this point.
  link_ = std::make_unique<Link>(*line_, pbx_, options, log_);
  // A running PBX accounts for every call (the call model alone does not, unless told).
  pbx_.Calls().SetAccounting(true, true);
  // The sink uses link_, so it is installed only after link_ exists.
  pbx_.Calls().SetSink([this](const Bytes& message) {
    // Replies to commands always go out; events only to a host that registered for them.
    if (message.size() > 1 && message[1] == 1 && !pbx_.EventsWanted()) {
      if (log_) link_->Note("not sent (no host registered for events): " + Describe(message));
      return;
    }
    link_->SendEvent(message);
  });
}

std::unique_ptr<Simulator> Simulator::OnPseudoTerminal(Model model, LinkOptions options,
                                                       LogSink log, std::string* slavePath,
                                                       std::string* error) {
  auto pty = PtyLine::Create(error);
  if (!pty) return nullptr;
  if (slavePath) *slavePath = pty->SlavePath();
  return std::make_unique<Simulator>(std::move(pty), std::move(model), options, std::move(log));
}

Simulator::~Simulator() {
  Stop();
}

bool Simulator::Start() {
  // If the link cannot start, no timer thread is started.
  if (!link_->Start()) return false;
  // The thread stays in Timers().Run() until Stop calls Timers().Stop().
  return timerThread_.Start([this] { pbx_.Calls().Timers().Run(); });
}

void Simulator::Stop() {
  // The control socket closes first so no new lines arrive during teardown. Timers are stopped
  // before their thread is joined, because Run only returns after Stop. The link goes last so the
  // hang-ups made while traffic finishes can still be sent.
  control_.reset();
  StopTraffic();
  stopScenario_ = true;
  scenarioThread_.Join();
  pbx_.Calls().Timers().Stop();
  timerThread_.Join();
  link_->Stop();
}

bool Simulator::StartScenario(Scenario scenario) {
  // A finished scenario's thread may not be joined yet. It still reads scenario_, so it is joined
  // before scenario_ is replaced.
  if (!scenarioDone_) return false;
  scenarioThread_.Join();
  scenario_ = std::move(scenario);
  stopScenario_ = false;
  scenarioDone_ = false;
  bool started = scenarioThread_.Start([this] {
    scenario_.Run(*link_, pbx_, stopScenario_, log_);
    if (log_) link_->Note("scenario finished");
    scenarioDone_ = true;
  });
  // Resetting the flag lets a later call try again after a thread that failed to start.
  if (!started) scenarioDone_ = true;
  return started;
}

Outcome Simulator::Control(const std::string& line) {
  Outcome o;
  // Prefix test: "traffic start 30 7" takes this branch.
  if (line.rfind("traffic start", 0) == 0) {
    o = StartTrafficFromControl(line);
  } else if (line == "traffic" || line == "traffic stop") {
    // StopTraffic takes trafficMutex_ itself, so it runs before the lock below is taken.
    if (line == "traffic stop") StopTraffic();
    std::lock_guard lock(trafficMutex_);
    // traffic_ outlives its run, so the last run's figures are reported as "finished".
    if (!traffic_) {
      o.text = "no traffic";
    } else {
      TrafficStats s = traffic_->Stats();
      o.text =
          std::string(trafficDone_ ? "finished" : "running") + ": " + std::to_string(s.attempts) +
          " calls (" + std::to_string(s.internal) + " internal, " + std::to_string(s.incoming) +
          " incoming, " + std::to_string(s.outgoing) + " outgoing), " + std::to_string(s.answered) +
          " answered, " + std::to_string(s.abandoned) + " abandoned, " + std::to_string(s.failed) +
          " failed, " + std::to_string(s.noDevice) + " without a free device";
    }
  } else {
    o = pbx_.Calls().Run(line);
  }
  if (log_) link_->Note("control: " + line + " -> " + AnswerLine(o));
  return o;
}

Outcome Simulator::StartTrafficFromControl(const std::string& line) {
  // "traffic start RATE [SEED]": the rate in calls a minute, as --traffic gives it.
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  TrafficOptions options;
  Outcome o;
  // "traffic start 30 7" splits into four words: rate 30, seed 7. A rate of 0 or below is refused.
  bool valid = words.size() == 3 || words.size() == 4;
  if (valid) valid = ParseNumber(words[2], options.callsPerMinute) && options.callsPerMinute > 0;
  if (valid && words.size() == 4) valid = ParseNumber(words[3], options.seed);
  if (!valid) {
    o.ok = false;
    o.text = "usage: traffic start CALLS_PER_MINUTE [SEED]";
  } else if (std::string tooFast = TrafficRateProblem(options.callsPerMinute); !tooFast.empty()) {
    o.ok = false;
    o.text = tooFast;
  } else if (!StartTraffic(options)) {
    o.ok = false;
    o.text = "the traffic generator runs already";
  }
  return o;
}

bool Simulator::StartControl(const std::string& path, std::string* error) {
  if (control_) {
    if (error) *error = "the control socket is open already";
    return false;
  }
  control_ = ControlServer::Start(
      path, [this](const std::string& line) { return Control(line); }, error);
  return control_ != nullptr;
}

bool Simulator::StartTraffic(TrafficOptions options) {
  std::lock_guard lock(trafficMutex_);
  // The old thread uses the generator it was given, so it is joined before traffic_ replaces and
  // destroys that generator.
  if (!trafficDone_) return false;
  trafficThread_.Join();
  LogSink note;
  // With no log_, note stays empty and the generator writes nothing.
  if (log_) note = [this](const std::string& text) { link_->Note(text); };
  traffic_ = std::make_unique<TrafficGenerator>(pbx_.Calls(), options, note);
  trafficDone_ = false;
  bool started = trafficThread_.Start([this, generator = traffic_.get()] {
    generator->Run();
    TrafficStats s = generator->Stats();
    if (log_) {
      link_->Note("traffic finished: " + std::to_string(s.attempts) + " calls, " +
                  std::to_string(s.answered) + " answered");
    }
    trafficDone_ = true;
  });
  if (!started) trafficDone_ = true;
  return started;
}

void Simulator::StopTraffic() {
  std::lock_guard lock(trafficMutex_);
  // Stop only signals; Join waits until Run has finished its remaining calls. The thread never
  // takes trafficMutex_, so holding it here cannot deadlock.
  if (traffic_) traffic_->Stop();
  trafficThread_.Join();
}

namespace {

constexpr char kPortsKey[] = "SOFTWARE\\Qrvn\\Ports";

// "com01" -> "COM1" (and 1 in *comNumber); false for anything that is not COM and a number
// from 1.
bool ComNameOf(const std::string& text, std::string& name, uint32_t* comNumber = nullptr) {
  // Example: "com01" becomes "COM1". The length limits leave one to nine digits, so the sum below
  // cannot overflow.
  if (text.size() <= 3 || text.size() > 12) return false;
  for (size_t i = 0; i < 3; ++i) {
    // Case-insensitive match against "COM".
    if (std::toupper(static_cast<unsigned char>(text[i])) != "COM"[i]) return false;
  }
  uint64_t number = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // "COM0" and "com000" are refused; to_string drops leading zeros.
  if (number == 0 || number > 0xFFFFFFFFu) return false;
  name = "COM" + std::to_string(number);
  if (comNumber != nullptr) *comNumber = static_cast<uint32_t>(number);
  return true;
}

std::string BadName(const std::string& comName) {
  return "\"" + words::Echo(comName) + "\" is not a port name like COM1";
}

}  // namespace

bool RegisterComPort(const std::string& comName, const std::string& path, std::string* error) {
  std::string name;
  // The canonical name is the value name, so "com01" and "COM1" write the same value.
  if (!ComNameOf(comName, name)) {
    if (error) *error = BadName(comName);
    return false;
  }
  platform::RegistryKey key;
  platform::RegResult r = platform::RegistryKey::Create(kPortsKey, key);
  // The first failing call's result is the one reported.
  if (r == platform::RegResult::Ok) r = key.SetString(name, path);
  if (r != platform::RegResult::Ok) {
    if (error) {
      *error = "cannot write HKLM\\SOFTWARE\\Qrvn\\Ports\\" + name + " in " +
               platform::RegistryFilePath() + ": " + platform::RegistryLastError();
    }
    return false;
  }
  return true;
}

std::unique_ptr<ComRegistration> ComRegistration::Claim(const std::string& comName,
                                                        const std::string& path,
                                                        std::string* error) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<ComRegistration> {
    if (error) *error = reason;
    return nullptr;
  };
  std::string name;
  uint32_t number = 0;
  if (!ComNameOf(comName, name, &number)) return fail(BadName(comName));
  std::string holder;
  // On refusal, Take fills holder when another simulator holds the name. An empty holder returns
  // without overwriting *error, which was passed to Take.
  auto claim = platform::ComClaim::Take(number, path, &holder, error);
  if (!claim) {
    if (holder.empty()) return nullptr;
    return fail(name + " is held by a running simulator on " + holder + " (" +
                platform::ComClaim::PathOf(number) + ")");
  }
  // The claim is held before the write. If the write fails, the claim is dropped on return.
  if (!RegisterComPort(name, path, error)) return nullptr;
  return std::unique_ptr<ComRegistration>(new ComRegistration(std::move(claim), name, path));
}

ComRegistration::~ComRegistration() {
  // A simulator honours the lock, so only a person or a tool can have changed the value
  // since; theirs is left alone.
  platform::RegistryKey key;
  std::string current;
  // The value is deleted only while it still names path_. claim_ is destroyed after this body, so
  // the lock is still held during the check.
  if (platform::RegistryKey::Open(kPortsKey, platform::RegAccess::Write, key) ==
          platform::RegResult::Ok &&
      key.QueryString(comName_, current) == platform::RegResult::Ok && current == path_) {
    key.DeleteValue(comName_);
  }
}

}  // namespace qrvn::pbxsim
