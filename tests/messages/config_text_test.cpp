/*
 * Builds configuration messages by hand and compares the one-line text ConfigText gives for each
 * with a fixed expected string, covering unset, empty, negative and nested fields and bytes that
 * need escaping.
 */
#include "messages/config_text.h"

#include <gtest/gtest.h>

namespace quorvel::messages {
namespace {

using monitor::v2::GetConfigResponse;

// The expected texts are what protobuf's full runtime printed for the same
// messages with ShortDebugString(), so the debug log reads as it did before
// the messages moved to the lite runtime.
TEST(ConfigTextTest, MatchesTheShortTextFormat) {
  GetConfigResponse full;
  full.set_samples(3);
  // Bytes 0x33 and 0x64 are printable, so the text reads "\3063d\001": 0xc6 becomes three octal
  // digits, then a plain "3d".
  full.set_ip_bytes(std::string("\xc6\x33\x64\x01", 4));
  // The explicit length keeps the zero bytes; as a C string this would end after four.
  full.set_ip_nat_bytes(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  full.add_base_checks("198.51.100.10");
  full.add_base_checks("ntp.example.org");
  full.add_base_checks(std::string("q\"'\\\n\r\t\x7f\x80\xc3\xa9 ?", 13));
  auto* mqtt = full.mutable_mqtt_config();
  mqtt->set_host("mqtt.test.quorvel.example");
  mqtt->set_port(8883);
  mqtt->set_jwt("***");
  mqtt->set_prefix("/devel");

  GetConfigResponse empty_parts;
  // Calling the mutable accessor alone marks the submessage present, so it prints as empty braces.
  empty_parts.mutable_mqtt_config();
  empty_parts.set_samples(-2);
  empty_parts.add_base_checks("");

  GetConfigResponse only_port;
  only_port.mutable_mqtt_config()->set_port(1);

  const struct {
    const char* name;
    // Brace initialization of the array extends the life of the temporary bound here in the
    // "empty" case.
    const GetConfigResponse& config;
    std::string text;
  } cases[] = {
      {"empty", GetConfigResponse(), ""},
      {"every field",
       full,
       R"(samples: 3 ip_bytes: "\3063d\001" ip_nat_bytes: " \001\r\270\000\000\000\000\000\000\000\000\000\000\000\001")"
       R"( base_checks: "198.51.100.10" base_checks: "ntp.example.org" base_checks: "q\"\'\\\n\r\t\177\200\303\251 ?")"
       R"( mqtt_config { host: "mqtt.test.quorvel.example" port: 8883 jwt: "***" prefix: "/devel" })"},
      {"empty entries", empty_parts, R"(samples: -2 base_checks: "" mqtt_config { })"},
      {"nested field alone", only_port, "mqtt_config { port: 1 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConfigText(c.config), c.text) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::messages
