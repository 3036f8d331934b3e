// The operator console: logs in, keeps one WebSocket to the service, shows every line as a
// card and the operator's own calls, and acts through the service's JSON-RPC methods.
import { CallLog, passes, recordView } from "./calllog.js";
import { GROUP_CODES, agentsByLine, agentsOf, groupName, readGroups, rememberAgents } from "./groups.js";
import { Rpc } from "./rpc.js";
import { callView, duration, lineView } from "./view.js";

const $ = (id) => document.getElementById(id);
const CALL_TYPE = "application/x-qrvn-call";
const BACKOFF_MS = [500, 1000, 2000, 4000, 8000, 15000];

// The session lives as long as the browser tab; the operator's extension on this desk longer.
const session = {
  get token() { return sessionStorage.getItem("qrvn.token"); },
  get role() { return sessionStorage.getItem("qrvn.role") || "monitor"; },
  get user() { return sessionStorage.getItem("qrvn.user") || ""; },
  save(user, login) {
    sessionStorage.setItem("qrvn.token", login.token);
    sessionStorage.setItem("qrvn.role", login.role);
    sessionStorage.setItem("qrvn.user", user);
  },
  clear() {
    for (const key of ["qrvn.token", "qrvn.role", "qrvn.user"]) sessionStorage.removeItem(key);
  },
};

const state = {
  rpc: null,
  lines: [], // as `lines` answers them, in device order
  calls: new Map(), // callId -> call object
  down: new Map(), // provider id -> provider-down params
  consults: new Map(), // consultation call -> the held call it would hand over
  attempt: 0,
  retryTimer: 0,
  linesTimer: 0,
  cards: new Map(), // line name -> card element
  drawn: new WeakMap(), // card element -> what it shows, so that an unchanged card is not touched
  frame: 0, // the animation frame that draws, while one is asked for
  full: true, // the next frame draws every card and list, not only the lines below
  dirty: new Set(), // names of the lines whose calls changed since the last frame
  groups: [], // as readGroups answers them
  agents: new Map(), // group name -> Map line -> number: every agent seen in it
  agentLines: new Map(), // line name -> {in, out}: the groups of the line's extension
  groupsTimer: 0,
  log: new CallLog(), // the accounting records, kept across reconnections
  logRows: { names: null, rows: new Map() }, // sequence -> row, made with the names of those lines
  rows: new Map(), // callId -> call row element
  menuFor: null, // the line whose menu is open
};

const mayAct = () => session.role === "operator" || session.role === "admin";
const isAdmin = () => session.role === "admin";
const myLine = () => localStorage.getItem("qrvn.myLine") || "";
// The line of a name, from an index made again whenever `lines` was read again.
let lineIndex = { of: null, byName: new Map() };
function lineByName(name) {
  if (lineIndex.of !== state.lines) lineIndex = { of: state.lines, byName: new Map(state.lines.map((l) => [l.name, l])) };
  return lineIndex.byName.get(name);
}

// Sets an element's text only when it differs: the same text set again still costs a layout.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// ---- Login and logout ----

function showLogin(message) {
  closeMenu();
  $("console").hidden = true;
  $("login").hidden = false;
  $("login-error").textContent = message || "";
  $("login-user").focus();
}

// Logs in with the form's user and password; the token lives in this tab's sessionStorage.
async function logIn(event) {
  event.preventDefault();
  const user = $("login-user").value.trim();
  const password = $("login-password").value;
  $("login-error").textContent = "";
  let answer;
  try {
    answer = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ user, password }),
    });
  } catch {
    $("login-error").textContent = "the service cannot be reached";
    return;
  }
  const body = await answer.json().catch(() => ({}));
  if (!answer.ok) {
    $("login-error").textContent = body.error || `the service answered ${answer.status}`;
    $("login-password").select();
    return;
  }
  $("login-password").value = "";
  session.save(user, body);
  showConsole();
}

// Ends the session at the service and returns to the login form.
async function logOut() {
  const token = session.token;
  session.clear();
  disconnect();
  showLogin("");
  try {
    await fetch("/api/logout", { method: "POST", headers: { Authorization: `Bearer ${token}` } });
  } catch {
    // The token ends with the service anyway.
  }
}

// ---- The connection ----

