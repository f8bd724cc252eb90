// MonitorServiceClient against the reference Connect implementation (the
// fake central service on Node), over mutual TLS with the test PKI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "api/client.h"
#include "api/interceptors.h"
#include "api/monitor_service.h"
#include "api_test_util.h"
#include "support/capture_handler.h"
#include "common/tracing.h"
#include "common/version.h"
#include "support/eventually.h"

namespace quorvel::api {
namespace {

using monitor::v2::GetConfigRequest;
using monitor::v2::GetServersRequest;
using monitor::v2::SubmitResultsRequest;
using nlohmann::json;
using testing::B64;

// The length is passed along with the bytes in these constants. kV6 and kBinary contain zero
// bytes, at which a plain C string would end: kV6 would shrink from 16 bytes to 4.
const std::string kV4("\xc6\x33\x64\x0b", 4);  // 198.51.100.11
const std::string kV6("\x20\x01\x0d\xb8\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x11", 16);
const std::string kBinary("\xff\x00\x80\xfe tick", 9);  // not UTF-8

// Each test scripts the service's answers, calls it through a real client, and then reads back
// what the service recorded. The service, the certificate provider and the request counter come
// from the base fixture.
class MonitorClientTest : public testing::FakeServiceTest {
 protected:
  // An empty base stands for the service's own URL. The interceptors add the trace headers and the
  // agent's own headers. Settings and interceptors take auth_ as it is at this moment, so a test
  // that replaces auth_ has to do so before it calls this.
  std::shared_ptr<MonitorServiceClient> NewClient(HttpClientSettings settings, std::string base = "") {
    http_ = FlushingClient(std::move(settings));
    ClientOptions options;
    options.interceptors.push_back(NewTracingInterceptor());
    options.interceptors.push_back(NewHeaderInterceptor(auth_));
    return NewMonitorServiceClient(http_, base.empty() ? service_->RpcURL() : base, options);
  }
  std::shared_ptr<MonitorServiceClient> NewClient() { return NewClient(Settings()); }
  // A failing ASSERT leaves this helper, not the test that called it; the test is marked as failed
  // and runs on.
  void Script(const json& script) { ASSERT_TRUE(service_->Script(script)) << service_->last_error(); }
  // Without a recorded call the result is an empty object, because back() on an empty array is
  // undefined. Indexing that object gives null, so the caller's comparisons fail normally.
  json LastCall(const std::string& method) {
    json calls = service_->Calls(method);
    EXPECT_FALSE(calls.empty()) << "no " << method << " call recorded";
    return calls.empty() ? json::object() : calls.back();
  }
  Request<GetConfigRequest> ConfigRequest(const std::string& mon_id = "198.51.100.1") {
    Request<GetConfigRequest> req;
    req.msg.set_mon_id(mon_id);
    return req;
  }

