// The call log: the PBX's call-accounting records. The service cannot list them; it announces
// each new one (QR_AINFOCREATE, with its sequence number) and reads one back by its number
// (readAccountingRecord), so the log holds the records announced while the page is open and
// those read back before them, from the PBX's queue file, until the file has no more.
import { duration } from "./view.js";

export const KEEP = 500; // records kept, the newest
const READ_BACK = 200; // records read back before the first one seen
const AT_ONCE = 20; // read-back requests under way together

// The time filter's choices: how far back a record may have started, in minutes.
export const PERIODS = { all: null, "15m": 15, "1h": 60, "8h": 480, today: "today" };

// Whether a record passes the filters: extension (its number among the parties, or a prefix
// of the outside number) and since (one of PERIODS).
export function passes(record, extension, since, nowMs) {
  if (extension) {
    const parties = [record.calling, record.called, record.dialled].filter(Boolean);
    if (!parties.some((number) => number.startsWith(extension))) return false;
  }
  const period = PERIODS[since];
  if (period) {
    // The PBX's times carry no zone: they are taken as the desk's, as the PBX's clock is.
    const started = Date.parse(record.start);
    if (Number.isNaN(started)) return false;
    if (period === "today") {
      const midnight = new Date(nowMs);
      midnight.setHours(0, 0, 0, 0);
      if (started < midnight.getTime()) return false;
    } else if (started < nowMs - period * 60000) {
      return false;
    }
  }
  return true;
}

// A party of a record as text, with the extension's name when the page knows it.
function partyText(number, names) {
  const name = names.get(number);
  return name ? `${number} ${name}` : number;
}

// What a record's row says: {when, from, to, what, lengths}. An outside party shows as the
// number dialled or calling, with its trunk.
export function recordView(record, names) {
  let from = record.calling ? partyText(record.calling, names) : "?";
  let to = record.called ? partyText(record.called, names) : "?";
  if (record.trunk !== null && record.dialled) {
    const outside = `${record.dialled} (trunk ${record.trunk})`;
    if (record.called === record.trunk) to = outside;
    else if (record.calling === record.trunk) from = outside;
  }
  const when = record.start ? record.start.replace("T", " ") : "(no time)";
  const talk = duration(0, record.talkSeconds * 1000);
  const ring = duration(0, record.ringSeconds * 1000);
  return { when, from, to, what: record.description || "", lengths: `talked ${talk}, rang ${ring}` };
}

// The log: records by sequence number, and the numbers known to be missing from the file.
export class CallLog {
  constructor() {
    this.records = new Map();
    this.gone = new Set();
    this.version = 0; // grows with every change, so that the panel is drawn only then
  }

  // The records newest first (by sequence number: the PBX numbers them as calls end).
  newestFirst() {
    return [...this.records.values()].sort((a, b) => b.sequence - a.sequence);
  }

  // Reads one record; false when the service refused it (not in the file).
  async read(rpc, sequence) {
    if (this.records.has(sequence) || this.gone.has(sequence)) return this.records.has(sequence);
    try {
      const record = await rpc.call("readAccountingRecord", { sequence });
      this.records.set(sequence, record);
      this.trim();
      this.version += 1;
      return true;
    } catch {
      this.gone.add(sequence);
      return false;
    }
  }

  // A record the service announced: read, and those before it that the log lacks.
  async announce(rpc, sequence) {
    this.gone.delete(sequence); // asked for too early, maybe, at login
    if (await this.read(rpc, sequence)) await this.readBefore(rpc, sequence);
  }

  // Reads back the records before sequence, newest first, until one is missing or known.
  async readBefore(rpc, sequence) {
    const lowest = Math.max(0, sequence - READ_BACK);
    for (let top = sequence - 1; top >= lowest; top -= AT_ONCE) {
      const batch = [];
      for (let s = top; s > top - AT_ONCE && s >= lowest; s -= 1) {
        if (this.records.has(s) || this.gone.has(s)) return;
        batch.push(s);
      }
      const found = await Promise.all(batch.map((s) => this.read(rpc, s)));
      if (found.includes(false)) return;
    }
  }

  // Reads the records from the first one up (a queue file that starts at 0), at login.
  async readFromStart(rpc) {
    for (let first = 0; first < READ_BACK; first += AT_ONCE) {
      const batch = Array.from({ length: AT_ONCE }, (_, i) => first + i);
      const found = await Promise.all(batch.map((s) => this.read(rpc, s)));
      if (found.includes(false)) return;
    }
  }

  trim() {
    if (this.records.size <= KEEP) return;
    const oldest = [...this.records.keys()].sort((a, b) => a - b).slice(0, this.records.size - KEEP);
    for (const sequence of oldest) this.records.delete(sequence);
  }
}
