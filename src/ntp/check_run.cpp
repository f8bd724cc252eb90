#include "ntp/check_run.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "messages/ip.h"
#include "ntp/query_socket.h"

namespace quorvel::ntp {
namespace {

constexpr int32_t kDefaultSamples = 3;

// Only servers on the public internet are measured: any other address would
// have the agent probe its own host or the networks around it for whoever
// hands it the address (a batch, an on-demand request, the command line).
Error RefuseAddress(const IPAddress& ip) {
  // A mapped or NAT64 address is refused for the IPv4 address it reaches.
  const IPAddress tested = ip.EmbeddedIPv4();
  // The unspecified address (an empty address field reads as "::") names
  // no server; a packet sent to it would reach this very machine.
  if (!tested.IsValid() || tested.IsUnspecified()) return Error::New("invalid IP");
  if (tested.IsLoopback()) return Error::New("loopback address");
  if (tested.IsPrivate()) return Error::New("private address");
  if (tested.IsMulticast()) return Error::New("multicast address");
  if (tested.IsLinkLocalUnicast()) return Error::New("link-local address");
  if (tested.IsThisNetwork()) return Error::New("this-network address");
  if (tested.IsSharedAddress()) return Error::New("shared address");
  if (tested.IsLimitedBroadcast()) return Error::New("broadcast address");
  // A zone picks one of this host's interfaces: the requester's choice of
  // link, not a server on the internet.
  if (!ip.zone().empty()) return Error::New("zoned address");
  return Error();
}

// True when the four bytes form valid UTF-8 on their own (NUL included).
bool ValidUtf8(const std::array<unsigned char, 4>& b) {
  size_t i = 0;
  while (i < b.size()) {
    // The lead byte gives the number of continuation bytes and the top bits of the code point, and
    // each continuation byte adds six bits. For c3 a9 that is 0x03, then (0x03 << 6) | 0x29 =
    // 0xe9.
    const unsigned char c = b[i];
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence must end inside the array: at i = 2 with extra = 2 the last byte would be index
    // 4, so it is rejected before being read.
    if (i + extra >= b.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((b[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3f);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// "0x494e4954, INIT": the ID in hex, and its bytes when they read as text.
std::string ReferenceText(uint32_t id) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%x", id);
  std::string text = hex;
  // Most significant byte first, whatever the host's byte order: 0x494e4954 gives 49 4e 49 54,
  // which reads INIT.
  const std::array<unsigned char, 4> bytes{static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                           static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  if (ValidUtf8(bytes)) {
    text += ", ";
    // The explicit length keeps NUL bytes: 0x47505300 appends "GPS" and a NUL.
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return text;
}

}  // namespace

const Error& ErrHostClockStepped() {
  static const Error err = Error::WithCause("host clock stepped", ErrLocalResource());
  return err;
}

// How much a failed sample says against the server, for Better: an answer
// dropped because our clock stepped under it proves the server answers, so
// no time-out may then stand for the check; a failure seen from the
// server's side (a time-out, a refused answer) comes next; any other failure
// of this machine (ErrLocalResource) says nothing about the server.
int CheckRun::FailureRank(const Sample& failed) {
  if (!failed.local) return 1;
  return failed.answered ? 2 : 0;
}

// Whether `candidate` is a better sample than `best` (see CheckHost): an
// answer beats a failure, and of two answers the shorter round trip wins.
// Of two failures the higher FailureRank wins; failures of the same rank
// never displace each other: the first stays.
bool CheckRun::Better(const Sample& candidate, const Sample& best) {
  const bool candidate_failed = static_cast<bool>(candidate.error);
  const bool best_failed = static_cast<bool>(best.error);
  if (!candidate_failed && best_failed) return true;
  if (candidate_failed && best_failed) return FailureRank(candidate) > FailureRank(best);
  if (!candidate_failed && !best_failed) return candidate.response->RTT < best.response->RTT;
  return false;
}

void CheckRun::Finish(StatusPtr status, std::optional<Response> response, Error error) {
  result_.status = std::move(status);
  result_.response = std::move(response);
  result_.error = std::move(error);
  finished_ = true;
}

CheckRun::CheckRun(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                   std::vector<trace::Attribute> extra_span_attributes, Clock& clock, ClockStepReports& step_reports,
                   google::protobuf::Arena* arena)
    : logger_(log::FromContext(ctx)), clock_(clock), step_reports_(step_reports), arena_(arena), ip_(ip) {
  samples_ = cfg.Samples == 0 ? kDefaultSamples : cfg.Samples;
  trace::StartOptions span_options;
  span_options.attributes = std::move(extra_span_attributes);
  span_options.attributes.reserve(span_options.attributes.size() + 3);
  span_options.attributes.emplace_back("ip", ip.String());
  span_options.attributes.emplace_back("ip_version", ip.Is6() ? "ipv6" : "ipv4");
  // The sample count goes in with the rest, as setting it on the started
  // span would: replacing an attribute of the same key, else last.
  auto same_key = std::find_if(span_options.attributes.begin(), span_options.attributes.end(),
                               [](const trace::Attribute& a) { return a.key == "samples"; });
  if (same_key != span_options.attributes.end()) {
    same_key->value = static_cast<int64_t>(samples_);
  } else {
    span_options.attributes.emplace_back("samples", samples_);
  }
  std::tie(span_ctx_, span_) = trace::Start(ctx, "monitor.CheckHost", span_options);

  options_.timeout = kQueryTimeout;
  if (cfg.IPNat.IsValid()) {
    options_.local_address = cfg.IPNat.String();
  } else if (cfg.IP.IsValid()) {
    options_.local_address = cfg.IP.String();
  }
  if (!cfg.IP.IsValid()) {
    logger_.ErrorContext(span_ctx_, "Did not get valid local configuration IP", {{"configIP", cfg.IP}});
  }

  if (Error refused = RefuseAddress(ip)) {
    span_->RecordError(refused);
    Finish(nullptr, std::nullopt, refused);
    return;
  }
  // A negative count would leave no sample to return; it is a broken
  // configuration, refused like a bad address before any packet.
  if (samples_ < 0) {
    Error err = Error::New("invalid sample count " + std::to_string(samples_));
    span_->RecordError(err);
    Finish(nullptr, std::nullopt, err);
    return;
  }

  options_.hooks = &capture_;
  address_ = ip.Is6() ? "[" + ip.String() + "]:123" : ip.String();
}

void CheckRun::BeforeQuery() { sent_reading_ = ReadClocks(clock_); }

void CheckRun::OnAnswer(Result<Response> answer) {
  if (finished_) return;
  const int32_t i = next_++;
  // The answer's times are the wall clock's; had it been set while the
  // query was out, the offset would be off by the step. Our own clock
  // failed that sample, not the server.
  if (answer.ok() && sent_reading_) {
    const ClockReading now = ReadClocks(clock_);
    if (std::optional<Clock::Duration> step = StepBetween(*sent_reading_, now)) {
      if (step_reports_.First(now)) {
        logger_.WarnContext(span_ctx_, "host clock stepped during an NTP query; samples spanning it are dropped",
                            {{"step", *step}, {"host", ip_}});
      }
      answer = Error::WithCause("local: host clock stepped by " + log::FormatDuration(*step) + " during the query",
                                ErrHostClockStepped());
    }
  }
  sent_reading_.reset();
  if (!answer.ok()) {
    Keep(FailedSample(i, answer.error()));
  } else if (!TakeResponse(i, *answer)) {
    return;  // a classified answer ended the run
  }
  if (next_ < samples_) return;
  FinishWithBest();
}

// The failed samples would all be equal, and of equal failures only the
// first can be kept (see Better), so one stands for all of them: a count
// from the service as large as it may be costs nothing here.
void CheckRun::FailRest(const Error& err) {
  if (finished_) return;
  Keep(FailedSample(next_, err));
  next_ = samples_;
  FinishWithBest();
}

// A failed query as a sample. A failure of the network (no answer in time,
// refused, unreachable) is "network: <reason>" and keeps the network kind,
// so that whoever submits the result can tell it from the server's answers.
CheckRun::Sample CheckRun::FailedSample(int32_t i, const Error& error) {
  Sample sample;
  sample.error = error;
  if (error.Is(ErrLocalResource())) {
    // Our own machine failed the query: nothing is known about whether
    // the server answers.
    sample.no_response = false;
    sample.local = true;
    sample.answered = error.Is(ErrHostClockStepped());
  } else {
    sample.no_response = true;
    if (Error network = error.Find(ErrorKind::kNetwork)) sample.error = Error::Network("network", network.cause());
  }
  if (logger_.Enabled(span_ctx_, log::Level::kDebug)) {
    logger_.DebugContext(span_ctx_, "ntp query error", {{"host", ip_}, {"iteration", i}, {"error", error}});
  }
  return sample;
}

// The status of a failed sample: the address, NoResponse and the error.
StatusPtr CheckRun::FailedStatus(const Sample& sample) const {
  StatusPtr status(google::protobuf::Arena::CreateMessage<monitor::v2::ServerStatus>(arena_));
  messages::SetIP(status.get(), ip_);
  status->set_no_response(sample.no_response);
  status->set_error(sample.error.message());
  return status;
}

// Classifies an answer: a kiss code or an unusable stratum finishes the run
// with it (returns false); any other answer becomes a sample.
bool CheckRun::TakeResponse(int32_t i, const Response& response) {
  const Clock::WallTime now = clock_.WallNow();
  if (logger_.Enabled(span_ctx_, log::Level::kDebug)) {
    logger_.DebugContext(span_ctx_, "ntp query",
                         {{"host", ip_},
                          {"iteration", i},
                          {"rtt", response.RTT},
                          {"offset", response.ClockOffset},
                          {"error", nullptr}});
  }
  if (response.Stratum == 0 || response.Stratum == 16) {
    auto status = ntpResponseToApiStatus(ip_, response, now, arena_);
    if (!response.KissCode.empty()) {
      if (response.KissCode == "RATE") status->clear_offset();
      Finish(std::move(status), response, Error::New(response.KissCode));
      return false;
    }
    Finish(std::move(status), response,
           Error::New("bad stratum " + std::to_string(response.Stratum) +
                      " (referenceID: " + ReferenceText(response.ReferenceID) + ")"));
    return false;
  }
  if (response.Stratum > 6) {
    Finish(ntpResponseToApiStatus(ip_, response, now, arena_), response,
           Error::New("bad stratum " + std::to_string(response.Stratum)));
    return false;
  }

  if (capture_.ResponsePackets().size() > 1) {
    logger_.WarnContext(span_ctx_, "got more than one packet for a response");
  }
  Sample sample;
  sample.packet = capture_.TakeFirst();
  capture_.Clear();
  sample.response = response;
  sample.answered_at = now;
  Keep(std::move(sample));
  return true;
}

// Keeps `sample` if it is better than the best so far (see Better): samples
// are compared in the order they were taken, so of equal ones the first
// stays.
void CheckRun::Keep(Sample sample) {
  if (!best_ || Better(sample, *best_)) best_ = std::move(sample);
}

// Ends the run with the best of its samples.
void CheckRun::FinishWithBest() {
  if (!best_) {
    // Samples == 0 cannot reach here (it means 3); kept so that a run
    // without samples still ends with an error.
    Finish(nullptr, std::nullopt, Error::New("no samples taken"));
    return;
  }
  Sample& chosen = *best_;
  StatusPtr status =
      chosen.error ? FailedStatus(chosen) : ntpResponseToApiStatus(ip_, *chosen.response, chosen.answered_at, arena_);
  Finish(std::move(status), std::move(chosen.response), chosen.error);
}

CheckResult CheckRun::TakeResult() {
  if (span_) {
    span_->End();
    span_.reset();
  }
  best_.reset();
  return std::move(result_);
}

}  // namespace quorvel::ntp