  // Kept beside the service client so that a test can close idle connections underneath it while
  // calls are running.
  HttpClient http_;
};

// The script lists a method's answers in the order of its calls. In this JSON form bytes fields
// are base64 text, hence B64 around them.
TEST_F(MonitorClientTest, GetConfigRoundTripsEveryField) {
  Script({{"GetConfig",
           {{{"response",
              {{"samples", 5},
               {"ipBytes", B64(kV4)},
               {"ipNatBytes", B64(kV6)},
               {"baseChecks", {B64("198.51.100.11"), B64(kBinary), B64("")}},
               {"mqttConfig",
                {{"host", B64("localhost")}, {"port", 8883}, {"jwt", B64(kBinary)}, {"prefix", B64("/devel")}}}}}}}}});
  auto client = NewClient();
  auto resp = client->GetConfig(Context::Background(), ConfigRequest("2001:db8:1::1"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  const auto& m = resp->msg;
  EXPECT_EQ(m.samples(), 5);
  EXPECT_EQ(m.ip_bytes(), kV4);
  EXPECT_EQ(m.ip_nat_bytes(), kV6);
  ASSERT_EQ(m.base_checks_size(), 3);
  EXPECT_EQ(m.base_checks(0), "198.51.100.11");
  // These entries are bytes, not text: invalid UTF-8 must arrive unchanged, and the empty entry
  // after it still counts as an element.
  EXPECT_EQ(m.base_checks(1), kBinary);
  EXPECT_EQ(m.base_checks(2), "");
  ASSERT_TRUE(m.has_mqtt_config());
  EXPECT_EQ(m.mqtt_config().host(), "localhost");
  EXPECT_EQ(m.mqtt_config().port(), 8883);
  EXPECT_EQ(m.mqtt_config().jwt(), kBinary);
  EXPECT_EQ(m.mqtt_config().prefix(), "/devel");
  EXPECT_EQ(resp->header.Get("Content-Type"), "application/proto");

  // The other direction: what the service decoded from the request, with field names in their JSON
  // spelling (mon_id is monId).
  json call = LastCall("GetConfig");
  EXPECT_EQ(call["request"]["monId"], "2001:db8:1::1");
  EXPECT_EQ(call["path"], "/monitor.v2.MonitorService/GetConfig");
  EXPECT_EQ(call["httpMethod"], "POST");
}

TEST_F(MonitorClientTest, GetServersRoundTripsEveryField) {
  const std::string batch = "01HZX8K3Q4V2N5M7P9R0S1T2U3";
  Script({{"GetServers",
           {{{"response",
              {{"batchId", B64(batch)},
               {"config", {{"samples", 2}, {"ipBytes", B64(kV6)}}},
               {"servers",
                {{{"testId", B64(std::string("\x00\x01\x02", 3))},
                  {"ticket", B64(kBinary)},
                  {"ipBytes", B64(kV4)},
                  {"trace", true}},
                 {{"ticket", B64("t2")}, {"ipBytes", B64(kV6)}}}}}}}}}});
  auto client = NewClient();
  Request<GetServersRequest> req;
  req.msg.set_mon_id("198.51.100.1");
  auto resp = client->GetServers(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  const auto& m = resp->msg;
  EXPECT_EQ(m.batch_id(), batch);
  ASSERT_TRUE(m.has_config());
  EXPECT_EQ(m.config().samples(), 2);
  EXPECT_EQ(m.config().ip_bytes(), kV6);
  ASSERT_EQ(m.servers_size(), 2);
  // The length is given because the id begins with a zero byte; as a C string it would be empty.
  EXPECT_EQ(m.servers(0).test_id(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m.servers(0).ticket(), kBinary);
  EXPECT_EQ(m.servers(0).ip_bytes(), kV4);
  EXPECT_TRUE(m.servers(0).trace());
  EXPECT_EQ(m.servers(1).ticket(), "t2");
  EXPECT_EQ(m.servers(1).ip_bytes(), kV6);
  // The second scripted server leaves out trace and testId; an absent field reads as its default.
  EXPECT_FALSE(m.servers(1).trace());
  EXPECT_EQ(LastCall("GetServers")["request"]["monId"], "198.51.100.1");
}

// Nothing is scripted, so the service makes up its own batch.
TEST_F(MonitorClientTest, BuiltInGetServersBatchIsAULIDText) {
  auto client = NewClient();
  Request<GetServersRequest> req;
  req.msg.set_mon_id("198.51.100.1");
  auto resp = client->GetServers(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  // The built-in answer may hold no servers, and then there is no batch to check.
  if (resp->msg.servers_size() > 0) {
    // A ULID is written as 26 characters, so the field holds the text form and not the 16 raw
    // bytes.
    EXPECT_EQ(resp->msg.batch_id().size(), 26u);
    EXPECT_EQ(LastCall("GetServers")["batchId"], resp->msg.batch_id());
    for (const auto& s : resp->msg.servers()) EXPECT_EQ(s.ip_bytes().size(), 4u);
  }
}

// The first entry is a complete measurement with awkward values, the second a failed one without
// times. Between them they show that set fields arrive and that unset ones stay absent.
TEST_F(MonitorClientTest, SubmitResultsRoundTripsEveryField) {
  Request<SubmitResultsRequest> req;
  req.msg.set_version(4);
  req.msg.set_mon_id("198.51.100.1");
  req.msg.set_batch_id("01HZX8K3Q4V2N5M7P9R0S1T2U3");
  auto* a = req.msg.add_list();
  a->set_test_id(std::string("\x00\x09", 2));
  a->set_ticket(kBinary);
  a->set_ip_bytes(kV4);
  a->mutable_ts()->set_seconds(1704164645);
  a->mutable_ts()->set_nanos(123456789);
  // A protobuf Duration needs the same sign in both parts: -1 s and -500000000 ns together are
  // -1.5 s.
  a->mutable_offset()->set_seconds(-1);
  a->mutable_offset()->set_nanos(-500000000);
  a->mutable_rtt()->set_seconds(0);
  a->mutable_rtt()->set_nanos(1234567);
  a->set_stratum(2);
  a->set_leap(1);
  auto* b = req.msg.add_list();
  b->set_ticket("t2");
  b->set_ip_bytes(kV6);
  b->set_error("i/o timeout");
  b->set_no_response(true);

  auto client = NewClient();
  auto resp = client->SubmitResults(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_TRUE(resp->msg.ok());

  json r = LastCall("SubmitResults")["request"];
  EXPECT_EQ(r["version"], 4);
  EXPECT_EQ(r["monId"], "198.51.100.1");
  EXPECT_EQ(r["batchId"], B64("01HZX8K3Q4V2N5M7P9R0S1T2U3"));
  ASSERT_EQ(r["list"].size(), 2u);
  json s0 = r["list"][0];
  EXPECT_EQ(s0["testId"], B64(std::string("\x00\x09", 2)));
  EXPECT_EQ(s0["ticket"], B64(kBinary));
  EXPECT_EQ(s0["ipBytes"], B64(kV4));
  // 1704164645 seconds is 03:04:05 UTC on that day; the nanoseconds follow as nine digits.
  EXPECT_EQ(s0["ts"], "2024-01-02T03:04:05.123456789Z");
  // The JSON form prints three, six or nine decimals as needed: -1.5 s gives "-1.500s", and
  // 1234567 ns gives "0.001234567s".
  EXPECT_EQ(s0["offset"], "-1.500s");
  EXPECT_EQ(s0["rtt"], "0.001234567s");
  EXPECT_EQ(s0["stratum"], 2);
  EXPECT_EQ(s0["leap"], 1);
  // The first entry never set no_response, and a false value is left out of the JSON.
  EXPECT_FALSE(s0.contains("noResponse"));
  json s1 = r["list"][1];
  EXPECT_EQ(s1["ipBytes"], B64(kV6));
  EXPECT_EQ(s1["error"], "i/o timeout");
  EXPECT_EQ(s1["noResponse"], true);
  // The service also notes each address field's length and its text form, which shows that the raw
  // 4 or 16 bytes arrived, not a printed address.
  json ip = LastCall("SubmitResults")["ipFields"];
  EXPECT_EQ(ip["list[0].ipBytes"]["len"], 4);
  EXPECT_EQ(ip["list[1].ipBytes"]["ip"], "2001:db8:1::11");
}

TEST_F(MonitorClientTest, SendsTheConnectAndAgentHeaders) {
  auto client = NewClient();
  trace::SpanContext sc;
  // Fixed, non-zero ids (01 02 03... and a0 a1 a2...) so that the header can be compared exactly;
  // an id of zeros is invalid in trace context.
  for (size_t i = 0; i < sc.trace_id.size(); i++) sc.trace_id[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < sc.span_id.size(); i++) sc.span_id[i] = static_cast<uint8_t>(0xa0 + i);
  // Bit 0 is the sampled flag and becomes the "-01" at the end of traceparent.
  sc.flags = 1;
  Context ctx = trace::ContextWithSpan(Context::Background(), trace::NonRecordingSpan(sc));
  ctx = trace::ContextWithBaggage(ctx, {{"monitor", "mon1"}});
  // The deadline travels as the milliseconds left when the call is sent. From 20 s it can be at
  // most 20000; the lower bound of 15000 leaves a slow machine 5 s to get there.
  auto [tctx, cancel] = WithTimeout(ctx, std::chrono::seconds(20));
  auto resp = client->GetConfig(tctx, ConfigRequest());
  cancel();
  ASSERT_TRUE(resp.ok()) << resp.error().message();

  json h = LastCall("GetConfig")["headers"];
  EXPECT_EQ(h["user-agent"], "quorvel-agent/" + version::Version());
  EXPECT_EQ(h["authorization"], "Bearer " + auth_->GetAPIKey());
  EXPECT_EQ(h["content-type"], "application/proto");
  EXPECT_EQ(h["connect-protocol-version"], "1");
  ASSERT_TRUE(h.contains("connect-timeout-ms"));
  long ms = std::stol(h["connect-timeout-ms"].get<std::string>());
  EXPECT_GT(ms, 15000);
  EXPECT_LE(ms, 20000);
  // The layout is version, trace id, span id, flags. The caller's span id itself is expected, so
  // no child span with an id of its own comes in between.
  EXPECT_EQ(h["traceparent"], "00-" + sc.TraceIdHex() + "-" + sc.SpanIdHex() + "-01");
  EXPECT_EQ(h["baggage"], "monitor=mon1");
  // HTTP libraries may add this header unasked; none must leave here.
  EXPECT_FALSE(h.contains("accept"));

  // Without a deadline there is no time-out header.
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  EXPECT_FALSE(LastCall("GetConfig")["headers"].contains("connect-timeout-ms"));
}

TEST_F(MonitorClientTest, EmptyKeySendsNoAuthorization) {
  // The header must be missing altogether, not sent as "Bearer" with nothing after it. The user
  // agent is sent regardless.
  auth_->SetKey("");
  auto client = NewClient();
  auto resp = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeUnauthenticated);
  json h = LastCall("GetConfig")["headers"];
  EXPECT_FALSE(h.contains("authorization"));
  EXPECT_EQ(h["user-agent"], UserAgent());

  // A key stored later is used by the next call of the same client.
  auth_->SetKey(service_->Control("GET", "/control/monitor").value_or(json())["apiKey"].get<std::string>());
  // The same client object succeeds now, so the key is read for each call and not copied when the
  // client is built.
  EXPECT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
}

TEST_F(MonitorClientTest, PermissionDeniedAndUnauthenticatedAreToldApart) {
  Script({{"GetConfig", {{{"connectError", "permission_denied"}, {"message", "monitor not active"}}}}});
  auto client = NewClient();
  auto denied = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(denied.ok());
  // Callers wrap errors with context of their own, and the code must still be found underneath.
  Error wrapped = Error::Wrap("getting config", denied.error());
  EXPECT_EQ(ConnectErrorCode(wrapped), kCodePermissionDenied);
  EXPECT_EQ(denied.error().message(), "permission_denied: monitor not active");
  EXPECT_EQ(LastCall("GetConfig")["status"], 403);

  // The one scripted answer is used up, so this refusal is the service's real check of the key.
  auth_->SetKey("wrong-key");
  auto unauth = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(unauth.ok());
  EXPECT_EQ(ConnectErrorCode(Error::Wrap("x", unauth.error())), kCodeUnauthenticated);
  EXPECT_EQ(unauth.error().message(), "unauthenticated: invalid api key");
  EXPECT_EQ(LastCall("GetConfig")["status"], 401);
}

TEST_F(MonitorClientTest, ForbiddenFlushesWithoutRetryAndPicksUpARenewedCertificate) {
  auto client = NewClient();
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  std::string old_serial = testing::SerialHex(Cert("client"));
  std::string new_serial = testing::SerialHex(Cert("client-renewed"));
  // With equal serials the rest of the test could not tell the two certificates apart.
  ASSERT_NE(old_serial, new_serial);
  // Brings the service's serial into the form of SerialHex: upper case, no leading zeros, at least
  // one digit. For example "0a1f" becomes "A1F" and "00" becomes "0".
  auto serial_of_last = [&] {
    std::string s = LastCall("GetConfig")["clientCert"]["serial"].get<std::string>();
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
    return s;
  };
  EXPECT_EQ(serial_of_last(), old_serial);

  // Renewed on disk: the pooled connection still carries the old one...
  auth_->SetCertificate(Cert("client-renewed"));
  // A certificate is presented during the handshake, and this call makes none.
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  EXPECT_EQ(serial_of_last(), old_serial);

  // ...until a 403 flushes the pool (the 403 itself is not retried).
  Script({{"GetConfig", {{{"connectError", "permission_denied"}, {"message", "renew"}}}}});
  // Taken just before the call, so the difference counts its requests alone: 1 means no retry.
  size_t calls_before = counting_->RequestCount();
  auto denied = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(ConnectErrorCode(denied.error()), kCodePermissionDenied);
  EXPECT_EQ(counting_->RequestCount() - calls_before, 1u);
  EXPECT_EQ(counting_->Flushes(), 1);
  // Two successful calls and the refused one; a retry would make it four.
  EXPECT_EQ(service_->Calls("GetConfig").size(), 3u);

  // The pool is empty now, so this call makes a handshake, and the provider is asked for its
  // current certificate.
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  EXPECT_EQ(serial_of_last(), new_serial);
}

// Successive calls of a monitor (a batch's fetch, submission and the polls
// between batches) travel on one kept connection: one TCP connection, one
// full TLS handshake, seen from the service's side.
TEST_F(MonitorClientTest, SuccessiveCallsShareOneConnection) {
  auto client = NewClient();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  json calls = service_->Calls("GetConfig");
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) {
    // This is the client's port as the service sees it; a new TCP connection would normally come
    // from another one.
    EXPECT_EQ(c["remotePort"], calls[0]["remotePort"]) << calls.dump();
    // Four calls on one connection share its first, full handshake. A resumed session would mean
    // that a reconnect had taken place.
    EXPECT_EQ(c["tlsResumed"], false);
  }
  EXPECT_EQ(counting_->Flushes(), 0);
}

// A new connection opened without a flush (here after the server closed the
// pooled one) must not resume the old TLS session, which would present the
// old certificate again.
TEST_F(MonitorClientTest, ReconnectAfterTheServerClosedTheConnectionPresentsTheCurrentCertificate) {
  auto client = NewClient();
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  // Changed while the old connection is pooled. The next call still travels on that one, and its
  // answer closes it.
  auth_->SetCertificate(Cert("client-renewed"));
  // An (empty) answer after which the server closes the connection.
  Script({{"GetConfig", {{{"httpStatus", 200},
                          {"contentType", "application/proto"},
                          {"body", ""},
                          {"headers", {{"connection", "close"}}}}}}});
  // An empty body is a valid message with every field at its default, so this call succeeds.
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  EXPECT_EQ(service_->Calls("GetConfig").size(), 2u);
  EXPECT_EQ(counting_->Flushes(), 0);
  // The first call after the close, and so the one that dials. The flush count stays 0, which
  // shows that the new certificate did not depend on a flush.
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  EXPECT_EQ(counting_->Flushes(), 0);
  // A resumed session keeps the identity of its first handshake, so this has to be a full one.
  EXPECT_EQ(LastCall("GetConfig")["tlsResumed"], false);
  std::string s = LastCall("GetConfig")["clientCert"]["serial"].get<std::string>();
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
  EXPECT_EQ(s, testing::SerialHex(Cert("client-renewed")));
}

// With the certificate unchanged, the connection after one the server
// closed resumes the TLS session of the first handshake, and the session of
// that resumed connection serves the next one in turn.
TEST_F(MonitorClientTest, ReconnectWithTheSameCertificateResumesTheTlsSession) {
  auto client = NewClient();
  const json closing = {{"httpStatus", 200},
                        {"contentType", "application/proto"},
                        {"body", ""},
                        {"headers", {{"connection", "close"}}}};
  // Two closing answers for three calls: connections two and three are both forced, and the last
  // call gets the built-in answer.
  Script({{"GetConfig", {closing, closing}}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  json calls = service_->Calls("GetConfig");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["tlsResumed"], false);
  EXPECT_EQ(calls[1]["tlsResumed"], true) << calls.dump();
  EXPECT_EQ(calls[2]["tlsResumed"], true) << calls.dump();
  // Differing ports confirm that these are separate connections, so the resumption seen above is
  // not mere reuse.
  EXPECT_NE(calls[1]["remotePort"], calls[0]["remotePort"]);
  EXPECT_NE(calls[2]["remotePort"], calls[1]["remotePort"]);
  std::string s = calls[2]["clientCert"]["serial"].get<std::string>();
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (s.size() > 1 && s[0] == '0') s.erase(0, 1);
  // No certificate is sent in a resumed handshake, yet the service still knows the client by the
  // one from the first.
  EXPECT_EQ(s, testing::SerialHex(Cert("client")));
  EXPECT_EQ(counting_->Flushes(), 0);
}

// The service processes a submission and resets the connection before
// answering, every time: the submission leaves twice (the flusher's one
// retry) and the service holds it twice, never three times.
TEST_F(MonitorClientTest, AProcessedSubmissionWhoseConnectionIsResetLeavesTwice) {
  auto client = NewClient();
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());  // a pooled connection
  // One reset more than is expected to be used: a wrong second retry would be reset too and appear
  // as a third recorded call.
  Script({{"SubmitResults", {{{"reset", true}}, {{"reset", true}}, {{"reset", true}}}}});
  Request<SubmitResultsRequest> req;
  req.msg.set_version(4);
  req.msg.set_mon_id("198.51.100.1");
  req.msg.set_batch_id("01HZY3K9V7R4T2Q8M5N6P1W0XA");
  auto resp = client->SubmitResults(Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  // The caller gets an error although the service holds the results, so this code does not mean
  // that nothing was processed.
  EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeUnavailable) << resp.error().message();
  json calls = service_->Calls("SubmitResults");
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  for (const auto& c : calls) {
    EXPECT_EQ(c["status"], "reset");
    // Both records carry the same batch id, since the retry sends the same message again.
    EXPECT_EQ(c["batch"]["batchId"], "01HZY3K9V7R4T2Q8M5N6P1W0XA");  // processed
  }
  EXPECT_EQ(counting_->RequestCount(), 3u);  // GetConfig, then the submission twice
  EXPECT_EQ(counting_->Flushes(), 1);
}

// An answer from the server, even a 500, shows that the connection works. So there is no flush,
// unlike after a 403, and no second attempt, unlike after a broken connection.
TEST_F(MonitorClientTest, ServerErrorNeitherFlushesNorRetries) {
  Script({{"GetConfig", {{{"httpStatus", 500}, {"body", "oops"}}}}});
  auto client = NewClient();
  auto resp = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeUnknown);
  EXPECT_EQ(counting_->RequestCount(), 1u);
  EXPECT_EQ(counting_->Flushes(), 0);
  EXPECT_EQ(service_->Calls("GetConfig").size(), 1u);
}

TEST_F(MonitorClientTest, ExpiredServerCertificateIsATLSError) {
  // Swaps the certificate on the service's RPC port before the client first connects.
  ASSERT_TRUE(service_->Control("POST", "/control/tls", {{"rpc", "server-expired"}}));
  auto client = NewClient();
  auto resp = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(isTLSError(resp.error())) << resp.error().message();
  EXPECT_NE(resp.error().message().find("expired"), std::string::npos) << resp.error().message();
  // The TLS failure is still visible in the error chain, while the Connect code is the general one
  // for a service that cannot be reached.
  EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeUnavailable);
  EXPECT_EQ(counting_->RequestCount(), 2u);  // flushed and tried once more
  // The handshake failed on both attempts, so no request reached the service.
  EXPECT_TRUE(service_->Calls("GetConfig").empty());
}

// After each request that made its own handshake, the provider hears what
// became of the certificate it gave: answered, or the connection ended
// before any answer (this server, like many, refuses a certificate by
// closing the connection after a TLS 1.3 handshake). A failure of our own
// verification of the server, before any certificate was sent, says
// nothing about the certificate.
TEST_F(MonitorClientTest, WhatBecameOfThePresentedCertificateIsReportedToTheProvider) {
  using Outcome = ClientCertificateOutcome;
  // The reports are listed in order, one per handshake in which the certificate was presented; an
  // empty list means that nothing may be reported.
  struct Case {
    const char* name;
    const char* client;  // the certificate presented
    const char* server;  // the service's own certificate
    std::vector<Outcome> reports;
  };
  const Case cases[] = {
      // Twice: the pool flusher tries once more on a new connection.
      {"client certificate from another root", "other-client", "server",
       {Outcome::kEndedUnanswered, Outcome::kEndedUnanswered}},
      {"accepted client certificate", "client", "server", {Outcome::kAnswered}},
      {"our own verification of the server fails", "client", "server-expired", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider for each case, so reports from the case before do not count. It starts
    // without a key and a certificate, and NewClient must run after this to pick it up.
    auth_ = std::make_shared<testing::TestAuth>();
    auth_->SetKey((*service_->Control("GET", "/control/monitor"))["apiKey"].get<std::string>());
    auth_->SetCertificate(Cert(c.client));
    // Set in each case, because the service keeps the certificate chosen by the one before.
    ASSERT_TRUE(service_->Control("POST", "/control/tls", {{"rpc", c.server}}));
    auto resp = NewClient()->GetConfig(Context::Background(), ConfigRequest());
    // Of the three cases, the accepted certificate is the one that ends in a successful call.
    EXPECT_EQ(resp.ok(), c.reports == std::vector<Outcome>{Outcome::kAnswered});
    const auto reports = auth_->reports();
    // The retry's connection may be closed by the server while our side is
    // still in the handshake (a loaded machine): that attempt then presented
    // nothing and is not reported. The first attempt always is.
    if (c.reports.size() == 2) {
      ASSERT_GE(reports.size(), 1u);
      ASSERT_LE(reports.size(), 2u);
    } else {
      ASSERT_EQ(reports.size(), c.reports.size());
    }
    // Runs over the reports that came in, which may be one fewer than listed; both listed outcomes
    // are the same there, so the comparison still holds.
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].outcome, c.reports[i]) << i;
      // X509_cmp gives 0 for equal certificates: the report names the certificate that was
      // presented, so the provider can tell it from a newer one.
      EXPECT_EQ(X509_cmp(reports[i].presented.leaf.get(), Cert(c.client).leaf.get()), 0) << i;
      // A reason is present exactly when the connection ended unanswered.
      EXPECT_EQ(reports[i].reason.empty(), c.reports[i] == Outcome::kAnswered) << reports[i].reason;
    }
  }
}

// A second request on the kept connection made no handshake: nothing to
// report about the certificate.
TEST_F(MonitorClientTest, AReusedConnectionReportsNothingMoreAboutTheCertificate) {
  auto client = NewClient();
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  // Two calls, one handshake, one report.
  EXPECT_EQ(auth_->reports().size(), 1u);
}

// The provider fails in the middle of the handshake. Its own error must survive in the chain, so
// that a caller can tell "no certificate yet" from other TLS failures.
TEST_F(MonitorClientTest, MissingClientCertificateFailsTheHandshakeWithTheProvidersError) {
  auth_->ClearCertificate();
  auto client = NewClient();
  auto resp = client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(testing::TestAuth::NoCertificate())) << resp.error().message();
  EXPECT_TRUE(isTLSError(resp.error()));
}

TEST_F(MonitorClientTest, CancelledContextEndsTheCallAtOnce) {
  // Long enough that a call which ignored the cancellation would clearly miss the 5 s limit below.
  Script({{"GetConfig", {{{"delayMs", 15000}}}}});
  auto client = NewClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the service holds the call.
  std::thread canceller([this, cancel = cancel] {
    // An EXPECT and not an ASSERT: if the call never shows up, cancel still runs and the main
    // thread is not left waiting for the slow answer.
    EXPECT_TRUE(quorvel::testing::Eventually([&] { return service_->Calls("GetConfig").size() == 1; }));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = client->GetConfig(ctx, ConfigRequest());
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, since leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeCanceled);
  EXPECT_TRUE(resp.error().Is(ErrCanceled())) << resp.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));  // not the 15 s of the server
  // A cancelled call is not taken for a broken connection, so it is not sent again.
  EXPECT_EQ(counting_->RequestCount(), 1u);

