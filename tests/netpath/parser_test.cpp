// The line rules of the traceroute parser, the text and JSON forms of its
// records, and its queues. No network: lookups come from a fake.
#include "netpath/parser.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "netpath/fake_lookup.h"
#include "netpath/latency.h"
#include "netpath/traceroute_line.h"

namespace quorvel::netpath {
namespace {

std::shared_ptr<testing::FakeLookup> MakeLookup() {
  return std::make_shared<testing::FakeLookup>(
      std::map<std::string, uint32_t>{{"10.0.0.1", 64501}, {"198.51.100.1", 64500}},
      std::map<std::string, std::vector<std::string>>{{"10.0.0.1", {"r1.example", "other.example"}}});
}

struct LineCase {
  const char* what;
  std::vector<std::string> before;  // lines parsed first (hop memory)
  std::string line;
  std::vector<std::string> want;    // String() of every record, in order
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.what; }

class ParseLineTest : public ::testing::TestWithParam<LineCase> {};

// One parser handles all lines of a case, because a continuation line takes its hop number from
// the line before. Records of the earlier lines are dropped, so only those of the last line are
// compared.
TEST_P(ParseLineTest, YieldsRecords) {
  const LineCase& c = GetParam();
  TracerouteParser parser(Context::Background(), MakeLookup());
  std::vector<TraceRouteLine> ignored;
  for (const auto& line : c.before) {
    parser.ParseLine(line, [&](TraceRouteLine r) { ignored.push_back(std::move(r)); });
  }
  std::vector<std::string> got;
  parser.ParseLine(c.line, [&](TraceRouteLine r) { got.push_back(r.String()); });
  EXPECT_EQ(got, c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ParseLineTest,
    ::testing::Values(
        LineCase{"plain hop", {}, " 1  192.168.1.1  0.512 ms  0.463 ms\n", {" 1 (192.168.1.1)  0.512  0.463"}},
        LineCase{"name and AS number from the lookups", {}, " 1  10.0.0.1  0.5 ms  0.4 ms\n",
                 {" 1 r1.example (10.0.0.1) AS64501  0.500  0.400"}},
        LineCase{"lost probes", {}, " 2  * *\n", {" 2  *  *"}},
        LineCase{"two responders: the first gets only its AS number, the second starts afresh",
                 {}, " 3  10.0.0.1  5.123 ms 10.0.0.2  5.456 ms\n",
                 {" 3 (10.0.0.1) AS64501  5.123", " 3 (10.0.0.2)  5.456"}},
        LineCase{"annotations follow their times", {}, " 4  198.51.100.1  12.345 ms !H  12.000 ms !H\n",
                 {" 4 (198.51.100.1) AS64500  12.345 !H  12.000 !H"}},
        LineCase{"lost probe, then an answer with annotation", {},
                 " 9  * 198.51.100.1  47.727 ms !H  47.702 ms !H\n",
                 {" 9 (198.51.100.1) AS64500  *  47.727 !H  47.702 !H"}},
        LineCase{"answer, then a lost probe", {}, " 2  10.0.0.1  1.0 ms *\n",
                 {" 2 r1.example (10.0.0.1) AS64501  1.000  *"}},
        LineCase{"header", {}, "traceroute to 198.51.100.200 (198.51.100.200), 30 hops max, 60 byte packets\n", {}},
        LineCase{"header of IPv6", {}, "traceroute to 2001:db8:3::200 (2001:db8:3::200), 30 hops max, 80 byte packets\n", {}},
        LineCase{"continuation line inherits the hop", {" 5  10.0.0.1  1.0 ms\n"}, "    10.0.0.3  6.1 ms\n",
                 {" 5 (10.0.0.3)  6.100"}},
        LineCase{"IPv6 continuation line inherits the hop", {" 8  2001:db8::1  1.0 ms\n"},
                 "    2001:db8::2  2.0 ms\n", {" 8 (2001:db8::2)  2.000"}},
        LineCase{"IPv6 hop", {}, " 1  2001:db8:2:1::1  0.043 ms  0.009 ms\n", {" 1 (2001:db8:2:1::1)  0.043  0.009"}},
        LineCase{"name with address in parentheses", {}, " 6  gw.example (10.0.0.7)  1.5 ms\n",
                 {" 6 gw.example (10.0.0.7)  1.500"}},
        LineCase{"name equal to the address is dropped", {}, " 7  10.0.0.9 (10.0.0.9)  2.0 ms\n",
                 {" 7 (10.0.0.9)  2.000"}},
        LineCase{"program error text", {}, "send: No route to host\n", {" 0parsing \"send:\": invalid syntax"}},
        LineCase{"bad time after a first responder: the first stays queued", {},
                 " 9  10.0.0.1  1.0 ms 10.0.0.2  abc ms\n",
                 {" 9 (10.0.0.1) AS64501  1.000", " 0parsing \"abc\": invalid syntax"}},
        LineCase{"annotation without a time before it is dropped", {}, " 3  10.0.0.2  !X 1.0 ms\n",
                 {" 3 (10.0.0.2)  1.000"}},
        LineCase{"empty line", {}, "\n", {" 0"}},
        LineCase{"two-digit hop", {}, "10  10.0.0.2  1.25 ms\n", {"10 (10.0.0.2)  1.250"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) {
      // Test names may hold only letters, digits and underscores, so "IPv6 hop" becomes IPv6_hop.
      // Descriptions that differ only in punctuation or blanks would give the same name, and names
      // must be unique within the suite.
      std::string name;
      for (const char* p = info.param.what; *p; p++) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// The first word is read as the hop number, so "send:" fails there and no other field gets filled.
TEST(ParseLineTest, ErrorRecordCarriesOnlyTheError) {
  TracerouteParser parser(Context::Background(), MakeLookup());
  std::vector<TraceRouteLine> got;
  parser.ParseLine("send: No route to host\n", [&](TraceRouteLine r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Err.message(), "parsing \"send:\": invalid syntax");
  EXPECT_EQ(got[0].Hop, 0);
  EXPECT_TRUE(got[0].IP.empty());
  EXPECT_TRUE(got[0].Latency.empty());
}

TEST(ParseLineTest, StarLineAsksNoAsNumberForAnAddress) {
  auto lookup = MakeLookup();
  TracerouteParser parser(Context::Background(), lookup);
  std::vector<TraceRouteLine> got;
  parser.ParseLine(" 2  * *\n", [&](TraceRouteLine r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Hop, 2);
  EXPECT_TRUE(got[0].IP.empty());
  EXPECT_EQ(got[0].ASN, 0u);
  EXPECT_TRUE(got[0].Name.empty());
  // Each star becomes an entry of its own with time 0, so the number of lost probes stays visible.
  EXPECT_EQ(got[0].Latency, (std::vector<Latency>{{0, "*"}, {0, "*"}}));
}

TEST(ParserQueueTest, DeliversRecordsInOrderAndClosesAfterTheLastLine) {
  auto parser = NewTracerouteParser(Context::Background(), MakeLookup());
  // More lines than the queues hold, read only after all were sent from
  // another thread: the producer waits for room instead of losing lines.
  std::thread producer([&] {
    for (int hop = 1; hop <= 25; hop++) {
      ASSERT_TRUE(parser->Send(" " + std::to_string(hop) + "  10.0.0.2  1.0 ms\n"));
    }
    // Close lets the reading loop end: Read returns no value once the records still queued have
    // been delivered.
    parser->Close();
  });
  std::vector<int> hops;
  while (auto record = parser->Read()) hops.push_back(record->Hop);
  // The join has to follow the reading loop. The producer may be waiting for room in a full queue,
  // and joining it first would leave nobody to make that room.
  producer.join();
  std::vector<int> want;
  for (int hop = 1; hop <= 25; hop++) want.push_back(hop);
  EXPECT_EQ(hops, want);
}

TEST(ParserQueueTest, CancelledContextEndsReadAndAFullQueue) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto parser = NewTracerouteParser(ctx, MakeLookup());
  std::thread producer([&] {
    // Nobody reads: the producer blocks once both queues are full, until
    // the cancellation ends its wait.
    for (int i = 0; i < 100; i++) {
      // Send returns false once the context is cancelled, which is the producer's only way out
      // while nobody reads.
      if (!parser->Send(" 1  10.0.0.2  1.0 ms\n")) break;
    }
  });
  // The pause gives the producer time to fill the queues, so that the cancellation meets a blocked
  // Send.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel();
  producer.join();
  // After a cancellation Read gives no value, even though lines were accepted before it.
  EXPECT_FALSE(parser->Read().has_value());
}

// A time is printed with three decimals and followed by its annotation, if any. With time 0 and an
// annotation, only the annotation is printed.
TEST(LatencyTest, TextForms) {
  EXPECT_EQ((Latency{5.123, ""}).String(), "5.123");
  EXPECT_EQ((Latency{0, "*"}).String(), "*");
  EXPECT_EQ((Latency{12.345, "!H"}).String(), "12.345 !H");
  EXPECT_EQ((Latency{0, "!N"}).String(), "!N");
}

TEST(TraceRouteLineTest, TextAndJsonForms) {
  TraceRouteLine line;
  line.Hop = 3;
  line.IP = "192.0.2.1";
  line.ASN = 123;
  line.Latency = {{5.123, ""}, {5.456, ""}};
  EXPECT_EQ(line.String(), " 3 (192.0.2.1) AS123  5.123  5.456");
  std::string text = line.String();
  EXPECT_EQ(line.Bytes(), std::vector<uint8_t>(text.begin(), text.end()));

  line.Name = "r1.example";
  line.Latency = {{5.123, ""}, {0, "*"}};
  // Ms is written even when it is 0, while Error is left out when empty. Err is likewise absent
  // from a record without an error.
  EXPECT_EQ(line.JSON(),
            R"({"Hop":3,"Name":"r1.example","IP":"192.0.2.1","ASN":123,)"
            R"("Latency":[{"Ms":5.123},{"Ms":0.0,"Error":"*"}]})");

  TraceRouteLine failed;
  failed.Err = Error::New("traceroute error: exit status 1");
  // In JSON an error shows only as an empty object; its message is found in String() alone. An
  // empty latency list is written as [], not null.
  EXPECT_EQ(failed.JSON(), R"({"Hop":0,"Name":"","IP":"","ASN":0,"Latency":[],"Err":{}})");
  EXPECT_EQ(failed.String(), " 0traceroute error: exit status 1");
}

TEST(TraceRouteLineTest, UpdatesOnlyUnsetFieldsAndReportsLookupErrors) {
  auto lookup = MakeLookup();
  TraceRouteLine line;
  line.IP = "10.0.0.1";
  line.Name = "from-output.example";
  EXPECT_FALSE(line.UpdateASN(Context::Background(), *lookup));
  EXPECT_FALSE(line.UpdateName(Context::Background(), *lookup));
  EXPECT_EQ(line.ASN, 64501u);
  EXPECT_EQ(line.Name, "from-output.example");

  TraceRouteLine unknown;
  unknown.IP = "10.9.9.9";
  EXPECT_TRUE(unknown.UpdateASN(Context::Background(), *lookup));
  EXPECT_TRUE(unknown.UpdateName(Context::Background(), *lookup));
  EXPECT_EQ(unknown.ASN, 0u);
  EXPECT_EQ(unknown.Name, "");
}

}  // namespace
}  // namespace quorvel::netpath
