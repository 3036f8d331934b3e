// The group methods of the telephony service, each one device-specific request of the
// provider: an extension logged into or out of an incoming-call group (groupLogIn,
// groupLogOut), a queue's groups (queueGroups), the queue a group belongs to (findGroupQueue)
// and a group's members (countGroupMembers, groupMembers). A group is named by its queue
// ("QO", "QH", "QIO", "QIH") and its number within that queue.
#pragma once

namespace qrvn::service {

class TelephonyService;

// Adds the group methods to the service's API.
void AddGroupMethods(TelephonyService& service);

}  // namespace qrvn::service