  // Already cancelled: nothing is sent.
  auto again = client->GetConfig(ctx, ConfigRequest());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrCanceled()));
  // Still the one call from before.
  EXPECT_EQ(service_->Calls("GetConfig").size(), 1u);
}

TEST_F(MonitorClientTest, DeadlineEndsTheCall) {
  Script({{"GetConfig", {{{"delayMs", 15000}}}}});
  auto client = NewClient();
  // 400 ms against an answer held back for 15 s, so the deadline is what ends the call. Its code
  // differs from that of a cancellation.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(400));
  auto resp = client->GetConfig(ctx, ConfigRequest());
  cancel();
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeDeadlineExceeded) << resp.error().message();
}

TEST_F(MonitorClientTest, TrailingSlashesOfTheBaseURLAreRemoved) {
  // Left in place, the slashes would end up in front of the path, as in "////monitor.v2...".
  auto client = NewClient(Settings(), service_->RpcURL() + "///");
  ASSERT_TRUE(client->GetConfig(Context::Background(), ConfigRequest()).ok());
  EXPECT_EQ(LastCall("GetConfig")["path"], "/monitor.v2.MonitorService/GetConfig");
}

// One client serves both families. The pooled IPv6 connection must not be used for the call that
// asks for IPv4, and the service reports which family it saw.
TEST_F(MonitorClientTest, IPVersionOfTheContextChoosesTheFamily) {
  auto client = NewClient();
  ASSERT_TRUE(client->GetConfig(WithIPVersion(Context::Background(), IPVersion6), ConfigRequest()).ok());
  EXPECT_EQ(LastCall("GetConfig")["remoteFamily"], "v6");
  ASSERT_TRUE(client->GetConfig(WithIPVersion(Context::Background(), IPVersion4), ConfigRequest()).ok());
  EXPECT_EQ(LastCall("GetConfig")["remoteFamily"], "v4");
}