function showConsole() {
  $("login").hidden = true;
  $("console").hidden = false;
  document.body.dataset.role = session.role;
  $("who").textContent = `${session.user} (${session.role})`;
  $("calls-help").textContent = mayAct()
    ? "Drag a call onto an extension to transfer it (hold Shift to consult first)."
    : "You may watch; your role does not act on calls.";
  $("admin-panel").hidden = !isAdmin();
  connect();
}

// The connection's state in the header; while reconnecting the view is marked stale.
function setConnection(text, reconnecting) {
  $("connection").textContent = text;
  $("connection").classList.toggle("reconnecting", reconnecting);
  document.body.classList.toggle("stale", reconnecting);
}

// Drops the connection without trying again (logout).
function disconnect() {
  clearTimeout(state.retryTimer);
  const rpc = state.rpc;
  state.rpc = null;
  if (rpc) rpc.close();
}

// Opens the WebSocket, subscribes and reads lines, calls and providers afresh.
async function connect() {
  clearTimeout(state.retryTimer);
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const url = `${scheme}://${location.host}/api/ws?token=${encodeURIComponent(session.token)}`;
  const rpc = new Rpc(url, {
    onNotification: (method, params) => rpc === state.rpc && notified(method, params),
    onClose: (code, opened) => rpc === state.rpc && lost(code, opened),
  });
  state.rpc = rpc;
  try {
    await rpc.ready;
    // Subscribed before reading, so that no change falls between the reading and the events.
    await rpc.call("subscribe");
    const [lines, calls, providers] = await Promise.all([
      rpc.call("lines"),
      rpc.call("calls"),
      rpc.call("providers"),
    ]);
    if (rpc !== state.rpc) return;
    state.attempt = 0;
    state.lines = lines;
    state.calls = new Map(calls.map((call) => [call.callId, call]));
    state.down = new Map(
      providers.filter((p) => p.state === "down").map((p) => [p.id, { provider: p.id, file: p.file, reason: p.reason }]),
    );
    setConnection("connected", false);
    render();
    reloadGroups();
    state.log.readFromStart(rpc).then(() => renderLine(null));
    if (isAdmin()) readClock();
  } catch {
    // lost() follows from the close.
  }
}

// The WebSocket ended: a token the service no longer takes goes back to the login form;
// anything else is tried again, later each time.
async function lost(code, opened) {
  state.rpc = null;
  if (code === 1008) {
    session.clear();
    showLogin("Your session ended; log in again.");
    return;
  }
  if (!opened && (await serviceAnswers())) {
    // The service is there but refused the upgrade: the token is not valid any more.
    session.clear();
    showLogin("Your session is no longer valid; log in again.");
    return;
  }
  const wait = BACKOFF_MS[Math.min(state.attempt, BACKOFF_MS.length - 1)];
  state.attempt += 1;
  setConnection(`reconnecting… (next try in ${Math.round(wait / 1000) || 1} s)`, true);
  state.retryTimer = setTimeout(() => session.token && connect(), wait);
}

// Whether the service answers HTTP at all (up or down, but there).
async function serviceAnswers() {
  try {
    const answer = await fetch("/healthz", { cache: "no-store" });
    return answer.status === 200 || answer.status === 503;
  } catch {
    return false;
  }
}

// A notification of the service: events move calls and lines, provider notices the banner.
function notified(method, params) {
  if (method === "event") {
    if (params.type === "call" && params.callId !== undefined) {
      if (params.state === "IDLE") {
        state.calls.delete(params.callId);
        state.consults.delete(params.callId);
      } else {
        state.calls.set(params.callId, params); // the call object as it stood at the event
      }
      renderLine(params.line);
    } else if (params.type === "accounting" && params.code === "QR_AINFOCREATE") {
      state.log.announce(state.rpc, params.sequence).then(() => renderLine(null));
    } else if (params.type === "feature" && GROUP_CODES.has(params.code)) {
      reloadGroupsSoon();
    } else if (changesLine(params)) {
      reloadLinesSoon();
    }
  } else if (method === "provider-down") {
    // Its lines are out of service now and its calls have left the service's view.
    state.down.set(params.provider, params);
    renderBanner();
    reloadAll();
  } else if (method === "provider-up") {
    state.down.delete(params.provider);
    reloadAll();
  } else if (method === "overflow") {
    reloadAll(); // events were lost: read everything again
  }
}

