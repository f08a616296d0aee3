# URL helpers of the server link.
qmr_fuzz(net_url_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_url_fuzz.cpp LIBS qmr_url)
