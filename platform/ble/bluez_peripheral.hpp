// The peripheral library over BlueZ (system D-Bus, GDBus): a GATT
// application registered with GattManager1, an LEAdvertisement1 registered
// with LEAdvertisingManager1, power from Adapter1. Each peripheral keeps its
// own bus connection and a thread running its GLib main context.
#pragma once

#include <memory>

#include "platform/ble/peripheral.hpp"

namespace qmr::ble {

// The factory the agent's setup hands to ble_supervisor.
std::shared_ptr<PeripheralFactory> make_bluez_peripheral_factory();

}  // namespace qmr::ble
