// The operator console in headless Chromium against the real service and PBX simulator, which
// console_test.py runs and acts on when asked (machine()). Each step waits for a condition
// (the page's text, the simulator's state), never for a fixed time.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const BASE = process.env.CONSOLE_URL;
const PASSWORD = process.env.CONSOLE_PASSWORD;
const GUARD_MS = 15000; // only a failing step waits this long
// With CONSOLE_SCREENSHOTS=DIR the steps also save the README's pictures there
// (scripts/console-screenshots).
const SHOTS = process.env.CONSOLE_SCREENSHOTS;

// ---- The machine, through console_test.py ----

const answers = new Map();
let nextId = 1;
createInterface({ input: process.stdin }).on("line", (line) => {
  const answer = JSON.parse(line);
  answers.get(answer.id)(answer);
  answers.delete(answer.id);
});

function machine(what, ...args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    answers.set(id, (answer) => (answer.ok ? resolve(answer.out) : reject(new Error(`${what} ${args.join(" ")}: ${answer.error}`))));
    process.stdout.write(JSON.stringify({ id, do: what, args }) + "\n");
  });
}

const ctl = (...actions) => machine("ctl", ...actions);

// ---- Waiting ----

async function until(condition, what) {
  const deadline = Date.now() + GUARD_MS;
  let last;
  for (;;) {
    last = await condition();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const card = (page, line) => page.locator(`li.card[data-line="${line}"]`);

// Waits until the card's visible state word is word (and its party text holds party).
async function cardShows(page, line, word, party) {
  const c = card(page, line);
  await until(async () => {
    const text = (await c.locator(".state-text").textContent().catch(() => null)) || "";
    const partyText = party === undefined ? "" : (await c.locator(".party").textContent()) || "";
    return text === word && (party === undefined || partyText.includes(party));
  }, `${line} shows ${word}${party ? ` ${party}` : ""}`);
}

// Waits until the simulator's state of dev matches pattern.
async function simShows(dev, pattern) {
  let last = "";
  await until(async () => {
    last = await ctl(`state ${dev}`);
    return pattern.test(last);
  }, `the simulator's ${dev} matches ${pattern} (last: ${last.trim()})`).catch((error) => {
    throw new Error(`${error.message}; last: ${last.trim()}`);
  });
}

async function textOf(page, selector, pattern, what) {
  await until(async () => pattern.test((await page.locator(selector).textContent()) || ""), what);
}

// Saves the page as DIR/name.png in screenshot mode, the pointer out of the way.
async function shot(page, name) {
  if (!SHOTS) return;
  await page.mouse.move(1, 790);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  await page.screenshot({ path: `${SHOTS}/${name}.png` });
}

async function logIn(page, user, password) {
  await page.fill("#login-user", user);
  await page.fill("#login-password", password);
  await page.click("#login-form button[type=submit]");
}

// ---- The steps ----

async function loginWrongThenRight(page) {
  await page.goto(BASE);
  await page.locator("#login-form").waitFor();
  await logIn(page, "olive", "not the password");
  await textOf(page, "#login-error", /wrong user or password/, "a wrong password is refused");
  if (await page.locator("#console").isVisible()) throw new Error("the console shows after a wrong password");
  await logIn(page, "olive", PASSWORD);
  await page.locator("#console").waitFor();
  await textOf(page, "#connection", /^connected$/, "the page connects");
  await cardShows(page, "EXT0101", "idle");
  await page.selectOption("#my-line", "EXT0101");
}

async function filterByNameOrNumber(page) {
  const shown = () => page.locator("#extensions li.card:visible").evaluateAll((cards) => cards.map((c) => c.dataset.line));
  await page.fill("#filter", "recep");
  await until(async () => JSON.stringify(await shown()) === '["EXT0101"]', "the filter keeps 101 (Reception) only");
  await page.fill("#filter", "10");
  const tens = Array.from({ length: 10 }, (_, i) => `EXT0${101 + i}`);
  await until(async () => JSON.stringify(await shown()) === JSON.stringify(tens), "the filter keeps 101 to 110");
  await page.fill("#filter", "");
  await until(async () => (await shown()).length > 8, "an empty filter shows every extension");
}

async function callRingsThenConnectsThenEnds(page) {
  await ctl("dial 101 102");
  await cardShows(page, "EXT0101", "ringing", "102");
  await cardShows(page, "EXT0102", "ringing", "101");
  await shot(page, "ringing");
  await ctl("answer 102");
  await cardShows(page, "EXT0101", "busy", "with 102");
  await cardShows(page, "EXT0102", "busy", "with 101");
  if (SHOTS) {
    // A second call rings meanwhile, from outside.
    await ctl("incoming 2 from 0301234567 to 106");
    await cardShows(page, "EXT0106", "ringing", "0301234567");
    await shot(page, "connected");
    await ctl("hangup trunk2");
    await cardShows(page, "EXT0106", "idle");
  }
  await ctl("hangup 101", "hangup 102");
  await cardShows(page, "EXT0101", "idle");
  await cardShows(page, "EXT0102", "idle");
}

async function clickToCallAndDragToTransfer(page) {
  await page.selectOption("#my-line", "EXT0101");
  await card(page, "EXT0103").locator(".card-main").click();
  await simShows(103, /103 ringing/);
  await ctl("answer 103");
  await simShows(101, /101 connected with 103/);
  const row = page.locator("#calls li.call[data-state=CONNECTED]");
  await row.waitFor();
  await row.dragTo(card(page, "EXT0104"));
  await simShows(104, /104 ringing/);
  await simShows(101, /^ok\s*101 idle|^ok\s*$/);
  await cardShows(page, "EXT0104", "ringing", "103");
  await ctl("answer 104");
  await cardShows(page, "EXT0104", "busy", "with 103");
  await ctl("hangup 103", "hangup 104");
  await cardShows(page, "EXT0104", "idle");
}

// With Shift held the drop consults first: 103 waits on hold while 101 talks to 105, Swap
// changes which of them waits, and Complete transfer hands 103 over.
async function consultThenTransfer(page) {
  await card(page, "EXT0103").locator(".card-main").click();
  await simShows(103, /103 ringing/);
  await ctl("answer 103");
  const row = page.locator("#calls li.call[data-state=CONNECTED]");
  await row.waitFor();
  // Shift goes down once the drag runs, as a user presses it (Shift on a press selects text).
  await row.locator(".call-party").hover();
  await page.mouse.down();
  await card(page, "EXT0105").hover();
  await page.keyboard.down("Shift");
  await card(page, "EXT0105").hover({ position: { x: 20, y: 20 } });
  await page.mouse.up();
  await page.keyboard.up("Shift");
  await simShows(105, /105 ringing/);
  await ctl("answer 105");
  await simShows(101, /101 connected with 105, holding 103/);
  // Swap takes the held party back and holds the other, and back again.
  const heldRow = (party) => page.locator("#calls li.call[data-state=ONHOLD]", { hasText: party });
  await heldRow("103").locator("[data-action=swap]").click();
  await simShows(101, /101 connected with 103, holding 105/);
  await heldRow("105").locator("[data-action=swap]").click();
  await simShows(101, /101 connected with 105, holding 103/);
  await heldRow("103").waitFor();
  await page.locator("#calls [data-action=complete]:visible").waitFor();
  await shot(page, "transfer");
  await page.locator("#calls [data-action=complete]:visible").click();
  await simShows(103, /103 connected with 105/);
  await cardShows(page, "EXT0101", "idle");
  await ctl("hangup 103", "hangup 105");
  await cardShows(page, "EXT0105", "idle");
}

// The card menu by keyboard: do-not-disturb reaches the PBX, and the card shows what the PBX
// reports back.
async function doNotDisturbByKeyboard(page) {
  const opener = card(page, "EXT0105").locator(".card-menu-button");
  await opener.focus();
  await page.keyboard.press("Enter");
  const menu = page.locator("#card-menu");
  await menu.waitFor();
  await page.keyboard.press("Escape");
  await until(async () => !(await menu.isVisible()), "Escape closes the menu");
  const focused = await page.evaluate(() => document.activeElement.getAttribute("aria-label"));
  if (focused !== "Actions for 105") throw new Error(`focus after Escape: ${focused}`);
  await page.keyboard.press("Enter");
  await menu.getByRole("menuitem", { name: "Do not disturb on" }).focus();
  await page.keyboard.press("Enter");
  await simShows(105, /105 idle.*dnd/);
  await cardShows(page, "EXT0105", "do not disturb");
  await opener.click();
  await menu.getByRole("menuitem", { name: /Do not disturb off/ }).click();
  await simShows(105, /^ok\s*105 idle\s*$/);
  await cardShows(page, "EXT0105", "idle");
}

// From the card menu: a call ringing at 103 is picked up at the operator's extension; a
// message lamp is lit at 108 from the operator's extension.
async function pickUpAndLeaveAMessage(page) {
  await ctl("incoming 1 from 0612345678 to 103");
  await cardShows(page, "EXT0103", "ringing", "from 0612345678");
  const menu = page.locator("#card-menu");
  await card(page, "EXT0103").locator(".card-menu-button").click();
  await menu.getByRole("menuitem", { name: "Pick up the ringing call" }).click();
  await simShows(101, /101 connected with trunk ?1/);
  await cardShows(page, "EXT0101", "busy", "0612345678");
  await page.locator("#calls li.call[data-state=CONNECTED] [data-action=drop]").click();
  await cardShows(page, "EXT0101", "idle");
  await cardShows(page, "CO0001", "idle");

  await card(page, "EXT0108").locator(".card-menu-button").click();
  await menu.getByRole("menuitem", { name: /Message waiting on/ }).click();
  await simShows(108, /108 idle.*message waiting/);
  await until(async () => /message waiting from 101/.test(await card(page, "EXT0108").locator(".marks").textContent()),
    "108's card shows the message from 101");
}

// The groups panel logs agent 103 out of group QH 1 (dialled as 610): the PBX no longer has it
// there, and the card says so; logged back in at the PBX, the page shows it in again.
async function agentLogsOutFromTheConsole(page) {
  const agent = page.locator('#groups li.group[data-group="QH 1"] li.agent[data-line="EXT0103"]');
  const marks = card(page, "EXT0103").locator(".marks");
  await textOf(page, '#groups li.group[data-group="QH 1"] li.agent[data-line="EXT0103"]', /logged in/, "103 is an agent of QH 1");
  await until(async () => /agent in QH 1/.test(await marks.textContent()), "103's card shows it is an agent of QH 1");
  await agent.getByRole("button", { name: "Log out 103 (QH 1)" }).click();
  await until(async () => /logged out of QH 1/.test(await marks.textContent()), "103's card shows it logged out");
  await textOf(page, '#groups li.group[data-group="QH 1"] li.agent[data-line="EXT0103"]', /logged out/, "the group shows 103 logged out");
  const refused = await ctl("agent logout 103 610").then(() => "", (error) => error.message);
  if (!/not logged on/.test(refused)) throw new Error(`the PBX still has 103 in QH 1: ${refused || "it logged out again"}`);
  await ctl("agent login 103 610");
  await until(async () => /agent in QH 1/.test(await marks.textContent()), "103's card shows it back in");
}

// A call made and ended at the PBX shows in the call log with its parties; the filters keep it
// or leave it out; a page opened afresh reads it back from the PBX's records.
async function callLogShowsTheCall(page) {
  await ctl("accounting on");
  await ctl("dial 106 107");
  await cardShows(page, "EXT0107", "ringing", "106");
  await ctl("answer 107");
  await cardShows(page, "EXT0107", "busy", "with 106");
  await ctl("hangup 106", "hangup 107");
  const first = page.locator("#log li.record").first();
  await until(async () => /^106 .*→ 107/.test((await first.locator(".parties").textContent().catch(() => "")) || ""),
    "the log's newest record is the call from 106 to 107");
  const parties = () => page.locator("#log li.record .parties").allTextContents();
  await page.fill("#log-extension", "104");
  await until(async () => {
    const shown = await parties();
    return shown.length > 0 && shown.every((text) => /\b104\b/.test(text));
  }, "the filter 104 keeps 104's calls only");
  await page.fill("#log-extension", "107");
  await until(async () => (await parties()).length === 1, "the filter 107 keeps the call");
  await page.fill("#log-extension", "");
  await page.selectOption("#log-since", "15m");
  await until(async () => (await parties()).length > 1, "the calls of the last 15 minutes show");
  await page.reload();
  await until(async () => /^106 .*→ 107/.test((await first.locator(".parties").textContent().catch(() => "")) || ""),
    "a page opened afresh reads the record back");
  await shot(page, "idle");
}

// The operator's call to 103 becomes a three-party conference with 105: consulted from 105's
// card menu, then joined from the calls panel; one party leaves and the call goes on.
async function threePartyConference(page) {
  await card(page, "EXT0103").locator(".card-main").click();
  await simShows(103, /103 ringing/);
  await ctl("answer 103");
  await page.locator("#calls li.call[data-state=CONNECTED]").waitFor();
  await card(page, "EXT0105").locator(".card-menu-button").click();
  await page.locator("#card-menu").getByRole("menuitem", { name: "Consult, then transfer here" }).click();
  await simShows(105, /105 ringing/);
  await ctl("answer 105");
  await simShows(101, /101 connected with 105, holding 103/);
  await page.locator("#calls [data-action=conference]:visible").click();
  await simShows(101, /101 \w+ with (103, 105|105, 103)/);
  await cardShows(page, "EXT0103", "busy");
  await cardShows(page, "EXT0105", "busy");
  await ctl("hangup 105");
  await simShows(101, /101 connected with 103/);
  await ctl("hangup 103", "hangup 101");
  await cardShows(page, "EXT0101", "idle");
}

// An admin reads and sets the PBX's clock and names an extension from its card menu; the
// operator's page has neither. A call the PBX then accounts in 2020 is left out of today's log.
async function adminSetsClockAndName(browser, operatorPage) {
  if (await operatorPage.locator("#admin-panel").isVisible()) throw new Error("an operator sees the PBX's settings");
  await card(operatorPage, "EXT0104").locator(".card-menu-button").click();
  if (await operatorPage.locator("#card-menu #ext-name").count()) throw new Error("an operator may name an extension");
  await operatorPage.keyboard.press("Escape");
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(BASE);
  await logIn(page, "ada", PASSWORD);
  await textOf(page, "#pbx-clock", /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/, "the admin sees the PBX's clock");
  await page.fill("#clock-time", "2020-01-02T03:04:05");
  await page.click("#clock-form button[type=submit]");
  await textOf(page, "#pbx-clock", /^2020-01-02 03:0/, "the PBX's clock reads as set");
  await ctl("dial 106 107", "answer 107", "hangup 106", "hangup 107");
  const newest = page.locator("#log li.record").first();
  await textOf(page, "#log li.record:first-child .when", /^2020-01-02 /, "the call is logged at the PBX's time");
  await page.selectOption("#log-since", "today");
  await until(async () => !/^2020-/.test((await newest.locator(".when").textContent().catch(() => "")) || "x"),
    "today's log leaves out the call of 2020");
  await card(page, "EXT0104").locator(".card-menu-button").click();
  await page.fill("#card-menu #ext-name", "Sales");
  await page.locator("#card-menu").getByRole("menuitem", { name: "Set name" }).click();
  await until(async () => (await card(page, "EXT0104").locator(".name").textContent()) === "Sales", "104's card shows its new name");
  await until(async () => (await card(operatorPage, "EXT0104").locator(".name").textContent()) === "Sales", "the operator sees it too");
  await context.close();
}

// On a tablet in landscape (1024x768) the page has no horizontal scroll and its main controls
// are on the screen.
async function tabletLandscape(browser) {
  const context = await browser.newContext({ viewport: { width: 1024, height: 768 }, hasTouch: true });
  const page = await context.newPage();
  await page.goto(BASE);
  await logIn(page, "olive", PASSWORD);
  await textOf(page, "#connection", /^connected$/, "the tablet connects");
  await page.locator("#groups li.agent").first().waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  if (overflow > 0) throw new Error(`the page scrolls ${overflow} px sideways at 1024x768`);
  for (const selector of ["#my-line", "#filter", "#logout", 'li.card[data-line="EXT0101"] .card-main', 'li.card[data-line="EXT0101"] .card-menu-button', "#calls-title", "#groups-title"]) {
    const box = await page.locator(selector).boundingBox();
    if (!box || box.x < 0 || box.x + box.width > 1024 || box.y + box.height > 768) {
      throw new Error(`${selector} is not on a 1024x768 screen: ${JSON.stringify(box)}`);
    }
  }
  await context.close();
}

async function refusalShowsTheServicesWords(page) {
  await ctl("refuse MakeCall 29 once");
  await card(page, "EXT0106").locator(".card-main").click();
  await textOf(page, "#notice", /makeCall refused: .*the PBX cannot route the number/, "the refusal is shown");
}

async function bannerWhileThePbxIsAway(page) {
  await machine("stop-simulator");
  await textOf(page, "#banner", /PBX not reachable/, "the banner appears");
  if (!(await page.locator("#banner").isVisible())) throw new Error("the banner is hidden");
  await cardShows(page, "EXT0101", "out of service");
  await shot(page, "banner");
  await machine("start-simulator");
  await until(async () => !(await page.locator("#banner").isVisible()), "the banner clears");
  await cardShows(page, "EXT0101", "idle");
}

async function monitorHasNoControls(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(BASE);
  await logIn(page, "milo", PASSWORD);
  await textOf(page, "#connection", /^connected$/, "the monitor connects");
  await page.selectOption("#my-line", "EXT0101");
  await ctl("dial 101 102");
  await cardShows(page, "EXT0102", "ringing", "101");
  await page.locator("#calls li.call").waitFor();
  await page.locator("#groups li.agent").first().waitFor();
  for (const selector of [".card-menu-button", "button.card-main", ".call-actions", "#calls [draggable=true]", ".agent button", "#admin-panel:visible"]) {
    const count = await page.locator(selector).count();
    if (count) throw new Error(`a monitor sees ${count} of ${selector}`);
  }
  await ctl("hangup 101");
  await cardShows(page, "EXT0102", "idle");
  await context.close();
}

// The page's WebSocket drops (cut by the test's route) and stays down a while, during which
// a call starts at the PBX: the page says it reconnects, and once back shows the call it did
// not see happen.
async function droppedSocketReloads(page, route) {
  route.blocked = true;
  route.current.close({ code: 1001, reason: "cut by the test" });
  await textOf(page, "#connection", /reconnecting/, "the page says it reconnects");
  await ctl("dial 101 102");
  await simShows(102, /102 ringing/);
  route.blocked = false;
  await textOf(page, "#connection", /^connected$/, "the page is connected again");
  await cardShows(page, "EXT0102", "ringing", "from 101");
  await ctl("hangup 101");
  await cardShows(page, "EXT0102", "idle");
}

// The service goes away: the page says it reconnects; the restarted service knows no old
// token, so the page asks for a login again.
async function reconnectThenLogInAgain(page) {
  await machine("stop-service");
  await textOf(page, "#connection", /reconnecting/, "the page says it reconnects");
  if (!(await page.locator("body.stale").count())) throw new Error("the stale view is not marked");
  await machine("start-service");
  await page.locator("#login-form").waitFor({ timeout: GUARD_MS * 2 });
  await textOf(page, "#login-error", /log in again/, "the page says why");
}

async function main() {
  const browser = await chromium.launch({ executablePath: process.env.QRVN_CHROMIUM, headless: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.setDefaultTimeout(GUARD_MS);
  // The page's WebSocket passes through the test, which can cut it and keep it from coming back.
  const route = { blocked: false, current: null };
  await page.routeWebSocket(/\/api\/ws/, (ws) => {
    if (route.blocked) return ws.close({ code: 4000, reason: "the network is down" });
    const server = ws.connectToServer();
    ws.onClose((code, reason) => server.close({ code, reason }));
    route.current = ws;
  });
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => message.type() === "error" && problems.push(`console: ${message.text()}`));
  const steps = [
    ["login", () => loginWrongThenRight(page)],
    ["filter", () => filterByNameOrNumber(page)],
    ["call", () => callRingsThenConnectsThenEnds(page)],
    ["click to call, drag to transfer", () => clickToCallAndDragToTransfer(page)],
    ["consult, then transfer", () => consultThenTransfer(page)],
    ["do-not-disturb", () => doNotDisturbByKeyboard(page)],
    ["pick up, message waiting", () => pickUpAndLeaveAMessage(page)],
    ["groups", () => agentLogsOutFromTheConsole(page)],
    ["call log", () => callLogShowsTheCall(page)],
    ["conference", () => threePartyConference(page)],
    ["admin", () => adminSetsClockAndName(browser, page)],
    ["tablet", () => tabletLandscape(browser)],
    ["refusal", () => refusalShowsTheServicesWords(page)],
    ["banner", () => bannerWhileThePbxIsAway(page)],
    ["monitor", () => monitorHasNoControls(browser)],
    ["dropped WebSocket", () => droppedSocketReloads(page, route)],
    ["reconnect", () => reconnectThenLogInAgain(page)],
  ];
  try {
    for (const [name, step] of steps) {
      const began = Date.now();
      await step();
      console.error(`console test: ${name} (${Date.now() - began} ms)`);
    }
    // The refused login and the WebSocket the stopped service dropped are expected errors.
    const unexpected = problems.filter((p) => !/401|WebSocket connection|ERR_CONNECTION_REFUSED/.test(p));
    if (unexpected.length) throw new Error(unexpected.join("\n"));
  } catch (error) {
    console.error(`console test failed: ${error.stack}`);
    console.error(`the page's text:\n${await page.locator("body").innerText().catch(() => "(none)")}`);
    console.error(problems.join("\n"));
    process.exitCode = 1;
  } finally {
    await browser.close();
    process.stdin.destroy();
  }
}

await main();