// Whether a line or feature event may change what `lines` says: a line ringing changes nothing
// there (its call's events say it), and under traffic it comes with every call.
function changesLine(params) {
  if (params.type === "feature") return true;
  if (params.type !== "line") return false;
  return !(params.message === "LINE_LINEDEVSTATE" && (params.states || []).every((s) => s === "RINGING"));
}

// A line reported a change: the service has read its state again before the event came. Reads
// at most once per 100 ms however many lines report.
function reloadLinesSoon() {
  if (state.linesTimer) return;
  state.linesTimer = setTimeout(async () => {
    state.linesTimer = 0;
    const rpc = state.rpc;
    if (!rpc) return;
    try {
      const lines = await rpc.call("lines");
      if (rpc !== state.rpc) return;
      state.lines = lines;
      render();
    } catch {
      // A lost connection reloads everything when it is back.
    }
  }, 100);
}

// Reads lines and calls again, after a provider came back or events were lost.
async function reloadAll() {
  const rpc = state.rpc;
  if (!rpc) return;
  try {
    const [lines, calls] = await Promise.all([rpc.call("lines"), rpc.call("calls")]);
    if (rpc !== state.rpc) return;
    state.lines = lines;
    state.calls = new Map(calls.map((call) => [call.callId, call]));
    render();
    reloadGroups();
  } catch {
    // As above.
  }
}

// An agent logged in or out, or a group changed: the groups are read again, once for the
// several events one change brings (the agent's line and the queue's line each report it).
function reloadGroupsSoon() {
  clearTimeout(state.groupsTimer);
  state.groupsTimer = setTimeout(reloadGroups, 100);
}

// Reads every group and its agents again, and what each agent's card says of them.
async function reloadGroups() {
  const rpc = state.rpc;
  if (!rpc) return;
  try {
    const groups = await readGroups(rpc);
    if (rpc !== state.rpc) return;
    state.groups = groups;
    rememberAgents(state.agents, groups);
    state.agentLines = agentsByLine(groups, state.agents);
    render();
  } catch {
    // As above.
  }
}

// ---- Actions ----

function notice(text) {
  $("notice").textContent = text;
  $("notice").hidden = !text;
}

// Runs one request; a refusal shows the service's own words.
async function act(method, params) {
  if (!state.rpc) {
    notice("Not connected to the service; wait until it is back.");
    return null;
  }
  try {
    const result = await state.rpc.call(method, params);
    notice("");
    return result;
  } catch (error) {
    notice(`${method} refused: ${error.message}`);
    return null;
  }
}

// The operator's extension, or a notice asking to choose it first.
function requireMyLine() {
  const mine = myLine();
  if (!mine) notice("Choose your extension first (My extension, at the top).");
  return mine;
}

// Calls the line from the operator's extension.
function callExtension(line) {
  const mine = requireMyLine();
  if (!mine) return;
  if (mine === line.name) {
    notice("That is your own extension.");
    return;
  }
  act("makeCall", { line: mine, to: line.address });
}

// Transfers a call to the line: at once, or with a consultation call first.
async function transferCall(callId, line, consult) {
  if (!consult) {
    act("blindTransfer", { call: callId, to: line.address });
    return;
  }
  const result = await act("setupTransfer", { call: callId, to: line.address });
  if (result && result.consult !== undefined) state.consults.set(result.consult, callId);
  render();
}

// ---- Cards ----

function cardFor(line) {
  let card = state.cards.get(line.name);
  if (card && card.dataset.role === session.role) return card;
  const acts = mayAct() && line.kind === "extension";
  card = document.createElement("li");
  card.className = "card";
  card.dataset.line = line.name;
  card.dataset.role = session.role;
  const main = document.createElement(acts ? "button" : "div");
  main.className = "card-main";
  if (acts) {
    main.type = "button";
    main.addEventListener("click", () => callExtension(lineByName(line.name)));
  }
  for (const part of ["number", "name", "state", "party", "marks"]) {
    const span = document.createElement("span");
    span.className = part;
    main.append(span);
  }
  card.append(main);
  if (acts) {
    const menu = document.createElement("button");
    menu.type = "button";
    menu.className = "card-menu-button";
    menu.textContent = "⋯";
    menu.setAttribute("aria-haspopup", "menu");
    menu.setAttribute("aria-expanded", "false");
    menu.setAttribute("aria-label", `Actions for ${line.address}`);
    menu.addEventListener("click", () => openMenu(line.name, menu));
    card.append(menu);
    card.addEventListener("dragover", (event) => {
      if (!event.dataTransfer.types.includes(CALL_TYPE)) return;
      event.preventDefault();
      card.classList.add("drop-target");
    });
    card.addEventListener("dragleave", () => card.classList.remove("drop-target"));
    card.addEventListener("drop", (event) => {
      card.classList.remove("drop-target");
      const callId = Number(event.dataTransfer.getData(CALL_TYPE));
      if (!callId) return;
      event.preventDefault();
      transferCall(callId, lineByName(line.name), event.shiftKey);
    });
  }
  const old = state.cards.get(line.name);
  if (old) old.replaceWith(card);
  state.cards.set(line.name, card);
  return card;
}

