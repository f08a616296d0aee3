# The autostart entry reader (disk input).
qmr_fuzz(qmr_fuzz_desktop_entry
  SOURCES ${PROJECT_SOURCE_DIR}/tests/fuzz/desktop_entry_fuzz.cpp ${PROJECT_SOURCE_DIR}/platform/system/autostart.cpp
  LIBS qmr_support)
if(TARGET qmr_fuzz_desktop_entry)
  target_include_directories(qmr_fuzz_desktop_entry PRIVATE ${PROJECT_SOURCE_DIR})
endif()
