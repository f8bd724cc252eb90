/*
 * Keeps two process-wide atomic counters, added to from any thread and read as a pair; relaxed
 * order suffices because no other data depends on them.
 */
#include "telemetry/record_counts.h"

#include <atomic>

namespace quorvel::telemetry {

namespace {
std::atomic<uint64_t> exported_records{0};
std::atomic<uint64_t> dropped_records{0};
}  // namespace

RecordCounts ProcessRecordCounts() {
  // The two loads are separate, so an update may fall between them; each count is exact, the pair
  // is not a snapshot.
  return {exported_records.load(std::memory_order_relaxed), dropped_records.load(std::memory_order_relaxed)};
}

void CountExportedRecords(uint64_t n) { exported_records.fetch_add(n, std::memory_order_relaxed); }
void CountDroppedRecords(uint64_t n) { dropped_records.fetch_add(n, std::memory_order_relaxed); }

}  // namespace quorvel::telemetry
