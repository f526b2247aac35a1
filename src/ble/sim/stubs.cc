#include "ble/sim/kestrel.h"
namespace ble::sim {
std::unique_ptr<Protocol> NewWifiSetup(Host&) { return nullptr; }
std::unique_ptr<Protocol> NewWorkCard(Host&) { return nullptr; }
}  // namespace ble::sim
