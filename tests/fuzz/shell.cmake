# What a page posts to the shell's bridge.
qmr_fuzz(qmr_fuzz_bridge_message
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bridge_message_fuzz.cpp
  LIBS qmr_bridge_message)
# The page's calls with any arguments: the agent's commands and the built-ins.
qmr_fuzz(qmr_fuzz_page_commands
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_commands_fuzz.cpp ${PROJECT_SOURCE_DIR}/tests/fakes/test_support.cpp
  LIBS qmr_lib qmr_permissions)
if(TARGET qmr_fuzz_page_commands)
  target_include_directories(qmr_fuzz_page_commands PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
