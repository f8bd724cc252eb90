/*
 * Maps a deployment environment to its name and endpoints, and maps text back to an environment.
 * The endpoint getters read one constant table through EndpointsOf, while option values and
 * monitor names are both decoded by DecodeName, so they accept the same spellings. The undefined
 * value yields empty endpoints but aborts the process when its name is asked for, which includes
 * MonitorDomain. Nothing here keeps mutable state.
 */
#include "common/depenv.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorvel::depenv {

namespace {

// The deployment's endpoints. Everything lives under quorvel.example, a name
// that can never belong to anyone else.
struct Endpoints {
  std::string_view api;
  std::string_view monitor_api;
  std::string_view manage;
};

constexpr Endpoints kDevelEndpoints{"https://api.devel.quorvel.example",
                                    "https://api.devel.mon.quorvel.example",
                                    "https://manage.devel.quorvel.example"};
constexpr Endpoints kTestEndpoints{"https://api.test.quorvel.example",
                                   "https://api.test.mon.quorvel.example",
                                   "https://manage.test.quorvel.example"};
constexpr Endpoints kProdEndpoints{"https://api.quorvel.example", "https://api.mon.quorvel.example",
                                   "https://manage.quorvel.example"};
constexpr Endpoints kNoEndpoints{"", "", ""};

const Endpoints& EndpointsOf(DeploymentEnvironment env) {
  switch (env) {
    case DeploymentEnvironment::kDevel: return kDevelEndpoints;
    case DeploymentEnvironment::kTest: return kTestEndpoints;
    case DeploymentEnvironment::kProd: return kProdEndpoints;
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator added later.
    case DeploymentEnvironment::kUndefined: break;
  }
  return kNoEndpoints;
}

// The host part of an https base URL.
std::string_view HostOf(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.starts_with(scheme)) url.remove_prefix(scheme.size());
  // Without a path, find gives npos and substr keeps the whole rest.
  return url.substr(0, url.find('/'));
}

[[noreturn]] void InvalidEnvironment() {
  // Option processing rejects the undefined value before anything asks for
  // its name, so reaching this is a programming error.
  std::fputs("invalid DeploymentEnvironment\n", stderr);
  std::abort();
}

// The name table shared by option decoding and monitor-name derivation.
bool DecodeName(std::string_view text, DeploymentEnvironment* env) {
  if (text == "devel" || text == "dev") {
    *env = DeploymentEnvironment::kDevel;
  } else if (text == "test" || text == "beta") {
    *env = DeploymentEnvironment::kTest;
  } else if (text == "prod") {
    *env = DeploymentEnvironment::kProd;
  } else {
    // *env is left as it was, so callers must test the result before using it.
    return false;
  }
  return true;
}

}  // namespace

std::string String(DeploymentEnvironment env) {
  switch (env) {
    case DeploymentEnvironment::kDevel: return "devel";
    case DeploymentEnvironment::kTest: return "test";
    case DeploymentEnvironment::kProd: return "prod";
    case DeploymentEnvironment::kUndefined: break;
  }
  // Needs no return after it because InvalidEnvironment is [[noreturn]].
  InvalidEnvironment();
}

Error UnmarshalText(std::string_view text, DeploymentEnvironment* env) {
  if (text.empty()) return Error();
  if (!DecodeName(text, env)) return Error::New("invalid deployment environment: " + std::string(text));
  return Error();
}

std::string APIHost(DeploymentEnvironment env) {
  // An unset and an empty variable both fall through to the table; a non-empty one wins for every
  // env, even the undefined one.
  if (const char* host = std::getenv("API_HOST"); host && *host) return host;
  return std::string(EndpointsOf(env).api);
}

std::string MonitorAPIHost(DeploymentEnvironment env) { return std::string(EndpointsOf(env).monitor_api); }

// No separator is added, so a path needs its own leading slash.
std::string ManageURL(DeploymentEnvironment env, std::string_view path) {
  return std::string(EndpointsOf(env).manage) + std::string(path);
}

std::string MonitorDomain(DeploymentEnvironment env) { return String(env) + std::string(kMonitorDomainSuffix); }

Result<DeploymentEnvironment> GetDeploymentEnvironmentFromName(std::string_view name) {
  std::string lower(name);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 0x7F
  // can have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto invalid = [&] { return Error::New("invalid client name " + lower); };

  // Checked first so that the find below cannot return npos.
  if (!std::string_view(lower).ends_with(kMonitorDomainSuffix)) return invalid();
  // The production API host has only the label "api" before the suffix and would fail the
  // two-label test below, so it is matched on its own.
  if (lower == HostOf(kProdEndpoints.monitor_api)) return DeploymentEnvironment::kProd;

  std::string_view prefix = std::string_view(lower).substr(0, lower.find(kMonitorDomainSuffix));
  std::vector<std::string_view> labels;
  // Splits at each dot: "mon1.test" gives "mon1", then start moves to 5 and the rest, "test", ends
  // the loop. The views point into lower, which must stay unchanged while they are used.
  for (size_t start = 0;;) {
    size_t dot = prefix.find('.', start);
    labels.push_back(prefix.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Exactly a monitor label and an environment label: "test.mon.quorvel.example" has one and is
  // refused, as is a name with three.
  if (labels.size() != 2) return invalid();

  DeploymentEnvironment env = DeploymentEnvironment::kUndefined;
  // The short forms count here too, so "mon1.beta.mon.quorvel.example" is kTest.
  if (!DecodeName(labels[1], &env)) {
    return Error::New("invalid client name " + lower + " (unknown environment " + std::string(labels[1]) + ")");
  }
  return env;
}

}  // namespace quorvel::depenv
