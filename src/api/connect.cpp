/*
 * Carries one RPC as a single HTTP POST and turns transport, status and decoding failures into
 * Connect errors. CallUnary packs its arguments into a UnaryCall and runs it through chain_, whose
 * innermost link is Send; interceptors can change the call on the way in and read its results on
 * the way out. The members are set in the constructor and only read afterwards, which lets threads
 * share a client.
 */
#include "api/connect.h"

#include <chrono>

namespace quorvel::api {

ConnectClient::ConnectClient(HttpClient http, std::string url, std::string procedure,
                             const ClientOptions& options)
    : http_(std::move(http)), url_(std::move(url)), procedure_(std::move(procedure)) {
  UnaryFunc chain = [this](const Context& ctx, UnaryCall& call) { return Send(ctx, call); };
  // Wrapping from last to first leaves the first interceptor outermost: {A, B} becomes A(B(Send)).
  // Empty entries are skipped.
  for (auto it = options.interceptors.rbegin(); it != options.interceptors.rend(); ++it) {
    if (*it) chain = (*it)(std::move(chain));
  }
  chain_ = std::move(chain);
}

Error ConnectClient::CallUnary(const Context& ctx, const google::protobuf::MessageLite& request,
                               google::protobuf::MessageLite* response, const HttpHeaders& headers,
                               HttpHeaders* response_headers, HttpHeaders* response_trailers) const {
  UnaryCall call;
  call.procedure = procedure_;
  call.url = url_;
  call.request_headers = headers;
  call.request = &request;
  call.response = response;
  Error err;
  // Interceptors are supplied from outside and may throw; the caller of CallUnary gets an Error
  // instead.
  try {
    err = chain_(ctx, call);
  } catch (const std::exception& e) {
    err = NewConnectError(kCodeInternal, std::string("interceptor failed: ") + e.what());
  } catch (...) {
    err = NewConnectError(kCodeInternal, "interceptor failed");
  }
  // Handed over on failure as well, because Send fills both before it looks at the status.
  if (response_headers) *response_headers = std::move(call.response_headers);
  if (response_trailers) *response_trailers = std::move(call.response_trailers);
  return err;
}

Error ConnectClient::Send(const Context& ctx, UnaryCall& call) const {
  if (!call.request || !call.response) return NewConnectError(kCodeInternal, "call without messages");

  HttpRequest req;
  req.method = "POST";
  req.url = call.url;
  req.headers = call.request_headers;
  // Written after the copy of the call's headers, so the protocol's own values come last.
  req.headers.Set("Content-Type", "application/proto");
  req.headers.Set("Connect-Protocol-Version", "1");
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - Context::SteadyClock::now());
    // A deadline less than a millisecond away truncates to 0 and fails here, without sending a
    // request that has no time left.
    if (left.count() <= 0) {
      return NewConnectError(kCodeDeadlineExceeded, ErrDeadlineExceeded().message(),
                             ErrDeadlineExceeded());
    }
    // The header carries at most 10 digits; a longer deadline is no deadline.
    if (left.count() <= 9'999'999'999LL) req.headers.Set("Connect-Timeout-Ms", std::to_string(left.count()));
  }
  if (!call.request->SerializeToString(&req.body)) {
    return NewConnectError(kCodeInternal, "marshal " + call.request->GetTypeName() + ": failed");
  }

  Result<HttpResponse> result = http_.Do(ctx, req);
  if (!result.ok()) {
    const Error& err = result.error();
    // The specific causes are tested before the fallback, or a cancelled call would be reported as
    // unavailable.
    if (err.Is(ErrCanceled())) return NewConnectError(kCodeCanceled, err.message(), err);
    if (err.Is(ErrDeadlineExceeded())) return NewConnectError(kCodeDeadlineExceeded, err.message(), err);
    if (err.Is(ErrResponseTooLarge())) return NewConnectError(kCodeResourceExhausted, err.message(), err);
    return NewConnectError(kCodeUnavailable, err.message(), err);
  }
  HttpResponse& resp = *result;
  for (const auto& [name, value] : resp.headers.fields()) {
    // "Trailer-Foo" becomes the trailer "Foo". The length test keeps a bare "Trailer-" among the
    // headers, as it would leave an empty name.
    if (name.size() > 8 && EqualFold(std::string_view(name).substr(0, 8), "trailer-")) {
      call.response_trailers.Add(name.substr(8), value);
    } else {
      call.response_headers.Add(name, value);
    }
  }
  if (resp.status != 200) {
    return DecodeConnectError(resp.status, resp.headers.Get("Content-Type"), resp.body);
  }
  std::string ct = resp.headers.Get("Content-Type");
  // A 200 answer can still be something else, such as a proxy's HTML page, which must not reach
  // the protobuf parser.
  if (MediaType(ct) != "application/proto") {
    return NewConnectError(kCodeInternal,
                           "invalid content-type: \"" + ct + "\"; expecting \"application/proto\"");
  }
  std::string encoding = resp.headers.Get("Content-Encoding");
  if (!encoding.empty() && !EqualFold(encoding, "identity")) {
    return NewConnectError(kCodeInternal, "unknown compression \"" + encoding + "\"");
  }
  if (!call.response->ParseFromString(resp.body)) {
    // A failed parse can leave the fields read so far, so the caller would otherwise see half a
    // message.
    call.response->Clear();
    return NewConnectError(kCodeInternal, "unmarshal into " + call.response->GetTypeName() +
                                              ": invalid wire-format data (" +
                                              std::to_string(resp.body.size()) + " bytes)");
  }
  return Error();
}

}  // namespace quorvel::api
