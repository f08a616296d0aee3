# The state file reader and the power tool's parser (disk and tool input).
qmr_fuzz(qmr_fuzz_state_file SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/state_file_fuzz.cpp LIBS qmr_state)
qmr_fuzz(qmr_fuzz_pmset SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/pmset_fuzz.cpp LIBS qmr_probe_parse qmr_json_reader)
# scutil and sw_vers output: the computer's name and the OS label, where they travel.
qmr_fuzz(qmr_fuzz_os_label SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/os_label_fuzz.cpp
  LIBS qmr_lib qmr_api_records qmr_ble_protocol)