// One scripted answer with the Connect code and the part of the message that it must produce.
struct BadAnswer {
  const char* name;
  json action;
  int want_code;
  const char* want_text;
};

TEST_F(MonitorClientTest, BadAnswersAreClearErrors) {
  // The 200-byte string ends the encoding, so cutting 50 bytes leaves a length prefix that
  // promises 200 bytes with 150 behind it.
  monitor::v2::GetConfigResponse full;
  full.set_samples(3);
  full.add_base_checks(std::string(200, 'x'));
  std::string encoded = full.SerializeAsString();
  std::string truncated = encoded.substr(0, encoded.size() - 50);
  // In the first entry each byte says that another follows, so the field tag never ends. Without a
  // usable JSON error body the code comes from the HTTP status: 502 and 503 give unavailable, 404
  // gives unimplemented.
  const BadAnswer cases[] = {
      {"not a message",
       {{"httpStatus", 200}, {"contentType", "application/proto"}, {"bodyBase64", B64("\xff\xff\xff\xff")}},
       kCodeInternal, "unmarshal into monitor.v2.GetConfigResponse"},
      {"truncated message",
       {{"httpStatus", 200}, {"contentType", "application/proto"}, {"bodyBase64", B64(truncated)}},
       kCodeInternal, "unmarshal into monitor.v2.GetConfigResponse"},
      {"wrong content type", {{"httpStatus", 200}, {"contentType", "application/json"}, {"body", "{}"}},
       kCodeInternal, "invalid content-type"},
      {"html error page", {{"httpStatus", 502}, {"contentType", "text/html"}, {"body", "<h1>down</h1>"}},
       kCodeUnavailable, "unavailable: HTTP status 502 Bad Gateway (error body is not JSON)"},
      {"broken JSON error",
       {{"httpStatus", 503}, {"contentType", "application/json"}, {"body", "{\"code\": \"unavail"}},
       kCodeUnavailable, "invalid JSON error body"},
      {"empty 404", {{"httpStatus", 404}, {"body", ""}}, kCodeUnimplemented, "HTTP status 404 Not Found"},
      {"dropped connection", {{"drop", true}}, kCodeUnavailable, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // json::array makes the one-element list explicit; braces alone around a single JSON value may
    // be taken as a copy of that value.
    Script({{"GetConfig", json::array({c.action})}});
    auto client = NewClient();
    auto resp = client->GetConfig(Context::Background(), ConfigRequest());
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(ConnectErrorCode(resp.error()), c.want_code) << resp.error().message();
    EXPECT_NE(resp.error().message().find(c.want_text), std::string::npos) << resp.error().message();
  }
}

TEST_F(MonitorClientTest, HugeBodiesAreCutOff) {
  HttpClientSettings settings = Settings();
  EXPECT_EQ(settings.max_response_body, 4u << 20);  // the monitor API's cap
  // Lowered so that 10000 bytes are enough to pass the limit.
  settings.max_response_body = 4096;
  monitor::v2::GetConfigResponse big;
  big.add_base_checks(std::string(10000, 'y'));
  // One oversized success and one oversized error, because both kinds of body have to be limited.
  Script({{"GetConfig",
           {{{"httpStatus", 200}, {"contentType", "application/proto"}, {"bodyBase64", B64(big.SerializeAsString())}},
            {{"httpStatus", 500}, {"contentType", "application/json"}, {"body", std::string(10000, 'e')}}}}});
  auto client = NewClient(settings);
  for (int i = 0; i < 2; i++) {
    auto resp = client->GetConfig(Context::Background(), ConfigRequest());
    ASSERT_FALSE(resp.ok());
    // The limit decides the code in both rounds, also where the status is 500.
    EXPECT_EQ(ConnectErrorCode(resp.error()), kCodeResourceExhausted) << resp.error().message();
    EXPECT_TRUE(resp.error().Is(ErrResponseTooLarge()));
    EXPECT_NE(resp.error().message().find("limit 4096 bytes"), std::string::npos);
  }
}

TEST_F(MonitorClientTest, LogsTheServerCertificates) {
  // The logger reaches the HTTP layer through the context of the call, so the records caught here
  // belong to this test.
  auto handler = std::make_shared<testing::CaptureHandler>();
  Context ctx = log::NewContext(Context::Background(), log::Logger(handler));
  auto client = NewClient();
  ASSERT_TRUE(client->GetConfig(ctx, ConfigRequest()).ok());
  auto records = handler->With("server certificate verification");
  // An ASSERT, because records[0] is read next.
  ASSERT_FALSE(records.empty());
  const auto& r = records[0];
  EXPECT_EQ(r.level, log::Level::kDebug);
  EXPECT_EQ(r.Find("serverName")->str(), "localhost");
  EXPECT_NE(r.Find("subject")->str().find("CN="), std::string::npos);
  EXPECT_NE(r.Find("issuer")->str().find("CN="), std::string::npos);
  EXPECT_FALSE(r.Find("expired")->bool_value());
  EXPECT_EQ(r.Find("notAfter")->kind(), log::Value::Kind::kTime);
  // Times compare as integers here; the certificate must end after it begins.
  EXPECT_GT(r.Find("notAfter")->int_value(), r.Find("notBefore")->int_value());
}

// Callers of both families share one client while another thread keeps emptying its pool. Closing
// idle connections must not break a call that is under way.
TEST_F(MonitorClientTest, ConcurrentCallsShareOneClient) {
  auto client = NewClient();
  // Atomic, because the six calling threads all add to it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; i++) {
        // Odd threads use IPv4 and even ones IPv6, three of each.
        Context ctx = WithIPVersion(Context::Background(), t % 2 ? IPVersion4 : IPVersion6);
        auto resp = client->GetConfig(ctx, ConfigRequest());
        if (!resp.ok()) failures++;
      }
    });
  }
  threads.emplace_back([&] {
    // Ten closes, 20 ms apart, so they are spread over about 200 ms of the calls.
    for (int i = 0; i < 10; i++) {
      http_.CloseIdleConnections();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 6 threads times 5 calls. Exactly 30 also rules out a call that was sent twice.
  EXPECT_EQ(service_->Calls("GetConfig").size(), 30u);
}

// Client() as the monitor command calls it: the embedded CA bundle (the test
// build embeds the test PKI's root) and DEVEL_API_SERVER.
TEST_F(MonitorClientTest, ClientUsesDevelServerAndTheBuiltInRoots) {
  auto embedded = CAPool();
  ASSERT_TRUE(embedded.ok());
  auto test_root = CertPool::FromPEM(ReadFile(testing::TestPkiDir() + "/ca.pem"));
  ASSERT_TRUE(test_root.ok());
  // With another bundle built in, the client would not trust the test service, so there is nothing
  // to test.
  if (embedded->pem() != test_root->pem()) {
    GTEST_SKIP() << "this build does not embed the test PKI root (configure with "
                    "-DQUORVEL_CA_BUNDLE=<pki>/ca.pem)";
  }
  setenv("DEVEL_API_SERVER", service_->RpcURL().c_str(), 1);
  // This name has no server of its own, so the call can succeed only through DEVEL_API_SERVER.
  auto made = Client(Context::Background(), "not-a-monitor.example.org", auth_);
  // The address was read inside Client(), so the variable can go before the first request, and
  // before an ASSERT could leave it set.
  unsetenv("DEVEL_API_SERVER");
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto resp = made->client->GetConfig(Context::Background(), ConfigRequest());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(LastCall("GetConfig")["headers"]["user-agent"], UserAgent());
}

}  // namespace
}  // namespace quorvel::api
