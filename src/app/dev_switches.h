// The development switches that only development builds carry (the CMake
// option KESTREL_DEV_SWITCHES): KESTREL_EXTRA_PORTS and KESTREL_SIM_BLE
// with the simulated Bluetooth radio. The packaged program is built without
// them (dev_switches_none.cc) and ignores both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "ble/radio.h"
#include "device/device.h"

namespace app {

struct BuildSwitches {
  std::vector<device::Candidate> extraPorts;  // listed beside the system's ports
  std::string simBle;                         // see NewSimRadio; "" for the system's radio
};

// Read once at start-up; empty in a build without them. Fails on a port
// list that does not parse.
base::Result<BuildSwitches> ReadBuildSwitches();

// The simulated radio of KESTREL_SIM_BLE: "1" keeps the simulated devices in
// memory, anything else names the folder of their control file and results.
// The simulated installer trusts `extraCa` beside the system's authorities
// when it downloads from the site.
base::Result<std::unique_ptr<ble::Radio>> NewSimRadio(const std::string& simBle,
                                                      const std::string& extraCa);

}  // namespace app
