// The reconstruction model's records: node identifiers and attributes, commit headers, the
// eight delta payloads, commit histories and model-state snapshots.
#pragma once

#include "vorn/commit-history.hh"
#include "vorn/commit-info.hh"
#include "vorn/delta.hh"
#include "vorn/model-state.hh"
#include "vorn/node-attr.hh"
#include "vorn/timestamp.hh"