// Brings a card up to date with its line and the calls of that line; a card that would show
// the same as it does is left alone.
function updateCard(card, line, calls) {
  const view = lineView(line, calls, state.agentLines.get(line.name));
  const own = line.name === myLine() ? " (your extension)" : "";
  const drawn = JSON.stringify([view, line.address, line.pbxName, own]);
  if (state.drawn.get(card) === drawn) return;
  state.drawn.set(card, drawn);
  card.className = `card state-${view.state}`;
  card.dataset.state = view.state;
  card.dataset.number = line.address;
  const main = card.querySelector(".card-main");
  main.querySelector(".number").textContent = line.address || line.name;
  main.querySelector(".name").textContent = line.pbxName || (line.kind === "extension" ? "" : line.name);
  const stateText = main.querySelector(".state");
  stateText.innerHTML = "";
  const symbol = document.createElement("span");
  symbol.className = "symbol";
  symbol.setAttribute("aria-hidden", "true");
  symbol.textContent = view.symbol;
  const word = document.createElement("span");
  word.className = "state-text";
  word.textContent = view.word;
  stateText.append(symbol, " ", word);
  main.querySelector(".party").textContent = view.party;
  const marks = main.querySelector(".marks");
  marks.replaceChildren(
    ...view.marks.map((mark) => {
      const span = document.createElement("span");
      span.className = `mark mark-${mark.kind}`;
      span.textContent = mark.text;
      return span;
    }),
  );
  const description = [line.address || line.name, line.pbxName, view.word, view.party, ...view.marks.map((m) => m.text)]
    .filter(Boolean)
    .join(", ");
  main.setAttribute("aria-label", main.tagName === "BUTTON" ? `${description}${own}. Call ${line.address}` : description + own);
  main.title = main.tagName === "BUTTON" ? `${description}\nClick to call ${line.address} from your extension` : description;
}

// Every line's card in device order, extensions apart from trunks and special lines; with
// full false only the cards of the lines whose calls changed.
function renderCards(full) {
  const filter = $("filter").value.trim().toLowerCase();
  const callsOf = new Map();
  for (const call of state.calls.values()) {
    if (!full && !state.dirty.has(call.line)) continue;
    if (!callsOf.has(call.line)) callsOf.set(call.line, []);
    callsOf.get(call.line).push(call);
  }
  if (!full) {
    for (const name of state.dirty) {
      const card = state.cards.get(name);
      const line = lineByName(name);
      if (card && line) updateCard(card, line, callsOf.get(name) || []);
    }
    return;
  }
  const seen = new Set();
  const lists = { extensions: $("extensions"), others: $("others") };
  const order = { extensions: [], others: [] };
  for (const line of state.lines) {
    seen.add(line.name);
    const card = cardFor(line);
    updateCard(card, line, callsOf.get(line.name) || []);
    const text = `${line.address} ${line.name} ${line.pbxName || ""}`.toLowerCase();
    card.hidden = filter !== "" && !text.includes(filter);
    order[line.kind === "extension" ? "extensions" : "others"].push(card);
  }
  for (const [name, card] of state.cards) {
    if (!seen.has(name)) {
      card.remove();
      state.cards.delete(name);
    }
  }
  // Appended in order only where it differs, so that focus and a drag stay where they are.
  for (const [key, cards] of Object.entries(order)) {
    const list = lists[key];
    cards.forEach((card, i) => {
      if (list.children[i] !== card) list.insertBefore(card, list.children[i] || null);
    });
  }
}

// ---- The card menu ----

