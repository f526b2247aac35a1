// The packaged program: no development switches, no simulated radio.
#include "app/dev_switches.h"

namespace app {

base::Result<BuildSwitches> ReadBuildSwitches() { return BuildSwitches{}; }

base::Result<std::unique_ptr<ble::Radio>> NewSimRadio(const std::string&, const std::string&) {
  return base::Fail("this build has no simulated radio");
}

}  // namespace app
