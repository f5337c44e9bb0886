# Checks that libtarn exports exactly the symbols of Tarn's own that library/exported_symbols.txt
# names, so that every change of the ABI is a visible, reviewed change of that list. Symbols of
# the standard library that the compiler emits for templates are left out: they follow from the
# code, not from what Tarn offers. With -DUPDATE=ON the list is written afresh instead.
execute_process(COMMAND nm -DC --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE table RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

# A posix line is "name type value size"; the name itself holds blanks. Weak functions ("W") are
# inline code the optimiser chose to keep, and differ between build types.
string(REPLACE ";" "\\;" table "${table}")
string(REPLACE "\n" ";" lines "${table}")
set(symbols "")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^(.+) ([A-Za-z]) [0-9a-f]+( [0-9a-f]+)?$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(type "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for|non-virtual thunk to|virtual thunk to) " "" owner "${name}")
    if(owner MATCHES "^tarn::" AND NOT type STREQUAL "W")
        list(APPEND symbols "${name}")
    endif()
endforeach()
list(REMOVE_DUPLICATES symbols)
list(SORT symbols)
list(JOIN symbols "\n" exported)
set(exported "${exported}\n")

if(UPDATE)
    file(WRITE ${LIST} "${exported}")
    return()
endif()
file(READ ${LIST} expected)
if(NOT exported STREQUAL expected)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/exported_symbols.txt "${exported}")
    execute_process(COMMAND diff -u ${LIST} ${CMAKE_CURRENT_BINARY_DIR}/exported_symbols.txt)
    message(FATAL_ERROR "libtarn's exported symbols differ from ${LIST} (above, + is new). If "
        "the change of the ABI is meant, write the list afresh with the target update_exports.")
endif()
# The placeholder stays internal: only its type, constructor and destructor are exported, for
# the transports in libraries of their own.
string(REGEX REPLACE "(non-virtual thunk to |typeinfo for |typeinfo name for |vtable for )?tarn::CEmptySender(::~?CEmptySender\\([^\n]*\\))?\n"
       "" others "${exported}")
if(others MATCHES "CEmptySender")
    message(FATAL_ERROR "CEmptySender is exported beyond its constructor and destructor")
endif()