function menuButton(text, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.setAttribute("role", "menuitem");
  button.textContent = text;
  button.addEventListener("click", () => {
    closeMenu(true);
    action();
  });
  return button;
}

// Opens the card menu of a line below its card, focus on the first item (toggles).
function openMenu(name, opener) {
  if (state.menuFor === name) return closeMenu(true);
  closeMenu(false);
  const line = lineByName(name);
  if (!line) return;
  const menu = $("card-menu");
  state.menuFor = name;
  state.menuOpener = opener;
  opener.setAttribute("aria-expanded", "true");
  menu.setAttribute("aria-label", `Actions for ${line.address}`);
  const title = document.createElement("h3");
  title.textContent = `${line.address} ${line.pbxName || ""}`.trim();
  const items = [title];
  const mine = myLine();
  const ringing = [...state.calls.values()].some((c) => c.line === name && (c.state === "OFFERING" || c.state === "ACCEPTED"));
  items.push(menuButton(`Call ${line.address}`, () => callExtension(lineByName(name))));
  if (ringing && mine !== name) {
    items.push(menuButton("Pick up the ringing call", () => {
      const me = requireMyLine();
      if (me) act("pickup", { line: me, from: line.address });
    }));
  }
  const active = myActiveCall();
  if (active && mine !== name) {
    items.push(menuButton("Transfer my call here", () => transferCall(active.callId, lineByName(name), false)));
    items.push(menuButton("Consult, then transfer here", () => transferCall(active.callId, lineByName(name), true)));
  }
  items.push(
    line.doNotDisturb
      ? menuButton("Do not disturb off (ends forwarding too)", () => act("forward", { line: name, forward: null }))
      : menuButton("Do not disturb on", () => act("forward", { line: name, forward: [{ mode: "uncond" }] })),
  );
  items.push(forwardForm(line));
  if (line.forwarding) {
    items.push(menuButton("Clear forwarding", () => act("forward", { line: name, forward: null })));
  }
  items.push(menuButton("Message waiting on (from my extension)", () => {
    const me = requireMyLine();
    if (me) act("setMessageWaiting", { line: name, on: true, from: lineByName(me).address });
  }));
  if (line.msgWait || (line.msgWaitFrom && line.msgWaitFrom.length)) {
    items.push(menuButton("Clear waiting messages", () => act("setMessageWaiting", { line: name, on: false })));
  }
  if (isAdmin()) items.push(nameForm(line));
  menu.replaceChildren(...items);
  const box = opener.closest(".card").getBoundingClientRect();
  menu.style.left = `${Math.min(box.left + window.scrollX, window.scrollX + document.documentElement.clientWidth - 260)}px`;
  menu.style.top = `${box.bottom + window.scrollY + 4}px`;
  menu.hidden = false;
  menu.querySelector("[role=menuitem]").focus();
}

// The card menu's form that sets forwarding: mode and destination.
function forwardForm(line) {
  const form = document.createElement("form");
  form.setAttribute("aria-label", `Forward ${line.address}`);
  form.innerHTML = `
    <label for="forward-mode">Forward</label>
    <select id="forward-mode">
      <option value="uncond">always</option>
      <option value="busy">when busy</option>
      <option value="noansw">when not answered</option>
    </select>
    <label for="forward-to">to</label>
    <input id="forward-to" inputmode="tel" required autocomplete="off">
    <button type="submit" role="menuitem">Set forwarding</button>`;
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const mode = form.querySelector("#forward-mode").value;
    const to = form.querySelector("#forward-to").value.trim();
    closeMenu(true);
    act("forward", { line: line.name, forward: [{ mode, to }] });
  });
  return form;
}

// The card menu's form that gives the extension its name at the PBX (admins only).
function nameForm(line) {
  const form = document.createElement("form");
  form.setAttribute("aria-label", `Name of ${line.address}`);
  form.innerHTML = `
    <label for="ext-name">Name</label>
    <input id="ext-name" maxlength="10" pattern="[ -~]{1,10}" required autocomplete="off">
    <button type="submit" role="menuitem">Set name</button>`;
  form.querySelector("#ext-name").value = line.pbxName || "";
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const name = form.querySelector("#ext-name").value;
    closeMenu(true);
    act("setExtensionName", { line: line.name, name });
  });
  return form;
}

