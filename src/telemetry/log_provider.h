// LogProvider is the process-wide destination of the OTLP logger's records:
// a batching log processor in front of the log exporter. Until SetupSDK
// installs one (and after its shutdown) there is none, and records are
// dropped.
//
// Safe for concurrent use.
#pragma once

#include <memory>

#include "telemetry/batch_processor.h"

namespace quorvel::telemetry {

class LogProvider {
 public:
  explicit LogProvider(std::shared_ptr<BatchProcessor<LogData>> processor) : processor_(std::move(processor)) {}
  void Emit(LogData record) { processor_->Add(std::move(record)); }
  Error ForceFlush(const Context& ctx) { return processor_->ForceFlush(ctx); }
  Error Shutdown(const Context& ctx) { return processor_->Shutdown(ctx); }

 private:
  std::shared_ptr<BatchProcessor<LogData>> processor_;
};

void SetLogProvider(std::shared_ptr<LogProvider> provider);
std::shared_ptr<LogProvider> GetLogProvider();

}  // namespace quorvel::telemetry
