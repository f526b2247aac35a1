#include "support/locale.h"

#include <clocale>
#include <cstdlib>

namespace testsupport {

namespace {
constexpr char kName[] = "fr_FR.ISO-8859-1";
}

Latin1Locale::Latin1Locale() {
  const char* current = std::setlocale(LC_ALL, nullptr);
  before_ = current ? current : "C";
  // Built at run time: a minimal system carries no compiled locale but C.
  auto built = Run({"/usr/bin/localedef", "-i", "fr_FR", "-f", "ISO-8859-1", dir_ / kName});
  if (built.status != 0) {
    failure_ = "localedef failed (the locales package holds its sources): " + built.err;
    return;
  }
  ::setenv("LOCPATH", dir_.path().c_str(), 1);
  if (!std::setlocale(LC_ALL, kName)) failure_ = std::string("setlocale refused ") + kName;
}

Latin1Locale::~Latin1Locale() {
  std::setlocale(LC_ALL, before_.c_str());
  ::unsetenv("LOCPATH");
}

}  // namespace testsupport