// Closes the card menu; refocus returns the focus to the button that opened it.
function closeMenu(refocus) {
  const menu = $("card-menu");
  if (menu.hidden) return;
  menu.hidden = true;
  menu.replaceChildren();
  const opener = state.menuOpener;
  state.menuFor = null;
  state.menuOpener = null;
  if (opener) {
    opener.setAttribute("aria-expanded", "false");
    if (refocus) opener.focus();
  }
}

// Escape closes the card menu, the arrow keys move between its items.
function menuKeys(event) {
  const menu = $("card-menu");
  if (menu.hidden) return;
  if (event.key === "Escape") {
    event.preventDefault();
    closeMenu(true);
    return;
  }
  if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
  if (event.target.tagName === "SELECT") return;
  const items = [...menu.querySelectorAll("[role=menuitem], select, input")];
  const at = items.indexOf(document.activeElement);
  const next = event.key === "ArrowDown" ? at + 1 : at - 1;
  event.preventDefault();
  items[(next + items.length) % items.length].focus();
}

// ---- The operator's calls ----

function myCalls() {
  const mine = myLine();
  return [...state.calls.values()].filter((call) => call.line === mine);
}

// The operator's connected call, which a card menu may transfer.
function myActiveCall() {
  return myCalls().find((call) => call.state === "CONNECTED");
}

// A button of a call row.
function callButton(text, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  button.addEventListener("click", action);
  return button;
}

// The row element of a call, made once, draggable onto cards for those who may act.
function rowFor(call) {
  let row = state.rows.get(call.callId);
  if (row) return row;
  row = document.createElement("li");
  row.className = "call";
  row.dataset.call = call.callId;
  row.innerHTML = `<div class="call-head"><span class="call-party"></span><span class="call-state"></span><span class="duration"></span></div>`;
  if (mayAct()) {
    const id = call.callId;
    row.draggable = true;
    row.addEventListener("dragstart", (event) => {
      event.dataTransfer.setData(CALL_TYPE, String(id));
      event.dataTransfer.effectAllowed = "move";
    });
    const actions = document.createElement("div");
    actions.className = "call-actions";
    actions.append(
      callButton("Answer", () => act("answer", { call: id })),
      callButton("Hold", () => act("hold", { call: id })),
      callButton("Retrieve", () => act("unhold", { call: id })),
      callButton("Swap", () => swapTo(id)),
      callButton("Complete transfer", () => act("completeTransfer", { call: state.consults.get(id), consult: id, mode: "transfer" })),
      callButton("Conference all three", () => conferenceAll(id)),
      callButton("Leave conference", () => act("removeFromConference", { call: id })),
      callButton("Drop", () => act("drop", { call: id })),
    );
    for (const [i, name] of ["answer", "hold", "retrieve", "swap", "complete", "conference", "remove", "drop"].entries()) {
      actions.children[i].dataset.action = name;
    }
    row.append(actions);
  }
  state.rows.set(call.callId, row);
  return row;
}

// Takes the held call back and puts the connected one on hold in its place.
function swapTo(held) {
  const active = myActiveCall();
  if (active) act("swapHold", { call: active.callId, held });
}

// Joins the held call, the operator and the consulted party in a three-party conference.
async function conferenceAll(consult) {
  const held = state.consults.get(consult);
  if ((await act("completeTransfer", { call: held, consult, mode: "conference" })) !== null) {
    state.consults.delete(consult);
    render();
  }
}

// The operator's calls with the actions their states allow.
function renderCalls() {
  const list = $("calls");
  const mine = myLine();
  const own = mine ? lineByName(mine) : null;
  const calls = myCalls();
  const active = myActiveCall();
  const seen = new Set();
  calls.forEach((call, i) => {
    seen.add(call.callId);
    const row = rowFor(call);
    const view = callView(call, own ? own.address : "");
    setText(row.querySelector(".call-party"), view.party || "(no party yet)");
    setText(row.querySelector(".call-state"), view.word);
    row.dataset.state = call.state || "";
    row.dataset.started = String(Date.parse(call.started) || Date.now());
    row.setAttribute("aria-label", `Call ${view.party}, ${view.word}`);
    const actions = row.querySelector(".call-actions");
    if (actions) {
      const show = {
        answer: call.state === "OFFERING" || call.state === "ACCEPTED",
        hold: call.state === "CONNECTED",
        retrieve: call.state === "ONHOLD" && !active,
        swap: call.state === "ONHOLD" && Boolean(active),
        complete: state.consults.has(call.callId),
        conference: state.consults.has(call.callId),
        remove: call.state === "CONFERENCED",
        drop: true,
      };
      for (const button of actions.children) button.hidden = !show[button.dataset.action];
    }
    if (list.children[i] !== row) list.insertBefore(row, list.children[i] || null);
  });
  for (const [id, row] of state.rows) {
    if (!seen.has(id)) {
      row.remove();
      state.rows.delete(id);
    }
  }
  setText($("calls-title"), mine ? `My calls at ${own ? own.address : mine}` : "My calls (choose your extension)");
  tickDurations();
}

