# One sync cycle's three requests against the development server over TLS.
if(TARGET qmr_devserver)
  add_executable(bench_net_sync_cycle ${CMAKE_CURRENT_LIST_DIR}/net_sync_cycle.cpp
                 ${PROJECT_SOURCE_DIR}/tests/fakes/net_test_ca.cpp)
  target_include_directories(bench_net_sync_cycle PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_net_sync_cycle PRIVATE qmr_net qmr_devserver)
  qmr_heavy(bench_net_sync_cycle)
endif()
