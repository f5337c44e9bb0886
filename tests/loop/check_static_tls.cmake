# Checks that the library reaches at most one pointer through the initial-exec TLS model: one
# relocation of the thread pointer's offset (which marks the library as needing static TLS), and
# the variable at that offset of a pointer's size. Everything else of its TLS stays dynamic, so
# dlopen can load it.
execute_process(COMMAND readelf -rW ${LIBRARY} OUTPUT_VARIABLE relocations RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf -r failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]*(TPOFF|TPREL)[^\n]*" static "${relocations}")
list(LENGTH static count)
if(count GREATER 1)
    message(FATAL_ERROR "more than one initial-exec TLS variable:\n${static}")
endif()
if(count EQUAL 0)
    return()
endif()
# A local variable's relocation names no symbol: its addend is the variable's offset.
string(REGEX MATCH "([0-9a-f]+)$" offset "${static}")
execute_process(COMMAND readelf -sW ${LIBRARY} OUTPUT_VARIABLE symbols)
string(REGEX MATCHALL " 0*${offset} +[0-9]+ TLS " found "${symbols}")
if(NOT found)
    message(FATAL_ERROR "no TLS variable at the offset of ${static}")
endif()
foreach(symbol IN LISTS found)
    string(REGEX MATCH "([0-9]+) TLS" size "${symbol}")
    if(CMAKE_MATCH_1 GREATER 8)
        message(FATAL_ERROR "the initial-exec TLS variable takes ${CMAKE_MATCH_1} bytes: ${static}")
    endif()
endforeach()
