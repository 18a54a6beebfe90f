# The XML reader of the Jovalin library: successive records, then writing
# each record compact and in lines and reading it back.
quarlo_fuzz_target(jovalin_xml_reader ${CMAKE_CURRENT_SOURCE_DIR}/jovalin_xml_reader.cpp
                   DEPS jovalin)
