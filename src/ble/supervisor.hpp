// The Bluetooth task: waits until a paired phone asks for proximity alerts,
// then keeps the peripheral running for the life of the process.
#pragma once

#include <memory>
#include <string>

#include "ble/proximity.hpp"
#include "core/core.hpp"
#include "platform/ble/peripheral.hpp"
#include "support/runtime.hpp"

namespace qmr::ble {

// Never returns.
rt::Task<void> ble_supervisor(std::shared_ptr<Core> core, std::shared_ptr<PeripheralFactory> factory,
                              BleTimings timings = {});

// Starts the peripheral and runs its loop; returns only when the start-up
// fails, with the failure text.
rt::Task<std::string> run_peripheral(std::shared_ptr<Core> core, std::shared_ptr<PeripheralFactory> factory,
                                     BleTimings timings = {});

}  // namespace qmr::ble
