# The state file reader and the power tool's parser (disk and tool input).
qmr_fuzz(qmr_fuzz_state_file SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/state_file_fuzz.cpp LIBS qmr_state)
qmr_fuzz(qmr_fuzz_pmset SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/pmset_fuzz.cpp LIBS qmr_probe_parse)
