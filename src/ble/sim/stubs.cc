/*
 * Supplies a NewWifiSetup that builds no protocol and returns null.
 */
#include "ble/sim/kestrel.h"
namespace ble::sim {
std::unique_ptr<Protocol> NewWifiSetup(Host&) { return nullptr; }
}  // namespace ble::sim
