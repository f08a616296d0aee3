# What a page posts to the shell's bridge.
qmr_fuzz(qmr_fuzz_bridge_message
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_message_fuzz.cpp
  LIBS qmr_bridge_message)
