# The update facility's parsers: release description, signature, public key,
# updater settings and versions.
qmr_fuzz(fuzz_update_parsers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_parsers_fuzz.cpp
  LIBS qmr_update_parse)
