// The telemetry records (spans and log records) of the whole process: how
// many its batch processors exported, and how many they dropped (a full
// queue, a stop, or an export that failed and lost its batch). The monitor
// reports these among its own metrics.
//
// Counts only grow; safe for concurrent use.
#pragma once

#include <cstdint>

namespace quorvel::telemetry {

struct RecordCounts {
  uint64_t exported = 0;
  uint64_t dropped = 0;
};

RecordCounts ProcessRecordCounts();

// Called by the batch processors.
void CountExportedRecords(uint64_t n);
void CountDroppedRecords(uint64_t n);

}  // namespace quorvel::telemetry
