// FakeLookup answers AS-number and name lookups from fixed tables, so parser
// and runner tests need no resolver. Unknown addresses fail like a lookup
// without an answer. Safe for concurrent use (the two lookups of a hop run at
// the same time).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "netpath/name_lookup.h"

namespace quorvel::netpath::testing {

class FakeLookup : public NameLookup {
 public:
  FakeLookup(std::map<std::string, uint32_t> asns, std::map<std::string, std::vector<std::string>> names)
      : asns_(std::move(asns)), names_(std::move(names)) {}

  Result<uint32_t> GetASN(const Context&, std::string_view address) override {
    std::lock_guard lock(mu_);
    asked_asn_.emplace_back(address);
    auto it = asns_.find(std::string(address));
    if (it == asns_.end()) return Error::New("could not lookup asn: no record for " + std::string(address));
    return it->second;
  }
  Result<std::vector<std::string>> GetNames(const Context&, std::string_view address) override {
    std::lock_guard lock(mu_);
    asked_names_.emplace_back(address);
    auto it = names_.find(std::string(address));
    if (it == names_.end()) return Error::New("lookup " + std::string(address) + ": not found");
    return it->second;
  }

  std::vector<std::string> AskedAsn() {
    std::lock_guard lock(mu_);
    return asked_asn_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, uint32_t> asns_;
  std::map<std::string, std::vector<std::string>> names_;
  std::vector<std::string> asked_asn_;
  std::vector<std::string> asked_names_;
};

}  // namespace quorvel::netpath::testing
