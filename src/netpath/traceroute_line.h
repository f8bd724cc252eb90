// TraceRouteLine is one hop record of a trace: one responder of one hop, with
// its probe results, or an error record that carries only Err. Records are
// built by TracerouteParser (parser.h) and delivered by Traceroute
// (traceroute.h); batch processing logs them.
//
// A plain value type; safe to copy. UpdateASN and UpdateName may run at the
// same time on one record (they write different fields), nothing else may.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "netpath/latency.h"
#include "netpath/name_lookup.h"

namespace quorvel::netpath {

struct TraceRouteLine {
  // Hop number (TTL); 0 in an error record.
  int Hop = 0;
  // Host name from the output or the reverse lookup; may be empty.
  std::string Name;
  // Responder address as printed; empty when no probe was answered.
  std::string IP;
  // Autonomous system number; 0 when unknown.
  uint32_t ASN = 0;
  std::vector<::quorvel::netpath::Latency> Latency;
  // Set only in an error record.
  ::quorvel::Error Err;

  // " 3 (192.0.2.1) AS123  5.123  5.456": hop right-aligned in two
  // characters, name, address in parentheses, AS number when known, the
  // probe results two blanks apart, and the error text of an error record.
  std::string String() const;
  // The bytes of String().
  std::vector<uint8_t> Bytes() const;
  // {"Hop":3,"Name":"","IP":"192.0.2.1","ASN":123,"Latency":[{"Ms":5.123}]}
  // "Error" of a probe is left out when empty; "Err" is left out without an
  // error and is an empty object with one (its text is not carried).
  std::string JSON() const;

  // Fill ASN / Name from `lookup` when they are still unset; return the
  // lookup's error (the field is then left as it was).
  ::quorvel::Error UpdateASN(const Context& ctx, NameLookup& lookup);
  ::quorvel::Error UpdateName(const Context& ctx, NameLookup& lookup);
};

}  // namespace quorvel::netpath
