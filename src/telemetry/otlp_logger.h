// The OTLP logger: the second destination of the multi logger
// (log::SetupMultiLogger). A logfmt handler renders each record without
// time and level into its buffer, makes that text the record's message and
// passes the record to the log bridge, which hands it to the process-wide
// LogProvider under the instrumentation scope "common" with the trace and
// span ID of the context's span. "msg=hello a=1" is the body of a record
// with message "hello" and attribute a=1.
//
// The handler is built once; it and its derived handlers are safe for
// concurrent use (each holds its own lock around its buffer).
#pragma once

#include <memory>

#include "common/logger.h"

namespace quorvel::telemetry {

// The OTLP logger's handler (built on first use).
std::shared_ptr<log::Handler> OtlpLogHandler();

}  // namespace quorvel::telemetry
