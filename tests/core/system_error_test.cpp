/*
 * Checks how an errno value becomes an error and is recognised again later. The number is stored
 * as the code of a system-kind error, with the operation and the system's text as its message.
 * Recognition searches the wrapped layers for that kind and compares the code, so neither matching
 * text nor an equal number under another kind is enough.
 */
#include "core/system_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <future>
#include <system_error>

#include "core/backoff.h"

namespace quorvel {
namespace {

TEST(SystemError, OneTextFormWithTheSystemTextInLowerCase) {
  struct Case {
    std::string op;
    int errno_value;
    std::string want;
  };
  // Only the first letter is lowered, so "Remote I/O error" keeps its I/O. An empty operation
  // drops the colon as well, and a number the system does not know still gets a text.
  const Case cases[] = {
      {"open /var/lib/quorvel/state.json", ENOENT, "open /var/lib/quorvel/state.json: no such file or directory"},
      {"mkdir /etc/x", EACCES, "mkdir /etc/x: permission denied"},
      {"read /tmp/d", EISDIR, "read /tmp/d: is a directory"},
      {"", ECONNREFUSED, "connection refused"},
      // An acronym keeps its capitals.
      {"stat x", EDOTDOT, "stat x: RFS specific error"},
      {"io", EREMOTEIO, "io: remote I/O error"},
      {"x", 99999, "x: unknown error 99999"},
  };
  for (const Case& c : cases) {
    Error err = SystemError(c.op, c.errno_value);
    EXPECT_EQ(err.message(), c.want) << c.errno_value;
    EXPECT_EQ(err.kind(), ErrorKind::kSystem);
    EXPECT_EQ(err.code(), c.errno_value);
  }
  EXPECT_EQ(SystemError(ENOSPC).message(), "no space left on device");
  EXPECT_EQ(SystemErrorText(EMFILE), "too many open files");
}

TEST(SystemError, ErrnoIsFoundThroughEveryKindOfWrapping) {
  const Error full = SystemError("write /var/lib/x/state.json.tmp.0", ENOSPC);
  struct Case {
    const char* name;
    Error err;
  };
  // The joined case puts the system error second, so the search has to go on past a member that
  // has no errno.
  const Case cases[] = {
      {"itself", full},
      {"wrapped twice", Error::Wrap("saving state", Error::Wrap("replace", full))},
      {"network", Error::Network("dial udp 198.51.100.1:123", full)},
      {"with cause", Error::WithCause("state file (not saved)", full)},
      {"joined", Error::Wrap("outer", Error::Join({Error::New("other"), full}))},
      {"permanent", Permanent(full)},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(IsErrno(c.err, ENOSPC)) << c.name;
    // A second errno shows that the number is compared, not merely the presence of a system error.
    EXPECT_FALSE(IsErrno(c.err, ENOENT)) << c.name;
    EXPECT_EQ(c.err.Find(ErrorKind::kSystem).code(), ENOSPC) << c.name;
  }
}

TEST(SystemError, OnlySystemErrorsCarryAnErrno) {
  // The same number in another kind's code, or the same text, is not it:
  // a Connect "unknown" (2) is not ENOENT.
  EXPECT_FALSE(IsErrno(Error::Typed(ErrorKind::kConnect, ENOENT, "unknown: x"), ENOENT));
  EXPECT_FALSE(IsErrno(Error::New("open x: no such file or directory"), ENOENT));
  // Zero matches neither success nor an error without an errno, although a default code could
  // easily equal it.
  EXPECT_FALSE(IsErrno(Error(), 0));
  EXPECT_FALSE(IsErrno(Error::New("x"), 0));
}

TEST(SystemError, StandardLibraryFailuresKeepTheirErrnoWhenTheyHaveOne) {
  // What std::thread throws when the process is at its thread limit.
  const Error no_thread = SystemError("could not start a task", std::system_error(EAGAIN, std::generic_category()));
  EXPECT_EQ(no_thread.message(), "could not start a task: resource temporarily unavailable");
  EXPECT_TRUE(IsErrno(no_thread, EAGAIN));

  // Another category's code is no errno: its own text, no errno claimed.
  const std::system_error broken(std::make_error_code(std::future_errc::broken_promise));
  const Error other = SystemError("result", broken);
  EXPECT_EQ(other.message(), std::string("result: ") + broken.what());
  // Codes of different categories overlap as plain integers, so accepting this one would report an
  // unrelated system failure.
  EXPECT_FALSE(IsErrno(other, static_cast<int>(std::future_errc::broken_promise)));
}

}  // namespace
}  // namespace quorvel