// Each call row's duration, every second.
function tickDurations() {
  const now = Date.now();
  for (const row of state.rows.values()) {
    row.querySelector(".duration").textContent = duration(Number(row.dataset.started), now);
  }
}

// The extensions to choose the operator's own from.
function renderMyLineSelect() {
  const select = $("my-line");
  const mine = myLine();
  const wanted = [["", "— choose —"]].concat(
    state.lines.filter((l) => l.kind === "extension").map((l) => [l.name, `${l.address} ${l.pbxName || ""}`.trim()]),
  );
  const current = [...select.options].map((o) => [o.value, o.textContent]);
  if (JSON.stringify(current) !== JSON.stringify(wanted)) {
    select.replaceChildren(...wanted.map(([value, text]) => new Option(text, value)));
  }
  select.value = mine;
}

// ---- Banner ----

function renderBanner() {
  const banner = $("banner");
  const down = [...state.down.values()];
  banner.hidden = down.length === 0;
  setText(banner, down.length
    ? `PBX not reachable: ${down.map((p) => `provider ${p.provider} (${p.file}): ${p.reason || "down"}`).join("; ")}. The service keeps trying.`
    : "");
}

// ---- Groups ----

// A button of the groups panel that logs an agent in or out.
function agentButton(text, method, group, agent) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = text;
  button.setAttribute("aria-label", `${text} ${agent.number} (${groupName(group)})`);
  button.addEventListener("click", () => act(method, { line: agent.line, queue: group.queue, group: group.group }));
  return button;
}

// Each group with its agents, logged in or out; an operator logs them in and out here.
function renderGroups() {
  const list = $("groups");
  // Rebuilt only when it would show something else, so that a focused button stays.
  const drawn = JSON.stringify([session.role, state.groups, [...state.agentLines], state.lines.length]);
  if (list.dataset.drawn === drawn) return;
  list.dataset.drawn = drawn;
  $("groups-panel").hidden = state.groups.length === 0;
  const items = state.groups.map((group) => {
    const item = document.createElement("li");
    item.className = "group";
    item.dataset.group = groupName(group);
    const title = document.createElement("h3");
    title.textContent = `Group ${groupName(group)}`;
    const agents = document.createElement("ul");
    for (const agent of agentsOf(group, state.agents)) {
      const row = document.createElement("li");
      row.className = agent.loggedIn ? "agent in" : "agent out";
      row.dataset.line = agent.line;
      const line = lineByName(agent.line);
      const who = document.createElement("span");
      who.textContent = `${agent.number} ${(line && line.pbxName) || ""}`.trim();
      const how = document.createElement("span");
      how.className = "agent-state";
      how.textContent = agent.loggedIn ? "logged in" : "logged out";
      row.append(who, how);
      if (mayAct()) {
        row.append(agent.loggedIn ? agentButton("Log out", "groupLogOut", group, agent) : agentButton("Log in", "groupLogIn", group, agent));
      }
      agents.append(row);
    }
    if (!agents.children.length) agents.append(Object.assign(document.createElement("li"), { textContent: "no agent logged in", className: "help" }));
    item.append(title, agents);
    return item;
  });
  list.replaceChildren(...items);
}

// ---- The PBX's clock (admins) ----

// Shows the PBX's clock as the PBX reads it now.
async function readClock() {
  const clock = await act("readPbxClock", {});
  if (clock) $("pbx-clock").textContent = clock.time;
}

// Sets the PBX's clock from the form, then reads it back.
async function setClock(event) {
  event.preventDefault();
  const time = $("clock-time").value.replace("T", " ");
  if ((await act("setPbxClock", { time })) !== null) readClock();
}

// ---- Call log ----

