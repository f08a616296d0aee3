# Parsers of what the server sends: the records and the WebSocket texts.
qmr_fuzz(fuzz_api_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_records_fuzz.cpp LIBS qmr_api_records)
qmr_fuzz(fuzz_realtime_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_text_fuzz.cpp LIBS qmr_realtime_message)
