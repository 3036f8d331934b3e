// What a line's card and a call's row show, drawn from the service's lines and calls. Every
// state has a word and a symbol, so that colour is never the only sign.

// The card states in the order of their weight: a line shows its most pressing call.
export const STATES = {
  "out-of-service": { word: "out of service", symbol: "✕" },
  busy: { word: "busy", symbol: "●" },
  ringing: { word: "ringing", symbol: "♪" },
  held: { word: "on hold", symbol: "‖" },
  dnd: { word: "do not disturb", symbol: "⊘" },
  forwarded: { word: "forwarded", symbol: "→" },
  idle: { word: "idle", symbol: "○" },
};

// What a call's state makes of its line, with a rank (higher wins) and the word of a call row.
export function activityOf(callState) {
  switch (callState) {
    case "CONNECTED":
    case "CONFERENCED":
      return { state: "busy", rank: 5, word: "connected" };
    case "OFFERING":
    case "ACCEPTED":
      return { state: "ringing", rank: 4, word: "ringing" };
    case "RINGBACK":
    case "PROCEEDING":
      return { state: "ringing", rank: 4, word: "ringing out" };
    case "DIALTONE":
    case "DIALING":
      return { state: "busy", rank: 3, word: "dialling" };
    case "BUSY":
    case "SPECIALINFO":
      return { state: "busy", rank: 3, word: "busy tone" };
    default:
      if (callState && callState.startsWith("ONHOLD")) return { state: "held", rank: 2, word: "on hold" };
      return null; // idle, disconnected, not known yet
  }
}

// The other party of a call seen from the line whose number is own: number, name, and how it
// stands to the line ("with" a connected party, "from" a caller, "calling" a called one).
export function otherParty(call, own) {
  const talking = call.state === "CONNECTED" || call.state === "CONFERENCED" || (call.state || "").startsWith("ONHOLD");
  for (const [number, name, how] of [
    [call.connected, call.connectedName, "with"],
    [call.caller, call.callerName, talking ? "with" : "from"],
    [call.called, call.calledName, talking ? "with" : "calling"],
  ]) {
    if (number && number !== own) return { number, name: name || "", how };
  }
  return null;
}

export function partyText(party) {
  if (!party) return "";
  return party.name ? `${party.number} ${party.name}` : party.number;
}

// The forwarding entries that send calls somewhere ("105 (busy)"); do-not-disturb has none.
export function forwardTargets(line) {
  return (line.forward || [])
    .filter((entry) => entry.to)
    .map((entry) => `${entry.to} (${entry.mode.toLowerCase()})`);
}

// A card: {state, word, symbol, party, marks: [{kind, text}]}, from the line, its calls and
// the groups its extension is logged in to or left (agent: {in: [names], out: [names]}).
export function lineView(line, calls, agent) {
  let best = null;
  let count = 0;
  for (const call of calls) {
    if (call.line !== line.name) continue;
    const activity = activityOf(call.state);
    if (!activity) continue;
    count += 1;
    if (!best || activity.rank > best.activity.rank) best = { activity, call };
  }
  const marks = [];
  const targets = forwardTargets(line);
  if (line.doNotDisturb) marks.push({ kind: "dnd", text: "do not disturb" });
  if (line.forwarding && targets.length) {
    marks.push({ kind: "forwarded", text: `forwarded to ${targets.join(", ")}` });
  }
  if (line.msgWait || (line.msgWaitFrom && line.msgWaitFrom.length)) {
    const from = line.msgWaitFrom && line.msgWaitFrom.length ? ` from ${line.msgWaitFrom.join(", ")}` : "";
    marks.push({ kind: "msgwait", text: `message waiting${from}` });
  }
  if (agent && agent.in.length) marks.push({ kind: "agent", text: `agent in ${agent.in.join(", ")}` });
  if (agent && agent.out.length) marks.push({ kind: "agent-out", text: `logged out of ${agent.out.join(", ")}` });
  let state = "idle";
  let party = "";
  if (line.inService === false) {
    state = "out-of-service";
  } else if (best) {
    state = best.activity.state;
    const other = otherParty(best.call, line.address);
    party = other ? `${other.how} ${partyText(other)}` : best.activity.word;
    if (count > 1) party += ` (${count} calls)`;
  } else if (line.doNotDisturb) {
    state = "dnd";
  } else if (line.forwarding && targets.length) {
    state = "forwarded";
  }
  // A mark that is the card's state already is not said twice.
  return { state, ...STATES[state], party, marks: marks.filter((mark) => mark.kind !== state) };
}

// A call's row in the operator's panel: its state in words and its other party.
export function callView(call, own) {
  const activity = activityOf(call.state);
  const other = otherParty(call, own);
  return {
    word: activity ? activity.word : (call.state || "new").toLowerCase(),
    party: other ? `${other.how} ${partyText(other)}` : "",
  };
}

// "1:05" from two times in milliseconds.
export function duration(startedMs, nowMs) {
  const seconds = Math.max(0, Math.floor((nowMs - startedMs) / 1000));
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = String(seconds % 60).padStart(2, "0");
  return h ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}