// The records that pass the filters, newest first (at most LOG_ROWS rows).
const LOG_ROWS = 100;
function renderLog() {
  const list = $("log");
  const extension = $("log-extension").value.trim();
  const since = $("log-since").value;
  const now = Date.now();
  const drawn = JSON.stringify([state.log.version, extension, since, since === "all" ? 0 : Math.floor(now / 60000), state.lines.length]);
  if (list.dataset.drawn === drawn) return;
  list.dataset.drawn = drawn;
  // A row is made once per record; under traffic a new record only adds its row at the top.
  if (state.logRows.names !== state.lines) state.logRows = { names: state.lines, rows: new Map() };
  const names = new Map(state.lines.filter((l) => l.kind === "extension" && l.pbxName).map((l) => [l.address, l.pbxName]));
  const rows = [];
  for (const record of state.log.newestFirst()) {
    if (!passes(record, extension, since, now)) continue;
    let row = state.logRows.rows.get(record.sequence);
    if (!row) {
      row = logRow(record, names);
      state.logRows.rows.set(record.sequence, row);
    }
    rows.push(row);
    if (rows.length === LOG_ROWS) break;
  }
  if (!rows.length) rows.push(Object.assign(document.createElement("li"), { className: "help", textContent: "no call in the log" }));
  rows.forEach((row, i) => {
    if (list.children[i] !== row) list.insertBefore(row, list.children[i] || null);
  });
  while (list.children.length > rows.length) list.lastElementChild.remove();
  for (const sequence of state.logRows.rows.keys()) {
    if (!state.log.records.has(sequence)) state.logRows.rows.delete(sequence);
  }
}

// The row of one record in the call log.
function logRow(record, names) {
  const view = recordView(record, names);
  const row = document.createElement("li");
  row.className = "record";
  row.dataset.sequence = record.sequence;
  for (const [part, text] of [["when", view.when], ["parties", `${view.from} → ${view.to}`], ["what", view.what], ["lengths", view.lengths]]) {
    const span = document.createElement("span");
    span.className = part;
    span.textContent = text;
    row.append(span);
  }
  return row;
}

// Draws everything from the state at the next animation frame, once however many changes
// came before it.
function render() {
  state.full = true;
  drawSoon();
}

// Draws the card of one line whose calls changed (none: only the calls and the log) at the
// next animation frame: under traffic most frames touch a few cards of hundreds.
function renderLine(name) {
  if (name) state.dirty.add(name);
  drawSoon();
}

// Asks for a frame that draws, at most one every DRAW_EVERY_MS (soon enough for a person): a
// busy PBX changes some card in nearly every frame, and each drawing costs a style, layout and
// paint pass besides the changes themselves.
const DRAW_EVERY_MS = 200;
let lastDraw = 0;
function drawSoon() {
  if (state.frame) return;
  const wait = lastDraw + DRAW_EVERY_MS - performance.now();
  state.frame = wait > 0 ? setTimeout(() => requestAnimationFrame(draw), wait) : requestAnimationFrame(draw);
}

// Brings the page up to date: everything after render(), else the marked cards, the
// operator's calls and the log.
function draw() {
  state.frame = 0;
  lastDraw = performance.now();
  const full = state.full;
  state.full = false;
  renderBanner();
  if (full) renderMyLineSelect();
  renderCards(full);
  state.dirty.clear();
  renderCalls();
  if (full) renderGroups();
  renderLog();
}

// ---- Start ----

function start() {
  $("login-form").addEventListener("submit", logIn);
  $("logout").addEventListener("click", logOut);
  $("filter").addEventListener("input", render);
  $("log-extension").addEventListener("input", () => renderLine(null));
  $("log-since").addEventListener("change", () => renderLine(null));
  $("clock-read").addEventListener("click", readClock);
  $("clock-form").addEventListener("submit", setClock);
  $("my-line").addEventListener("change", (event) => {
    localStorage.setItem("qrvn.myLine", event.target.value);
    render();
  });
  document.addEventListener("keydown", menuKeys);
  document.addEventListener("click", (event) => {
    const menu = $("card-menu");
    if (!menu.hidden && !menu.contains(event.target) && !event.target.closest(".card-menu-button")) closeMenu(false);
  });
  setInterval(tickDurations, 1000);
  if (session.token) {
    showConsole();
  } else {
    showLogin("");
  }
}

start();
