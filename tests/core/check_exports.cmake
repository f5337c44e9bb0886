# Checks the dynamic symbol table of libtarn: the public classes are exported, the internal
# ones are not.
execute_process(COMMAND nm -DC --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
foreach(class CEnvelope CLocalManager CSinchronusAndSequentialDispatcher TarnUtilities)
    if(NOT symbols MATCHES "tarn::${class}::")
        message(FATAL_ERROR "${class} is not exported")
    endif()
endforeach()
if(symbols MATCHES "CEmptySender")
    message(FATAL_ERROR "CEmptySender is exported")
endif()
