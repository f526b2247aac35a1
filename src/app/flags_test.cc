/*
 * Table tests of FlagSet parsing and help text, and of SplitHostPort from the loopback listener.
 * Each parse builds a fresh FlagSet bound to its own Parsed record, so a case sees only its own
 * arguments on top of the defaults set there.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/loopback.h"

namespace app {
namespace {

// These defaults are what Usage prints, since String records the target's value at registration.
struct Parsed {
  bool headless = false;
  std::string listen = "127.0.0.1:0";
  FlagSet::Outcome outcome;
  std::string err;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet f("kestrel");
  f.Bool("headless", &p.headless, "Serve headless");
  f.String("listen", &p.listen, "Loopback listener");
  p.outcome = f.Parse(args, p.err);
  return p;
}

TEST(Flags, ParsesLikeTheStandardOptionParser) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool headless;
    std::string listen;
    // Only the first line of err is compared with problem, because the usage text follows it.
    std::string problem;
  } cases[] = {
      {{}, FlagSet::Outcome::kOk, false, "127.0.0.1:0", ""},
      {{"-headless", "-listen", "127.0.0.1:9"}, FlagSet::Outcome::kOk, true, "127.0.0.1:9", ""},
      {{"--headless=false", "--listen=x"}, FlagSet::Outcome::kOk, false, "x", ""},
      {{"-headless=maybe"},
       FlagSet::Outcome::kError,
       false,
       "127.0.0.1:0",
       "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-nope"},
       FlagSet::Outcome::kError,
       false,
       "127.0.0.1:0",
       "flag provided but not defined: -nope"},
      {{"-listen"},
       FlagSet::Outcome::kError,
       false,
       "127.0.0.1:0",
       "flag needs an argument: -listen"},
      {{"-h"}, FlagSet::Outcome::kHelp, false, "127.0.0.1:0", ""},
      {{"-help"}, FlagSet::Outcome::kHelp, false, "127.0.0.1:0", ""},
      {{"stray", "-headless"}, FlagSet::Outcome::kOk, false, "127.0.0.1:0", ""},
  };
  // The "stray" case checks that parsing stops at the first non-option, so the later -headless
  // stays false and unparsed.
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.headless, c.headless) << label;
    EXPECT_EQ(p.listen, c.listen) << label;
    if (!c.problem.empty()) {
      EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.problem) << label;
    }
    // Every help and error outcome must carry the usage text.
    if (c.outcome != FlagSet::Outcome::kOk) {
      EXPECT_NE(p.err.find("Usage of kestrel:"), std::string::npos);
    }
  }
}

TEST(Flags, UsageListsOptionsByName) {
  Parsed p = Parse({"-h"});
  // The help lists -headless before -listen; neither name is one letter, so each help text sits on
  // an indented second line, and only the string flag shows its default.
  EXPECT_EQ(p.err,
            "Usage of kestrel:\n"
            "  -headless\n    \tServe headless\n"
            "  -listen string\n    \tLoopback listener (default \"127.0.0.1:0\")\n");
}

// An unbracketed IPv6 address with a port and an address without a port are both refused; for
// accepted inputs only the host is checked.
TEST(Loopback, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
  } cases[] = {{"127.0.0.1:0", true, "127.0.0.1"},
               {"localhost:0", true, "localhost"},
               {"[::1]:0", true, "::1"},
               {"::1:0", false, ""},
               {"127.0.0.1", false, ""}};
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(SplitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
    }
  }
}

}  // namespace
}  // namespace app
