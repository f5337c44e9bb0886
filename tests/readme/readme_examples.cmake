# Run by ctest in script mode: takes the C++ blocks of the README's section "Three ways to
# call" in their order, builds them as one program with warnings as errors, runs it and checks
# what it prints.
cmake_minimum_required(VERSION 3.25)

file(READ ${README} readme)
string(FIND "${readme}" "\n## Three ways to call\n" start)
if(start EQUAL -1)
    message(FATAL_ERROR "README.md has no section \"Three ways to call\"")
endif()
string(SUBSTRING "${readme}" ${start} -1 section)
string(SUBSTRING "${section}" 1 -1 rest)
string(FIND "${rest}" "\n## " end)
if(NOT end EQUAL -1)
    math(EXPR end "${end} + 2") # past the line end before the next heading
endif()
string(SUBSTRING "${section}" 0 ${end} section)

set(program "")
set(blocks 0)
while(TRUE)
    string(FIND "${section}" "```cpp\n" open)
    if(open EQUAL -1)
        break()
    endif()
    math(EXPR open "${open} + 7")
    string(SUBSTRING "${section}" ${open} -1 section)
    string(FIND "${section}" "```\n" close)
    string(SUBSTRING "${section}" 0 ${close} block)
    string(APPEND program "${block}\n")
    math(EXPR blocks "${blocks} + 1")
    string(SUBSTRING "${section}" ${close} -1 section)
    string(SUBSTRING "${section}" 4 -1 section)
endwhile()
if(blocks LESS 4)
    message(FATAL_ERROR "expected the three examples and their set-up, found ${blocks} blocks")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/examples.cpp "${program}")
get_filename_component(libdir ${LIBRARY} DIRECTORY)
separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
execute_process(
    COMMAND ${CXX} -std=c++20 -Wall -Wextra -Wpedantic -Werror ${flags} -I${INCLUDE_DIR}
        ${WORK_DIR}/examples.cpp ${LIBRARY} -Wl,-rpath,${libdir} -o ${WORK_DIR}/examples
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the README's examples do not compile:\n${out}\n${err}")
endif()
execute_process(COMMAND ${WORK_DIR}/examples
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "wait: 60\ncallback: 60\ncoroutine: 60\n")
    message(FATAL_ERROR "the README's examples exited ${rc} and printed:\n${out}\n${err}")
endif()
