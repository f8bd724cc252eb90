// The packet codec: timestamp conversion across the 2036 era boundary, the
// offset/delay arithmetic, and the answer checks.
#include "ntp/packet.h"

#include <gtest/gtest.h>

namespace quorvel::ntp {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2036-02-07T06:28:16Z, where NTP era 0 ends (2^32 s after 1900).
constexpr int64_t kEraBoundaryUnix = (int64_t{1} << 32) - kNtpToUnixSeconds;

TimePoint Unix(int64_t secs, int64_t nanos = 0) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(NtpTimestampTest, RoundTripsWithinNanosecond) {
  for (TimePoint t : {Unix(1'700'000'000, 123'456'789), Unix(0, 1), Unix(kEraBoundaryUnix - 1, 999'999'999),
                      Unix(kEraBoundaryUnix, 1), Unix(kEraBoundaryUnix + 3600, 500'000'000)}) {
    const TimePoint back = NtpToTime(TimeToNtp(t), t);
    EXPECT_LE(std::chrono::abs(back - t), nanoseconds(1)) << t.time_since_epoch().count();
  }
}

TEST(NtpTimestampTest, EraIsChosenFromThePivotAcrossThe2036Boundary) {
  // Just after the boundary the seconds field has wrapped to small numbers.
  const uint64_t after = (uint64_t{16} << 32) | 0x80000000u;  // era 1, 16.5 s
  EXPECT_EQ(NtpToTime(after, Unix(kEraBoundaryUnix - 10)), Unix(kEraBoundaryUnix + 16, 500'000'000));
  // Just before it, seen from a clock that has already passed it.
  const uint64_t before = uint64_t{0xfffffff0u} << 32;  // era 0, 16 s before the end
  EXPECT_EQ(NtpToTime(before, Unix(kEraBoundaryUnix + 10)), Unix(kEraBoundaryUnix - 16));
  // Encoding drops the era: the boundary itself is seconds field 0.
  EXPECT_EQ(TimeToNtp(Unix(kEraBoundaryUnix)), uint64_t{0});
  EXPECT_EQ(TimeToNtp(Unix(kEraBoundaryUnix + 1)) >> 32, uint64_t{1});
  // 1990, seen from today: era 0, not a date in 2126.
  EXPECT_EQ(NtpToTime(TimeToNtp(Unix(631'152'000)), Unix(1'700'000'000)), Unix(631'152'000));
}

TEST(NtpTimestampTest, ZeroIsPlacedInTheEraNearestThePivotLikeAnyStamp) {
  // Seconds field 0 is the 2036 boundary from today's clock, not 1900.
  EXPECT_EQ(NtpToTime(0, Unix(1'700'000'000)), Unix(kEraBoundaryUnix));
  EXPECT_EQ(NtpToTime(0, Unix(kEraBoundaryUnix + 100)), Unix(kEraBoundaryUnix));
  // Far from any boundary every stamp lands within 2^31 s of the pivot.
  const TimePoint pivot = Unix(5'000'000'000);  // 2128
  for (uint64_t stamp : {uint64_t{0}, uint64_t{1}, uint64_t{0xffffffffffffffff}, uint64_t{0x8000000000000000}}) {
    EXPECT_LE(std::chrono::abs(NtpToTime(stamp, pivot) - pivot), seconds(int64_t{1} << 31)) << stamp;
  }
}

TEST(NtpFieldsTest, ShortFormatAndPowersOfTwo) {
  EXPECT_EQ(ShortToDuration(0x00010000), seconds(1));
  EXPECT_EQ(ShortToDuration(0x00008000), milliseconds(500));
  EXPECT_EQ(ShortToDuration(0xffffffff), nanoseconds(65'535'999'984'741));
  EXPECT_EQ(Log2ToDuration(0), seconds(1));
  EXPECT_EQ(Log2ToDuration(6), seconds(64));
  EXPECT_EQ(Log2ToDuration(-20), nanoseconds(954));  // 2^-20 s rounded
  EXPECT_EQ(Log2ToDuration(-128), nanoseconds(0));
  EXPECT_EQ(Log2ToDuration(127), nanoseconds::max());
}

TEST(NtpFieldsTest, KissCodeOnlyForPrintableStratumZero) {
  EXPECT_EQ(KissCode(0, 0x52415445), "RATE");
  EXPECT_EQ(KissCode(0, 0x01020304), "");
  EXPECT_EQ(KissCode(16, 0x494e4954), "");
  EXPECT_EQ(KissCode(0, 0x20207e7e), "  ~~");
  EXPECT_EQ(KissCode(0, 0x7f414141), "");
}

TEST(NtpCodecTest, HeaderRoundTripsAndRequestIsClientMode) {
  Header h;
  h.leap = 3;
  h.version = 4;
  h.mode = kModeServer;
  h.stratum = 2;
  h.poll = -3;
  h.precision = -24;
  h.root_delay = 0x12345678;
  h.root_dispersion = 0x9abcdef0;
  h.reference_id = 0x7f7f0101;
  h.reference_time = 0x0102030405060708;
  h.origin_time = 0x1112131415161718;
  h.receive_time = 0x2122232425262728;
  h.transmit_time = 0x3132333435363738;
  const auto bytes = EncodeHeader(h);
  Result<Header> back = DecodeHeader(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EncodeHeader(*back), bytes);
  EXPECT_EQ(back->poll, -3);
  EXPECT_EQ(back->precision, -24);

  const auto request = EncodeRequest(4, 0xdeadbeefcafef00d);
  EXPECT_EQ(request[0], 0x23);  // leap 0, version 4, mode 3
  Result<Header> req = DecodeHeader(request);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->transmit_time, 0xdeadbeefcafef00d);
  EXPECT_EQ(req->origin_time, 0u);
}

TEST(NtpCodecTest, ShortDatagramIsAnErrorAndLongerOnesDecode) {
  std::vector<uint8_t> data(20, 0x24);
  EXPECT_FALSE(DecodeHeader(data).ok());
  EXPECT_FALSE(DecodeHeader({}).ok());
  data.resize(68, 0);  // with a 20-byte MAC
  EXPECT_TRUE(DecodeHeader(data).ok());
}

// A server 50 ms ahead of us, 10 ms away each way, taking 1 ms to answer,
// with every time stamp placed so that the exchange straddles the 2036 era
// boundary (the server has wrapped, we have not).
Header ServerAnswer(TimePoint t1, nanoseconds offset, nanoseconds one_way, nanoseconds processing) {
  Header h;
  h.leap = 0;
  h.version = 4;
  h.mode = kModeServer;
  h.stratum = 2;
  h.precision = -20;
  h.poll = 3;
  h.root_delay = 0x00000800;       // 31.25 ms
  h.root_dispersion = 0x00000400;  // 15.625 ms
  h.reference_id = 0xc6336402;
  h.reference_time = TimeToNtp(t1 - seconds(30));
  h.receive_time = TimeToNtp(t1 + one_way + offset);
  h.transmit_time = TimeToNtp(t1 + one_way + offset + processing);
  return h;
}

TEST(NtpResponseTest, OffsetDelayAndDerivedFiguresAcrossTheEraBoundary) {
  const TimePoint t1 = Unix(kEraBoundaryUnix) - milliseconds(30);
  const Header h = ServerAnswer(t1, milliseconds(50), milliseconds(10), milliseconds(1));
  const TimePoint t4 = t1 + milliseconds(21);
  Result<Response> r = ParseResponse(h, t1, t4);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_LE(std::chrono::abs(r->ClockOffset - milliseconds(50)), nanoseconds(2));
  EXPECT_LE(std::chrono::abs(r->RTT - milliseconds(20)), nanoseconds(2));
  EXPECT_LE(std::chrono::abs(r->Time - (t1 + milliseconds(61))), nanoseconds(1));
  EXPECT_EQ(r->RootDelay, nanoseconds(31'250'000));
  EXPECT_EQ(r->RootDispersion, nanoseconds(15'625'000));
  // (RTT + root delay) / 2 + root dispersion
  EXPECT_LE(std::chrono::abs(r->RootDistance - nanoseconds(41'250'000)), nanoseconds(2));
  // The server's receive stamp is 40 ms after our send even in its own
  // clock's favour: no proven disagreement before; after: T3 - T4 = 40 ms.
  EXPECT_LE(std::chrono::abs(r->MinError - milliseconds(40)), nanoseconds(2));
  EXPECT_EQ(r->Stratum, 2);
  EXPECT_EQ(r->Version, 4);
  EXPECT_EQ(r->ReferenceID, 0xc6336402u);
  EXPECT_LE(std::chrono::abs(r->ReferenceTime - (t1 - seconds(30))), nanoseconds(1));
  EXPECT_EQ(r->Poll, seconds(8));
  EXPECT_EQ(r->Precision, nanoseconds(954));
  EXPECT_EQ(r->KissCode, "");
}

TEST(NtpResponseTest, NegativeDelayIsReportedAsZeroAndOffsetStillComputed) {
  const TimePoint t1 = Unix(1'700'000'000);
  // The server claims 5 ms of processing within a 2 ms round trip.
  const Header h = ServerAnswer(t1, milliseconds(-7), milliseconds(1), milliseconds(5));
  Result<Response> r = ParseResponse(h, t1, t1 + milliseconds(2));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->RTT, nanoseconds(0));
  // ((1 - 7) + (6 - 7 - 2)) / 2 = -4.5 ms
  EXPECT_LE(std::chrono::abs(r->ClockOffset - nanoseconds(-4'500'000)), nanoseconds(2));
  // Server received 6 ms before we sent: MinError is that 6 ms... and T3-T4
  // is -3 ms, not counted.
  EXPECT_LE(std::chrono::abs(r->MinError - milliseconds(6)), nanoseconds(2));
}

TEST(NtpResponseTest, RejectsModeZeroTransmitAndBackwardsClock) {
  const TimePoint t1 = Unix(1'700'000'000);
  const TimePoint t4 = t1 + milliseconds(2);
  Header h = ServerAnswer(t1, milliseconds(0), milliseconds(1), nanoseconds(10));

  Header wrong_mode = h;
  wrong_mode.mode = kModeClient;
  EXPECT_EQ(ParseResponse(wrong_mode, t1, t4).error().message(), "invalid mode in response");

  Header zero = h;
  zero.transmit_time = 0;
  EXPECT_EQ(ParseResponse(zero, t1, t4).error().message(), "invalid transmit time in response");

  Header zero_receive = h;
  zero_receive.receive_time = 0;
  EXPECT_EQ(ParseResponse(zero_receive, t1, t4).error().message(), "invalid receive time in response");

  Header backwards = h;
  backwards.transmit_time = TimeToNtp(t1 - seconds(1));
  EXPECT_EQ(ParseResponse(backwards, t1, t4).error().message(), "server clock ticked backwards");

  // Stratum 0 (a kiss) and leap 3 are answers, judged by the caller.
  Header kiss = h;
  kiss.stratum = 0;
  kiss.leap = 3;
  kiss.reference_id = 0x44454e59;
  Result<Response> r = ParseResponse(kiss, t1, t4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->KissCode, "DENY");
  EXPECT_EQ(r->Leap, 3);
}

TEST(NtpResponseTest, ZeroReceiveTimeIsRefusedWhateverOurClock) {
  // A stratum-2 answer whose only fault is its zero receive stamp: from
  // today's clock it once read as an offset of -63 years with RTT 0, and
  // from a clock after 2131 its arithmetic overflowed.
  for (TimePoint t1 : {Unix(1'700'000'000), Unix(5'200'000'000), Unix(7'000'000'000)}) {
    Header h = ServerAnswer(t1, milliseconds(3), milliseconds(10), milliseconds(1));
    h.receive_time = 0;
    Result<Response> r = ParseResponse(h, t1, t1 + milliseconds(20));
    ASSERT_FALSE(r.ok()) << r->String();
    EXPECT_EQ(r.error().message(), "invalid receive time in response");
  }
}

TEST(NtpResponseTest, StampsFarFromOurClockGiveBoundedFigures) {
  // A server 60 years off, seen from a clock late in the time type's
  // range: the figures are large but exact, nothing wraps.
  const TimePoint t1 = Unix(7'000'000'000);  // 2191
  const seconds sixty_years(int64_t{60} * 365 * 86400);
  for (seconds off : {sixty_years, -sixty_years}) {
    const Header h = ServerAnswer(t1, off, milliseconds(10), milliseconds(1));
    Result<Response> r = ParseResponse(h, t1, t1 + milliseconds(21));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_LE(std::chrono::abs(r->ClockOffset - off), milliseconds(1));
    EXPECT_LE(std::chrono::abs(r->RTT - milliseconds(20)), milliseconds(1));
  }
}

TEST(NtpResponseTest, ZeroReferenceTimeStaysUnset) {
  const TimePoint t1 = Unix(1'700'000'000);
  Header h = ServerAnswer(t1, milliseconds(0), milliseconds(1), nanoseconds(10));
  h.reference_time = 0;
  Result<Response> r = ParseResponse(h, t1, t1 + milliseconds(2));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ReferenceTime, TimePoint{});
}

}  // namespace
}  // namespace quorvel::ntp
