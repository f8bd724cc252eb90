/*
 * Wraps an ntp::LocalOK so the protocol loop can drive it through LocalClockCheck; both calls are
 * forwarded unchanged.
 */
#include "run/local_check.h"

#include <utility>

#include "ntp/localok/localok.h"

namespace quorvel::run {

namespace {

class LocalOKCheck final : public LocalClockCheck {
 public:
  explicit LocalOKCheck(std::unique_ptr<ntp::LocalOK> check) : check_(std::move(check)) {}
  bool Check(const Context& ctx) override { return check_->Check(ctx); }
  std::chrono::nanoseconds NextCheckIn() const override { return check_->NextCheckIn(); }

 private:
  std::unique_ptr<ntp::LocalOK> check_;
};

}  // namespace

std::unique_ptr<LocalClockCheck> NewLocalOKCheck(const checkconfig::ConfigGetter& source, metrics::Registry registry,
                                                 Clock& clock) {
  ntp::LocalOKDeps deps;
  // Handed over by address, so the caller's clock must live as long as the checker uses it.
  deps.clock = &clock;
  auto check = ntp::NewLocalOK(source, std::move(registry), std::move(deps));
  // Null is passed on, not wrapped: Check and NextCheckIn dereference check_ without testing it.
  if (!check) return nullptr;
  return std::make_unique<LocalOKCheck>(std::move(check));
}

}  // namespace quorvel::run
