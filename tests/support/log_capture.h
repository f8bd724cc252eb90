// LogCapture sends the process logger's lines into a string for the life of
// the object, so a test can assert on what an operator would read. Only one
// may exist at a time; read text() only once the code under test has stopped
// logging (its threads joined).
#pragma once

#include <string>

#include "common/logger.h"

namespace quorvel::testing {

class LogCapture {
 public:
  LogCapture() { log::SetOutputForTesting(&sink_); }
  ~LogCapture() { log::SetOutputForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::string& text() const { return sink_; }

 private:
  std::string sink_;
};

}  // namespace quorvel::testing
