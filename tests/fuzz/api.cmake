# Parsers of what the server sends: the records and the WebSocket texts.
qmr_fuzz(fuzz_api_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_records_fuzz.cpp LIBS qmr_api_records)
qmr_fuzz(fuzz_realtime_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_text_fuzz.cpp LIBS qmr_realtime_message)
# The response rule of the four calls, from status and body to record or error.
qmr_fuzz(qmr_fuzz_api_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_answer_fuzz.cpp LIBS qmr_api)
# A received text through handle_text, with its lock, wake-up, log and reply.
qmr_fuzz(qmr_fuzz_realtime_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/realtime_session_fuzz.cpp LIBS qmr_realtime)
