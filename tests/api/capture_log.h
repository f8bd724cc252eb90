// A log handler that keeps every record (with the group path it was logged
// under) for assertions. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logger.h"

namespace quorvel::testing {

struct CapturedRecord {
  std::string group;  // "a.b" for nested groups
  log::Level level;
  std::string message;
  std::vector<log::Attr> attrs;

  // Returns the first match, or null. The pointer refers into this record, so keep the record
  // alive: calling Find on a temporary from Records() leaves it dangling.
  const log::Value* Find(const std::string& key) const {
    for (const auto& a : attrs)
      if (a.key == key) return &a.value;
    return nullptr;
  }
};

// Handlers derived through WithAttrs and WithGroup share the sink of the one they came from, so a
// test can keep the first handler and read everything from it.
class CaptureHandler : public log::Handler {
 public:
  struct Sink {
    std::mutex mu;
    std::vector<CapturedRecord> records;
  };
  CaptureHandler() : sink_(std::make_shared<Sink>()) {}

  bool Enabled(const Context&, log::Level) const override { return true; }
  Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard<std::mutex> l(sink_->mu);
    // The handler's own attributes go first, so Find prefers them to a record attribute with the
    // same key.
    std::vector<log::Attr> attrs = attrs_;
    attrs.insert(attrs.end(), r.attrs.begin(), r.attrs.end());
    sink_->records.push_back({group_, r.level, r.message, attrs});
    return Error();
  }
  std::shared_ptr<log::Handler> WithAttrs(const std::vector<log::Attr>& attrs) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    return h;
  }
  std::shared_ptr<log::Handler> WithGroup(const std::string& name) const override {
    auto h = std::make_shared<CaptureHandler>(*this);
    // An empty name leaves the path as it is. "a" followed by "b" gives "a.b".
    if (!name.empty()) h->group_ = group_.empty() ? name : group_ + "." + name;
    return h;
  }

  // Copies the matching records under the lock, so the result doesn't change while logging goes
  // on. An empty message selects them all.
  std::vector<CapturedRecord> Records(const std::string& message = "") const {
    std::lock_guard<std::mutex> l(sink_->mu);
    std::vector<CapturedRecord> out;
    for (const auto& r : sink_->records)
      if (message.empty() || r.message == message) out.push_back(r);
    return out;
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::string group_;
  std::vector<log::Attr> attrs_;
};

}  // namespace quorvel::testing
