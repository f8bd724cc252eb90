// Liveness: which loops count as wedged, on a fake clock.
#include "service/liveness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorvel::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LivenessTest, AHeartbeatIsOverdueOnlyOncePastItsPromise) {
  struct Case {
    const char* name;
    std::function<void(const Heartbeat&)> step;  // what the loop does at time 0
    Clock::Duration later;                       // how long after that the watchdog looks
    bool overdue;
  };
  const Case cases[] = {
      {"within the first promise", [](const Heartbeat&) {}, 60s, false},
      {"past the first promise", [](const Heartbeat&) {}, 61s, true},
      {"a beat renews the promise", [](const Heartbeat& b) { b.Beat(10min); }, 9min, false},
      {"a short promise runs out", [](const Heartbeat& b) { b.Beat(5s); }, 6s, true},
      {"parked waits have no deadline", [](const Heartbeat& b) { b.Park(); }, 1000h, false},
      {"a beat after parking counts again", [](const Heartbeat& b) { b.Park(); b.Beat(1s); }, 2s, true},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Liveness liveness(clock);
    Heartbeat beat = liveness.Add("loop", 60s);
    c.step(beat);
    clock.Advance(c.later);
    EXPECT_EQ(!liveness.Overdue().empty(), c.overdue) << c.name;
  }
}

TEST(LivenessTest, NamesOnlyTheWedgedLoopsAndForgetsEndedOnes) {
  FakeClock clock;
  Liveness liveness(clock);
  Heartbeat v4 = liveness.Add("v4 monitor loop", 10s);
  Heartbeat v6 = liveness.Add("v6 monitor loop", 10s);
  {
    Heartbeat ended = liveness.Add("ended", 1s);
  }
  clock.Advance(5s);
  v6.Beat(1h);
  clock.Advance(10s);
  EXPECT_THAT(liveness.Overdue(), ElementsAre("v4 monitor loop"));

  Heartbeat moved = std::move(v4);  // the entry moves with the handle
  EXPECT_THAT(liveness.Overdue(), ElementsAre("v4 monitor loop"));
  moved = Heartbeat();
  EXPECT_THAT(liveness.Overdue(), IsEmpty());
}

}  // namespace
}  // namespace quorvel::service
