/*
 * Resolves an address to its AS number and host names with c-ares. GetASN and GetNames turn the
 * address into a query, and RunChannel drives it on a private channel until it ends, is cancelled
 * or reaches the deadline. The reply callbacks copy results into an Answer on the caller's stack
 * and set the finished flag that stops the loop. The free functions at the end forward to one
 * shared DnsNameLookup.
 */
#include "netpath/netinfo.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <functional>
#include <mutex>

#include "core/ip_address.h"

namespace quorvel::netpath {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

Error LookupError(std::string_view name, int status) {
  return Error::New("lookup " + std::string(name) + ": " + ares_strerror(status));
}

Error EnsureLibrary() {
  // A static local is initialised once even with concurrent callers; a failure is remembered and
  // returned to every later lookup.
  static int status = ares_library_init(ARES_LIB_INIT_ALL);
  if (status != ARES_SUCCESS) return Error::New(std::string("c-ares: ") + ares_strerror(status));
  return {};
}

// Runs one c-ares query on a channel of its own. `start` issues the query;
// its callback must set `*finished` when the query's callback has run. The
// loop waits on the channel's sockets and on an eventfd that the context's
// cancellation writes, so a cancelled lookup returns at once.
Error RunChannel(const Context& ctx, const DnsSettings& settings,
                 const std::function<void(ares_channel, bool* finished)>& start) {
  if (Error err = EnsureLibrary()) return err;
  if (ctx.Done()) return ctx.Err();

  ares_options options{};
  options.timeout = static_cast<int>(settings.try_timeout.count());
  options.tries = settings.tries;
  ares_channel channel = nullptr;
  // c-ares reads only the option fields named in the mask; the other settings come from the system
  // configuration.
  int status = ares_init_options(&channel, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
  if (status != ARES_SUCCESS) return Error::New(std::string("dns init: ") + ares_strerror(status));

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ares_destroy(channel);
    return Error::New("dns: eventfd failed");
  }
  bool finished = false;
  {
    // The registration ends with this block, before wake is closed, because a later write could
    // hit a reused descriptor number.
    CancelRegistration on_cancel = ctx.OnCancel([wake] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
    // The query may complete inside this call, for example on a bad name or a hosts file entry, so
    // the loop tests finished before it polls.
    start(channel, &finished);
    const auto deadline = std::chrono::steady_clock::now() + settings.lookup_timeout;
    while (!finished && !ctx.Done()) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;

      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      // The sockets are asked for again on each pass, since c-ares may open or close some while
      // processing.
      int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM + 1];
      int socket_of[ARES_GETSOCK_MAXNUM + 1];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[n] = {socks[i], events, 0};
        socket_of[n] = socks[i];
        n++;
      }
      // The eventfd takes the slot after the n sockets. The loop below stops before it, as its
      // only task is to end poll so that the context is checked again.
      fds[n] = {wake, POLLIN, 0};

      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      timeval max_tv{static_cast<time_t>(left.count() / 1000000),
                     static_cast<suseconds_t>(left.count() % 1000000)};
      timeval tv_buf{};
      // Yields the shorter of c-ares's next retry time and the time left for the whole lookup.
      timeval* tv = ares_timeout(channel, &max_tv, &tv_buf);
      // Microseconds are rounded up: 1500 gives (1500 + 999) / 1000 = 2 ms. Rounding down would
      // turn the last fraction into zero time-outs and a busy loop.
      int timeout_ms = static_cast<int>(tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000);

      int ready = poll(fds, n + 1, timeout_ms);
      // An interrupted poll is handled like a time-out; other failures end the lookup.
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        // Let c-ares notice its own time-outs and move to the next server.
        ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        continue;
      }
      for (nfds_t i = 0; i < n; i++) {
        if (fds[i].revents == 0) continue;
        // Errors and hang-ups count as readable, so that c-ares reads the socket and learns of the
        // failure.
        bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
        bool writable = fds[i].revents & POLLOUT;
        ares_process_fd(channel, readable ? socket_of[i] : ARES_SOCKET_BAD,
                        writable ? socket_of[i] : ARES_SOCKET_BAD);
      }
    }
    // Ends a query still in flight: its callback runs now with
    // ARES_ECANCELLED, before the channel and the state it writes go away.
    if (!finished) ares_cancel(channel);
  }
  ares_destroy(channel);
  close(wake);
  // Cancellation wins even if an answer arrived in the meantime.
  if (ctx.Done()) return ctx.Err();
  if (!finished) return Error::New("dns: lookup timed out");
  return {};
}

}  // namespace

Result<std::string> ReversedAddress(std::string_view address) {
  auto ip = IPAddress::Parse(address);
  if (!ip.ok() || !ip->IsValid()) return Error::New("could not parse IP");
  IPAddress plain = ip->Unmap();
  std::string out;
  if (plain.Is4()) {
    auto b = plain.As4();
    for (int i = 3; i >= 0; i--) {
      out += std::to_string(b[i]);
      if (i > 0) out += '.';
    }
    return out;
  }
  auto b = plain.As16();
  for (int i = 15; i >= 0; i--) {
    // The low nibble goes first because the whole order is reversed: the leading bytes 20 01 0d b8
    // end the name as "8.b.d.0.1.0.0.2".
    out += kHexDigits[b[i] & 0x0f];
    out += '.';
    out += kHexDigits[b[i] >> 4];
    if (i > 0) out += '.';
  }
  return out;
}

