// The port every client takes from KORVANE_PORT when given none.

#include <korvane/client.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(PortFromEnvironment, ReadsTheLeadingNumberAndRefusesWhatNoClientCanUse) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    std::optional<std::uint16_t> port;  // nullopt: refused
    std::string message;
  };
  // Two refusals are told apart: "70000" and "-1" read as numbers but fall outside 1 to 65535,
  // while "junk", "" and the overlong "99999999999" count as no number at all.
  const std::vector<Case> cases = {
      {std::nullopt, korvane::default_port, ""},
      {"7000", 7000, ""},
      {" 7000abc", 7000, ""},
      {"65535", 65535, ""},
      {"1", 1, ""},
      {"0", std::nullopt, "KORVANE_PORT=\"0\" is not a port a client can use (1 to 65535)"},
      {"70000", std::nullopt, "KORVANE_PORT=\"70000\" is not a port a client can use (1 to 65535)"},
      {"-1", std::nullopt, "KORVANE_PORT=\"-1\" is not a port a client can use (1 to 65535)"},
      {"junk", std::nullopt, "KORVANE_PORT=\"junk\" is not a port number"},
      {"", std::nullopt, "KORVANE_PORT=\"\" is not a port number"},
      {"99999999999", std::nullopt, "KORVANE_PORT=\"99999999999\" is not a port number"},
  };
  for (const Case& c : cases) {
    // The trace shows an unset variable as "(unset)", so that it differs from the case of an empty
    // value.
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // Each case sets or clears the variable itself, so no value carries over from the case before.
    if (c.value) {
      ::setenv("KORVANE_PORT", c.value->c_str(), 1);
    } else {
      ::unsetenv("KORVANE_PORT");
    }
    if (c.port) {
      EXPECT_EQ(korvane::port_from_environment(), *c.port);
      continue;
    }
    try {
      korvane::port_from_environment();
      // Reached only when nothing was thrown; without it, a wrongly accepted value would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const korvane::Error& e) {
      EXPECT_EQ(e.kind(), korvane::ErrorKind::invalid_argument);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  ::unsetenv("KORVANE_PORT");
}

TEST(CloseWait, GrowsWithWhatIsUnacknowledgedUpToTheLinger) {
  using korvane::Timeout;
  EXPECT_EQ(korvane::close_wait(0), korvane::default_timeout);
  // One unit of Timeout is added per KiB: 1048576 / 1024 = 1024.
  EXPECT_EQ(korvane::close_wait(1024 * 1024), korvane::default_timeout + Timeout{1024});
  EXPECT_EQ(korvane::close_wait(1024 * 1024, Timeout{500}), Timeout{1524});
  // 32 MiB alone would add 32768, so the third argument caps the wait at 300.
  EXPECT_EQ(korvane::close_wait(32 * 1024 * 1024, korvane::default_timeout, Timeout{300}), Timeout{300});
  // The linger is a ceiling, not a minimum: with nothing unacknowledged, 5000 does not lengthen
  // the wait.
  EXPECT_EQ(korvane::close_wait(0, korvane::default_timeout, Timeout{5000}), korvane::default_timeout);
}

}  // namespace
