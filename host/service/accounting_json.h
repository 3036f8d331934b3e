// One call-accounting record in the forms people and programs read: the JSON object that
// `qrvn accounting --json` prints and the service's readAccountingRecord answers, and the table
// row of `qrvn accounting`. Both the queue file reader and the service use these, so a record
// reads the same whichever way it was fetched.
#pragma once

#include <string>

#include "host/service/json_rpc.h"
#include "tapi/qrvn_accounting.h"

namespace qrvn::service {

// A decoded record as its JSON object: sequence, its start as an ISO 8601 timestamp by the
// PBX's clock (null when the word names no real moment), the date-and-time word and its fields,
// kind, type and value (null when absent), the durations, both parties and the further texts by
// tag.
Json AccountingRecordJson(const tapi::DecodedSlot& slot);
// The heading line of the records table (with its line end).
std::string AccountingTableHeading();
// One record's JSON object as a row of the records table (with its line end).
std::string AccountingTableRow(const Json& record);

}  // namespace qrvn::service
