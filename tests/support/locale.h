// Test support: the process under a single-byte Latin-1 locale, where the
// <cctype> classes call bytes such as 0xC3 ("Ã") and 0xE9 ("é") letters, as
// they would for an owner whose desktop runs such a locale.
#pragma once

#include <string>

#include "support/process.h"

namespace testsupport {

// Builds fr_FR.ISO-8859-1 from the system's locale sources into a private
// folder and switches the whole process to it until destroyed.
class Latin1Locale {
 public:
  Latin1Locale();
  ~Latin1Locale();
  Latin1Locale(const Latin1Locale&) = delete;
  Latin1Locale& operator=(const Latin1Locale&) = delete;

  // "" when the locale is in force, else why it is not.
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  std::string before_;  // the locale to go back to
  std::string failure_;
};

}  // namespace testsupport
