/*
 * Builds two wrappers around a unary call: each takes the next function and returns a new one, so
 * a chain forms by passing one wrapper's result to the other. Both write into the request headers
 * of the UnaryCall they are given, then call next with that same object. The tracing wrapper also
 * inspects the Error that comes back; the header wrapper returns it as it is.
 */
#include "api/interceptors.h"

#include <map>

#include "common/tracing.h"
#include "common/version.h"

namespace quorvel::api {

std::string UserAgent() { return "quorvel-agent/" + version::Version(); }

UnaryInterceptor NewTracingInterceptor() {
  return [](UnaryFunc next) -> UnaryFunc {
    return [next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      // "/pkg.Service/Method" -> span "pkg.Service/Method", service, method.
      std::string name = call.procedure.substr(call.procedure.empty() || call.procedure[0] != '/' ? 0 : 1);
      size_t slash = name.rfind('/');
      // Without a slash the whole name is the service and the method stays empty.
      std::string service = slash == std::string::npos ? name : name.substr(0, slash);
      std::string method = slash == std::string::npos ? "" : name.substr(slash + 1);
      trace::StartOptions opts;
      opts.kind = trace::SpanKind::kClient;
      opts.attributes = {{"rpc.system", "connect_rpc"}, {"rpc.service", service}, {"rpc.method", method}};
      auto [span_ctx, span] = trace::Start(ctx, name, opts);
      trace::SpanEnder ender(span);

      std::map<std::string, std::string> carrier;
      trace::InjectHeaders(span_ctx, &carrier);
      for (const auto& [k, v] : carrier) call.request_headers.Set(k, v);

      // Takes span_ctx, not ctx, so inner code runs under the new span.
      Error err = next(span_ctx, call);
      if (err) {
        int code = ConnectErrorCode(err);
        if (code) span->SetAttributes({{"rpc.connect_rpc.error_code", ConnectCodeName(code)}});
        span->RecordError(err);
        span->SetError(err.message());
      }
      return err;
    };
  };
}

UnaryInterceptor NewHeaderInterceptor(std::shared_ptr<AuthProvider> auth) {
  return [auth = std::move(auth)](UnaryFunc next) -> UnaryFunc {
    return [auth, next = std::move(next)](const Context& ctx, UnaryCall& call) -> Error {
      call.request_headers.Set("User-Agent", UserAgent());
      std::string key = auth ? auth->GetAPIKey() : std::string();
      if (!key.empty()) {
        call.request_headers.Set("Authorization", "Bearer " + key);
      } else {
        // Removes a value set earlier on this call, so no old key goes out once the stored one is
        // gone; a null auth also ends up here.
        call.request_headers.Del("Authorization");
      }
      return next(ctx, call);
    };
  };
}

}  // namespace quorvel::api
