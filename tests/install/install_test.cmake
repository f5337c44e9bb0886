# Run by ctest in script mode. Fails with a message on the first step that goes wrong.
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(JOIN " " line ${ARGN})
        message(FATAL_ERROR "${line}\nexited ${rc}\n${out}\n${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# The consumer prints one known line; anything else means it did not run against libtarn. It
# runs without LD_LIBRARY_PATH: its run path alone has to lead to the library.
function(expect_consumer_output exe)
    run(${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${exe})
    if(NOT run_output STREQUAL "tarn consumer: 3:5:3:appinboxx:y 127.0.0.1:5230\n")
        message(FATAL_ERROR "${exe} printed:\n${run_output}")
    endif()
endfunction()

# Installed as the README says, stripped of debug information.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component tarn --strip)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component tarnctl --strip)

# The library is installed under its SONAME with the versioned file behind it.
file(GLOB libraries LIST_DIRECTORIES false ${prefix}/lib*/libtarn.so.${VERSION})
list(LENGTH libraries found)
if(NOT found EQUAL 1)
    message(FATAL_ERROR "expected one libtarn.so.${VERSION} under ${prefix}, found: ${libraries}")
endif()
get_filename_component(libdir ${libraries} DIRECTORY)
foreach(link libtarn.so libtarn.so.${VERSION_MAJOR})
    if(NOT IS_SYMLINK ${libdir}/${link})
        message(FATAL_ERROR "${libdir}/${link} is not a link to the library")
    endif()
endforeach()
run(readelf -S --wide ${libraries})
if(run_output MATCHES "\\.debug_")
    message(FATAL_ERROR "the installed libtarn carries debug information:\n${run_output}")
endif()
run(readelf -d ${libraries})
if(NOT run_output MATCHES "SONAME[^\n]*\\[libtarn\\.so\\.${VERSION_MAJOR}\\]")
    message(FATAL_ERROR "libtarn has no SONAME libtarn.so.${VERSION_MAJOR}:\n${run_output}")
endif()
foreach(header envelope.h interfaces.h tcp_manager.h dynamic_stub.h dynamic_skeleton.h)
    if(NOT EXISTS ${prefix}/include/tarn/${header})
        message(FATAL_ERROR "include/tarn/${header} was not installed")
    endif()
endforeach()

# The installed tool runs against the installed library: a call without arguments is a usage
# error (64) that prints the usage.
execute_process(COMMAND ${prefix}/bin/tarnctl RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 64 OR NOT err MATCHES "usage: tarnctl send")
    message(FATAL_ERROR "the installed tarnctl exited ${rc}:\n${err}")
endif()
run(readelf -d ${prefix}/bin/tarnctl)
if(NOT run_output MATCHES "R(UN)?PATH[^\n]*\\[\\$ORIGIN/\\.\\./lib")
    message(FATAL_ERROR "the installed tarnctl does not look for libtarn beside it:\n${run_output}")
endif()

# Through the CMake package, found in the prefix and nowhere else.
set(cmake_build ${WORK_DIR}/cmake-consumer)
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${cmake_build} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${cmake_build})
expect_consumer_output(${cmake_build}/consumer)
# Installed elsewhere, the consumer still finds libtarn: the package gave it the run path.
run(${CMAKE_COMMAND} --install ${cmake_build} --prefix ${WORK_DIR}/consumer-prefix)
expect_consumer_output(${WORK_DIR}/consumer-prefix/bin/consumer)
run(readelf -d ${cmake_build}/consumer)
if(NOT run_output MATCHES "NEEDED[^\n]*\\[libtarn\\.so\\.${VERSION_MAJOR}\\]")
    message(FATAL_ERROR "the consumer does not load libtarn by its SONAME:\n${run_output}")
endif()

# Through pkg-config, looking at the prefix only.
set(ENV{PKG_CONFIG_LIBDIR} ${libdir}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run(pkg-config --modversion tarn)
if(NOT run_output STREQUAL "${VERSION}\n")
    message(FATAL_ERROR "pkg-config reports version ${run_output}")
endif()
run(pkg-config --cflags --libs tarn)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
set(pc_consumer ${WORK_DIR}/pkg-config-consumer)
run(${CXX} -std=c++20 ${extra_flags} ${CONSUMER_DIR}/main.cpp ${pc_flags}
    -Wl,-rpath,${libdir} -o ${pc_consumer})
expect_consumer_output(${pc_consumer})
