/*
 * Reads the development-build switches from the environment and builds the simulated Bluetooth
 * radio they can ask for. ReadBuildSwitches runs once at start-up, and its simBle value is what
 * NewSimRadio later receives, together with the extra certificate authority file.
 */
#include "app/dev_switches.h"

#include <cstdlib>
#include <filesystem>

#include "ble/sim/sim.h"

namespace app {

base::Result<BuildSwitches> ReadBuildSwitches() {
  auto env = [](const char* name) -> std::string {
    const char* value = std::getenv(name);
    return value ? value : "";
  };
  BuildSwitches switches;
  switches.simBle = env("KESTREL_SIM_BLE");
  if (std::string ports = env("KESTREL_EXTRA_PORTS"); !ports.empty()) {
    // An unset or empty KESTREL_EXTRA_PORTS leaves extraPorts empty; a list that fails to parse
    // ends the whole read with that error, tagged with the variable's name.
    ASSIGN_OR_RETURN(switches.extraPorts,
                     base::WithContext("KESTREL_EXTRA_PORTS", device::ParseExtraPorts(ports)));
  }
  return switches;
}

base::Result<std::unique_ptr<ble::Radio>> NewSimRadio(const std::string& simBle,
                                                      const std::string& extraCa) {
  ble::sim::SimOptions options = ble::sim::DemoOptions();
  // "1" keeps the demo options; any other value must name an existing folder, whose loaded options
  // replace the demo ones as a whole.
  if (simBle != "1") {
    std::error_code ec;
    if (!std::filesystem::is_directory(simBle, ec)) {
      return base::Fail("KESTREL_SIM_BLE: no such folder: " + simBle);
    }
    auto loaded = ble::sim::LoadOptions(simBle);
    if (!loaded) return base::Fail(base::Error::Wrap("KESTREL_SIM_BLE", loaded.error()));
    options = std::move(*loaded);
  }
  // The simulated installer downloads from the same site as we do.
  if (options.installer.caFile.empty()) options.installer.caFile = extraCa;
  return std::unique_ptr<ble::Radio>(ble::sim::NewSimRadio(std::move(options)));
}

}  // namespace app
