// CheckRun is one server check (CheckHost) as a state record: it holds the
// decisions of a check (refusals, the query options, how each answer is
// classified, which sample wins) while whoever drives it carries out the
// waits: the measurement engine drives thousands at once from one thread.
//
// Driving: while !finished(), wait the pause (kSampleSpacing) when
// next_sample() > 0, call BeforeQuery() right before sending one query to
// address() with options(), and hand its outcome to OnAnswer(). Then
// TakeResult() once.
//
// Owned by its driver; one thread at a time. options().hooks points into
// the run, so the run must not move while a query uses them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checkconfig/config.h"
#include "common/logger.h"
#include "common/tracing.h"
#include "core/clock.h"
#include "core/clock_step.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ip_address.h"
#include "ntp/capture_buffer.h"
#include "ntp/check_host.h"
#include "ntp/checker.h"
#include "ntp/query.h"

namespace quorvel::ntp {

inline constexpr auto kQueryTimeout = std::chrono::seconds(3);
inline constexpr auto kSampleSpacing = std::chrono::seconds(2);

// The failure of a sample whose exchange spans a step of the host's wall
// clock: its offset would be off by the step. A failure of this machine
// (it carries ErrLocalResource()), never the server's.
const Error& ErrHostClockStepped();

class CheckRun {
 public:
  // Starts the span and refuses unusable addresses (then finished() is
  // already true). `clock` stamps the statuses' Ts and tells steps of the
  // host's clock during an exchange, which are logged once for all the runs
  // sharing `step_reports`. The result's status is made on `arena` if given
  // (it must outlive the result), else on the heap.
  CheckRun(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
           std::vector<trace::Attribute> extra_span_attributes, Clock& clock, ClockStepReports& step_reports,
           google::protobuf::Arena* arena = nullptr);
  CheckRun(const CheckRun&) = delete;
  CheckRun& operator=(const CheckRun&) = delete;

  bool finished() const { return finished_; }
  // The index of the query to make next (0 for the first).
  int32_t next_sample() const { return next_; }
  const std::string& address() const { return address_; }
  const QueryOptions& options() const { return options_; }

  // Reads the clocks as query next_sample() leaves.
  void BeforeQuery();
  // The outcome of query next_sample(). An answer whose exchange spans a
  // step of the host's clock (since BeforeQuery) fails with
  // ErrHostClockStepped. A rejected stratum finishes the run at once; so
  // does the last sample.
  void OnAnswer(Result<Response> answer);
  // Every query not made yet fails with `err` (the check's context ended, or
  // the engine cannot go on with it), and the run finishes.
  void FailRest(const Error& err);

  // The check's result (the best sample unless the run ended early); ends
  // the span. Call once, when finished().
  CheckResult TakeResult();

 private:
  // An answered sample keeps its record and when it came, a failed one its
  // error and whether the server is known not to have answered; the status
  // is only built for the sample that wins.
  struct Sample {
    std::optional<Response> response;
    Clock::WallTime answered_at{};
    std::optional<monitor::v2::NTPPacket> packet;
    Error error;
    bool no_response = false;  // failed samples only
    bool local = false;        // failed on this machine (ErrLocalResource)
    bool answered = false;     // local, but the server answered (our clock stepped)
  };
  Sample FailedSample(int32_t i, const Error& error);
  StatusPtr FailedStatus(const Sample& sample) const;
  bool TakeResponse(int32_t i, const Response& response);
  void Keep(Sample sample);
  void FinishWithBest();
  void Finish(StatusPtr status, std::optional<Response> response, Error error);
  static int FailureRank(const Sample& failed);
  static bool Better(const Sample& candidate, const Sample& best);

  log::Logger logger_;
  Context span_ctx_;
  std::shared_ptr<trace::Span> span_;
  Clock& clock_;
  ClockStepReports& step_reports_;
  // The clocks as the query under way left; none between queries.
  std::optional<ClockReading> sent_reading_;
  google::protobuf::Arena* arena_ = nullptr;
  IPAddress ip_;
  int32_t samples_ = 0;
  int32_t next_ = 0;
  std::string address_;
  QueryOptions options_;
  CaptureBuffer capture_;
  // The best sample so far: only the winner is ever needed.
  std::optional<Sample> best_;
  bool finished_ = false;
  CheckResult result_;
};

}  // namespace quorvel::ntp
