// The records of a control reply as the settings app hands them on to its pages.
//
// A nested record of a reply is checked and rewritten by its schema: the known keys in the record's own
// order, unknown keys dropped, a value of the wrong type refused, and the optional fields left out when
// empty (an absent optional record is left out; a required one is written with its zero values, its lists
// as []). Records stay JSON: the pages read the same keys the data service wrote.
#pragma once

#include <string_view>

#include "shared/base/error.h"
#include "shared/base/json.h"

namespace quornell::mgmt {

struct ViewSchema;

// The record schemas the control reply uses.
extern const ViewSchema kSyncStatusView;
extern const ViewSchema kSourceStatus;
extern const ViewSchema kReadinessView;
extern const ViewSchema kAttachmentListView;
extern const ViewSchema kBuildInfo;
extern const ViewSchema kConversationMatchesView;
extern const ViewSchema kGroupSendersView;

// `value` (an object, or null for the zero record) rewritten by `schema`.
base::Result<base::Json> NormalizeView(const base::Json& value, const ViewSchema& schema);

// `schema` as data, for tests that hold the pages to the keys written here: {"kind": "record", "name",
// "fields": {key: shape}}, a list {"kind": "list", "item": shape}, or a value {"kind": "text", "int",
// "bool", "float", "intmap" or "any"}; a field's shape carries "optional": true when it is left out empty.
base::Json DescribeView(const ViewSchema& schema);

}  // namespace quornell::mgmt
