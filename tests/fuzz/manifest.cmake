# The window's custom scheme hands request paths from the page to the serving
# rule; the URL opener gets URLs from the page; asset bodies go through Brotli.
qmr_fuzz(qmr_fuzz_asset_serving
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_asset_serving.cpp
  LIBS qmr_asset_table PkgConfig::BROTLI)
if(TARGET qmr_fuzz_asset_serving)
  target_include_directories(qmr_fuzz_asset_serving PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endif()
qmr_fuzz(qmr_fuzz_url_scope
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/manifest_url_scope.cpp
  LIBS qmr_permissions)
