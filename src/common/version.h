// Which build of the agent is running: the release number given to the build,
// the source-control data captured when the build was configured, and the
// compiler that built it. Offered as one human-readable string (Version()),
// as the structured record Info (it travels in the MQTT status message) and
// as the `version` command.
//
// The package state is computed once, on first use, from the values the build
// embedded; call Initialize() at start-up so that a malformed release number
// is reported before the command line is processed. Everything here is safe
// from any thread after that.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quorvel::version {

struct Info {
  std::string Version;      // the release number after start-up normalisation
  std::string GitRev;       // the full source revision
  std::string GitRevShort;  // its first 7 characters
  std::string BuildTime;    // the commit time, else the build time

  // The members for a JSON object: keys equal the field names, in field
  // order, members with an empty value left out.
  std::vector<std::pair<std::string, std::string>> JsonMembers() const;
};

// Runs the start-up normalisation now (it logs "invalid version number" for a
// malformed release number). Idempotent; every accessor below calls it.
void Initialize();

// The version string, e.g. "v4.0.0-beta.6/304cc1c (2025-07-13T07:37:24Z, gcc 12.2.0)".
std::string Version();
// A copy of the process's Info.
Info CurrentInfo();
// The build time setting after start-up (the commit time when the build gave
// none); the "buildtime" label of the build-information metric.
std::string BuildTime();

// The `version` command: prints "<Name> <Version()>" on standard output.
struct VersionCmd {
  std::string Name;  // set by the command line frame; not an option

  std::string Line() const;  // the text Run() prints, line end included
  Error Run() const;
};

// Building blocks of the above, exposed so tests can feed in any build.
namespace build {

// What a build embeds. The first group mirrors values a release build sets
// directly; the vcs group is the source-control data captured at configure
// time, applied on top as described in Normalize().
struct Values {
  std::string version;         // release number, e.g. "4.0.0-beta.6"; may be empty
  std::string build_time;      // build time text; empty unless the build sets it
  std::string git_revision;    // revision given directly by the build
  bool git_modified = false;
  std::string fixed_version;   // when non-empty, Version() returns it unchanged
  bool has_vcs = false;        // the vcs fields below were captured
  std::string vcs_time;
  std::string vcs_revision;
  bool vcs_modified = false;
  std::string runtime;         // the compiler, e.g. "gcc 12.2.0"
};

// The package state after start-up.
struct State {
  Info info;
  std::string version;  // == info.Version
  std::string build_time;
  std::string git_revision;
  bool git_modified = false;
  std::string fixed_version;
  std::string runtime;
  bool version_valid = true;  // false: "invalid version number" is due
};

// The values this binary was built with.
const Values& Embedded();
// The compiler that built this translation unit, e.g. "gcc 12.2.0".
std::string RuntimeVersion();
// Start-up normalisation of `values` (pure; the caller logs the warning when
// !state.version_valid).
State Normalize(const Values& values);
// The version string of `state`.
std::string Format(const State& state);
// A semantic version with a leading "v": vMAJOR[.MINOR[.PATCH[-PRE][+BUILD]]].
bool IsValidSemver(std::string_view v);

}  // namespace build

}  // namespace quorvel::version
