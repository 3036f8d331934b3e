// One call-accounting record in the forms people and programs read: the JSON object that
// `qrvn accounting --json` prints and the service's readAccountingRecord answers, and the table
// row of `qrvn accounting`. Both the queue file reader and the service use these, so a record
// reads the same whichever way it was fetched.
#pragma once

#include <optional>
#include <string>

#include "host/service/json_rpc.h"
#include "host/service/recent_connections.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::service {

// A decoded record as its JSON object, every field by what it is: sequence, start (ISO 8601 by
// the PBX clock, null when the word names no real moment), the packed word and year, the PBX's
// call number, kind and type, both parties and the trunk, talk and ring seconds, the number
// dialled, the description and the texts the PBX gives no meaning (by tag).
Json AccountingRecordJson(const tapi::DecodedSlot& slot);
// What a record's JSON object says of its call for tying it to a connection: its parties (which
// of them is the trunk, by the call type) and its ring and talk seconds together; nullopt when a
// party is missing, or an outside call has no type that tells which party is the trunk.
std::optional<AccountedCall> AccountedCallOf(const Json& record);
// The heading line of the records table (with its line end).
std::string AccountingTableHeading();
// One record's JSON object as a row of the records table (with its line end).
std::string AccountingTableRow(const Json& record);

}  // namespace qrvn::service
