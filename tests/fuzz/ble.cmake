# Bluetooth: the command values a phone writes.
qmr_fuzz(fuzz_ble_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/ble_command_fuzz.cpp LIBS qmr_ble_protocol)
# What bluetoothd sends the backend: request options and values, signals, the adapter list.
qmr_fuzz(qmr_fuzz_bluez_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/bluez_input_fuzz.cpp LIBS qmr_ble_bluez_parse)
