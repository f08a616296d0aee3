# The sync loop and the pairing link (server link side of the core).
add_library(qmr_sync STATIC ${CMAKE_CURRENT_LIST_DIR}/sync_loop.cpp ${CMAKE_CURRENT_LIST_DIR}/pairing.cpp)
target_link_libraries(qmr_sync PUBLIC qmr_api qmr_core)
qmr_heavy(qmr_sync)