Result<std::string> AsnQueryName(std::string_view address, std::string_view zone) {
  auto reversed = ReversedAddress(address);
  if (!reversed.ok()) return reversed.error();
  return *reversed + "." + std::string(zone);
}

Result<uint32_t> ParseAsnText(std::string_view text) {
  // Without a blank, find returns npos and substr keeps the whole text.
  std::string_view number = text.substr(0, text.find(' '));
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Error::New("parsing \"" + std::string(number) + "\": value out of range");
  }
  // The number must be used up completely, so "64500|" and "AS64500" are rejected, as is an empty
  // text.
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
    return Error::New("parsing \"" + std::string(number) + "\": invalid syntax");
  }
  return value;
}

DnsNameLookup::DnsNameLookup(DnsSettings settings) : settings_(std::move(settings)) {}

Result<uint32_t> DnsNameLookup::GetASN(const Context& ctx, std::string_view address) {
  auto name = AsnQueryName(address, settings_.asn_zone);
  if (!name.ok()) return name.error();

  // c-ares gets a pointer to this local, so the callback has to run before the function returns;
  // RunChannel ensures that by cancelling an unfinished query.
  struct Answer {
    bool* finished = nullptr;
    int status = ARES_SUCCESS;
    std::vector<std::string> records;
  } answer;
  // It captures nothing, so it converts to the plain function pointer c-ares expects; its state
  // arrives through arg.
  auto on_reply = [](void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* a = static_cast<Answer*>(arg);
    a->status = status;
    if (status == ARES_SUCCESS) {
      ares_txt_ext* txt = nullptr;
      a->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
      // A record may come in several strings; they belong together.
      for (ares_txt_ext* t = txt; t; t = t->next) {
        // A new entry begins only at a record start, so "64500 | 198." and "51.100.0/24" from one
        // record are joined.
        if (t->record_start || a->records.empty()) a->records.emplace_back();
        a->records.back().append(reinterpret_cast<const char*>(t->txt), t->length);
      }
      if (txt) ares_free_data(txt);
    }
    *a->finished = true;
  };
  Error err = RunChannel(ctx, settings_, [&](ares_channel channel, bool* finished) {
    answer.finished = finished;
    ares_query(channel, name->c_str(), C_IN, T_TXT, on_reply, &answer);
  });
  // ARES_ENODATA means the name exists without a TXT record and leads to 0 below; a name that does
  // not exist remains an error.
  if (!err && answer.status != ARES_SUCCESS && answer.status != ARES_ENODATA) {
    err = LookupError(*name, answer.status);
  }
  if (err) return Error::Wrap("could not lookup asn", err);
  if (answer.records.empty()) return uint32_t{0};
  // Only the first record counts when the zone returns several.
  return ParseAsnText(answer.records.front());
}

Result<std::vector<std::string>> DnsNameLookup::GetNames(const Context& ctx, std::string_view address) {
  auto ip = IPAddress::Parse(address);
  if (!ip.ok() || !ip->IsValid()) return Error::New("could not parse IP");
  IPAddress plain = ip->Unmap();
  // The length has to fit the family passed with it: 4 bytes for AF_INET, 16 for AF_INET6.
  std::string bytes = plain.Bytes();

  struct Answer {
    bool* finished = nullptr;
    int status = ARES_SUCCESS;
    std::vector<std::string> names;
  } answer;
  auto on_reply = [](void* arg, int status, int, hostent* host) {
    auto* a = static_cast<Answer*>(arg);
    a->status = status;
    if (status == ARES_SUCCESS && host) {
      // c-ares frees the host entry after the callback, so the names are copied.
      if (host->h_name) a->names.emplace_back(host->h_name);
      for (char** alias = host->h_aliases; alias && *alias; alias++) a->names.emplace_back(*alias);
    }
    *a->finished = true;
  };
  Error err = RunChannel(ctx, settings_, [&](ares_channel channel, bool* finished) {
    answer.finished = finished;
    ares_gethostbyaddr(channel, bytes.data(), static_cast<int>(bytes.size()),
                       plain.Is4() ? AF_INET : AF_INET6, on_reply, &answer);
  });
  if (err) return err;
  // Unlike in GetASN, a reply without data is an error here too.
  if (answer.status != ARES_SUCCESS) return LookupError(plain.String(), answer.status);
  // Dots are removed before the comparison below, so "a.example." and "a.example" count as one
  // name.
  for (auto& name : answer.names) {
    while (!name.empty() && name.back() == '.') name.pop_back();
  }
  // c-ares lists the first PTR name both as the host name and among the
  // aliases; every name is returned once, in answer order.
  std::vector<std::string> names;
  for (auto& name : answer.names) {
    // A name that was only a dot is empty by now and is dropped.
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::shared_ptr<NameLookup> DefaultNameLookup() {
  // Created on first use and then shared by all callers.
  static const std::shared_ptr<NameLookup> lookup = std::make_shared<DnsNameLookup>();
  return lookup;
}

Result<uint32_t> GetASN(const Context& ctx, std::string_view address) {
  return DefaultNameLookup()->GetASN(ctx, address);
}

Result<std::vector<std::string>> GetNames(const Context& ctx, std::string_view address) {
  return DefaultNameLookup()->GetNames(ctx, address);
}

}  // namespace quorvel::netpath
