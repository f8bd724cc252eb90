#include "ntp/check_host.h"

#include <algorithm>

#include <array>
#include <cstdio>

#include "common/logger.h"
#include "messages/ip.h"
#include "ntp/capture_buffer.h"

namespace quorvel::ntp {
namespace {

constexpr auto kQueryTimeout = std::chrono::seconds(3);
constexpr auto kSampleSpacing = std::chrono::seconds(2);
constexpr int32_t kDefaultSamples = 3;

// One query's outcome, kept until the best sample is chosen.
struct Sample {
  std::optional<Response> response;
  std::unique_ptr<monitor::v2::ServerStatus> status;
  std::optional<monitor::v2::NTPPacket> packet;
  Error error;
};

Error RefuseAddress(const IPAddress& ip) {
  const IPAddress tested = ip.Unmap();
  if (!tested.IsValid()) return Error::New("invalid IP");
  if (tested.IsLoopback()) return Error::New("loopback address");
  if (tested.IsPrivate()) return Error::New("private address");
  if (tested.IsMulticast()) return Error::New("multicast address");
  return Error();
}

// True when the four bytes form valid UTF-8 on their own (NUL included).
bool ValidUtf8(const std::array<unsigned char, 4>& b) {
  size_t i = 0;
  while (i < b.size()) {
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
  const std::array<unsigned char, 4> bytes{static_cast<unsigned char>(id >> 24), static_cast<unsigned char>(id >> 16),
                                           static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
  if (ValidUtf8(bytes)) {
    text += ", ";
    text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return text;
}

// Whether `candidate` is a better sample than `best` (see CheckHost).
bool Better(const Sample& candidate, const Sample& best) {
  const bool candidate_failed = static_cast<bool>(candidate.error);
  const bool best_failed = static_cast<bool>(best.error);
  if (!candidate_failed && best_failed) return true;
  if (candidate_failed && best_failed && best.status->no_response() && !candidate.status->no_response()) return true;
  const bool same_class =
      candidate_failed == best_failed && (!candidate_failed || candidate.status->no_response() == best.status->no_response());
  if (same_class && candidate.status->has_rtt() && best.status->has_rtt()) {
    return messages::FromProtoDuration(candidate.status->rtt()) < messages::FromProtoDuration(best.status->rtt());
  }
  return false;
}

CheckResult Finish(std::unique_ptr<monitor::v2::ServerStatus> status, std::optional<Response> response, Error error) {
  CheckResult result;
  result.status = std::move(status);
  result.response = std::move(response);
  result.error = std::move(error);
  return result;
}

}  // namespace

std::unique_ptr<monitor::v2::ServerStatus> ntpResponseToApiStatus(const IPAddress& ip, const Response& response,
                                                                   Clock::WallTime now) {
  auto status = std::make_unique<monitor::v2::ServerStatus>();
  messages::SetIP(status.get(), ip);
  messages::ToProtoTimestamp(now, status->mutable_ts());
  messages::ToProtoDuration(response.ClockOffset, status->mutable_offset());
  messages::ToProtoDuration(response.RTT, status->mutable_rtt());
  status->set_stratum(response.Stratum);
  status->set_leap(response.Leap);
  status->set_no_response(false);
  return status;
}

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes) {
  return CheckHost(ctx, ip, cfg, std::move(extra_span_attributes), CheckHostDeps{});
}

CheckResult CheckHost(const Context& ctx, const IPAddress& ip, const checkconfig::Config& cfg,
                      std::vector<trace::Attribute> extra_span_attributes, const CheckHostDeps& deps) {
  const log::Logger logger = log::FromContext(ctx);
  Clock& clock = deps.clock != nullptr ? *deps.clock : RealClock();
  const QueryFunc& query = deps.query ? deps.query : QueryFunc(Query);

  trace::StartOptions span_options;
  span_options.attributes = std::move(extra_span_attributes);
  span_options.attributes.emplace_back("ip", ip.String());
  span_options.attributes.emplace_back("ip_version", ip.Is6() ? "ipv6" : "ipv4");
  auto [span_ctx, span] = trace::Start(ctx, "monitor.CheckHost", span_options);
  trace::SpanEnder end_span(span);

  const int32_t samples = cfg.Samples == 0 ? kDefaultSamples : cfg.Samples;
  span->SetAttributes({{"samples", samples}});

  QueryOptions options;
  options.timeout = kQueryTimeout;
  if (cfg.IPNat.IsValid()) {
    options.local_address = cfg.IPNat.String();
  } else if (cfg.IP.IsValid()) {
    options.local_address = cfg.IP.String();
  }
  if (!cfg.IP.IsValid()) {
    logger.ErrorContext(span_ctx, "Did not get valid local configuration IP", {{"configIP", cfg.IP}});
  }

  if (Error refused = RefuseAddress(ip)) {
    span->RecordError(refused);
    return Finish(nullptr, std::nullopt, refused);
  }
  // A negative count would leave no sample to return; it is a broken
  // configuration, refused like a bad address before any packet.
  if (samples < 0) {
    Error err = Error::New("invalid sample count " + std::to_string(samples));
    span->RecordError(err);
    return Finish(nullptr, std::nullopt, err);
  }

  CaptureBuffer capture;
  options.hooks = &capture;
  const std::string address = ip.Is6() ? "[" + ip.String() + "]:123" : ip.String();

  std::vector<Sample> taken;
  // The count comes from the service: never let it size an allocation.
  taken.reserve(std::min<size_t>(static_cast<size_t>(samples), 16));
  for (int32_t i = 0; i < samples; ++i) {
    if (i > 0) clock.Sleep(Context::Background(), kSampleSpacing);

    Result<Response> answer = query(address, options);
    if (!answer.ok()) {
      Sample sample;
      sample.status = std::make_unique<monitor::v2::ServerStatus>();
      messages::SetIP(sample.status.get(), ip);
      sample.status->set_no_response(true);
      sample.error = answer.error();
      if (Error network = answer.error().Find(ErrorKind::kNetwork)) {
        sample.error = Error::Wrap("network", network.cause());
      }
      sample.status->set_error(sample.error.message());
      logger.DebugContext(span_ctx, "ntp query error",
                          {{"host", ip}, {"iteration", i}, {"error", answer.error()}});
      taken.push_back(std::move(sample));
      continue;
    }

    const Response& response = *answer;
    auto status = ntpResponseToApiStatus(ip, response, clock.WallNow());
    logger.DebugContext(span_ctx, "ntp query",
                        {{"host", ip},
                         {"iteration", i},
                         {"rtt", response.RTT},
                         {"offset", response.ClockOffset},
                         {"error", nullptr}});

    if (response.Stratum == 0 || response.Stratum == 16) {
      if (!response.KissCode.empty()) {
        if (response.KissCode == "RATE") status->clear_offset();
        return Finish(std::move(status), response, Error::New(response.KissCode));
      }
      return Finish(std::move(status), response,
                    Error::New("bad stratum " + std::to_string(response.Stratum) +
                               " (referenceID: " + ReferenceText(response.ReferenceID) + ")"));
    }
    if (response.Stratum > 6) {
      return Finish(std::move(status), response, Error::New("bad stratum " + std::to_string(response.Stratum)));
    }

    if (capture.ResponsePackets().size() > 1) {
      logger.WarnContext(span_ctx, "got more than one packet for a response");
    }
    Sample sample;
    if (!capture.ResponsePackets().empty()) sample.packet = capture.ResponsePackets().front();
    capture.Clear();
    sample.response = response;
    sample.status = std::move(status);
    taken.push_back(std::move(sample));
  }

  if (taken.empty()) {
    // Samples == 0 cannot reach here (it means 3); kept so that the index
    // below can never be out of range.
    return Finish(nullptr, std::nullopt, Error::New("no samples taken"));
  }
  size_t best = 0;
  for (size_t i = 1; i < taken.size(); ++i) {
    if (Better(taken[i], taken[best])) best = i;
  }
  return Finish(std::move(taken[best].status), std::move(taken[best].response), taken[best].error);
}

}  // namespace quorvel::ntp
