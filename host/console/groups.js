// The PBX's incoming-call groups: each queue's groups with the agents logged in to them, read
// from the service's group methods, and the agents this page has seen log out since.

export const QUEUES = ["QO", "QH", "QIO", "QIH"];

// The feature events after which the groups are read again.
export const GROUP_CODES = new Set(["QR_UCDLOGIN", "QR_UCDLOGOUT", "QR_GROUPKINDCHG", "QR_GROUPMEMBERCHG"]);

// "QH 1": how the page names a group.
export const groupName = (group) => `${group.queue} ${group.group}`;

// Every group of every queue the PBX has: [{queue, group, members: [{line, number}]}]. A
// queue the PBX does not have is refused by the service and left out.
export async function readGroups(rpc) {
  const groups = [];
  const lists = await Promise.all(QUEUES.map((queue) => rpc.call("queueGroups", { queue }).catch(() => null)));
  const reads = [];
  for (const list of lists) {
    if (!list) continue;
    for (const group of list.groups) {
      reads.push(
        rpc
          .call("groupMembers", { queue: list.queue, group })
          .then((answer) => groups.push({ queue: list.queue, group, members: answer.members }))
          .catch(() => groups.push({ queue: list.queue, group, members: [] })),
      );
    }
  }
  await Promise.all(reads);
  groups.sort((a, b) => QUEUES.indexOf(a.queue) - QUEUES.indexOf(b.queue) || a.group - b.group);
  return groups;
}

// Keeps every agent ever seen in a group (known: group name -> Map line -> number), so that
// one who logged out still shows, with the way back in.
export function rememberAgents(known, groups) {
  for (const group of groups) {
    const name = groupName(group);
    if (!known.has(name)) known.set(name, new Map());
    for (const member of group.members) known.get(name).set(member.line, member.number);
  }
}

// One group's agents for its panel: [{line, number, loggedIn}] in number order.
export function agentsOf(group, known) {
  const inside = new Set(group.members.map((m) => m.line));
  const all = new Map(known.get(groupName(group)) || []);
  for (const member of group.members) all.set(member.line, member.number);
  return [...all]
    .map(([line, number]) => ({ line, number, loggedIn: inside.has(line) }))
    .sort((a, b) => a.number.localeCompare(b.number, undefined, { numeric: true }));
}

// Per line, the groups it is logged in to and those it left: line -> {in: [], out: []}.
export function agentsByLine(groups, known) {
  const byLine = new Map();
  for (const group of groups) {
    for (const agent of agentsOf(group, known)) {
      if (!byLine.has(agent.line)) byLine.set(agent.line, { in: [], out: [] });
      byLine.get(agent.line)[agent.loggedIn ? "in" : "out"].push(groupName(group));
    }
  }
  return byLine;
}
