# Bluetooth: the command values a phone writes.
qmr_fuzz(fuzz_ble_command SOURCES ${CMAKE_CURRENT_LIST_DIR}/ble_command_fuzz.cpp LIBS qmr_ble_protocol)
