# Installs the Python package offline into a fresh virtual environment, from a copy of the
# package alone, and runs a call of its command there: the commands the package's README gives.
file(REMOVE_RECURSE ${WORK})
file(COPY ${PACKAGE}/ DESTINATION ${WORK}/source PATTERN __pycache__ EXCLUDE PATTERN build EXCLUDE
    PATTERN *.egg-info EXCLUDE)

function(run)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
        OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN} failed (${status}):\n${output}")
    endif()
    set(output "${output}" PARENT_SCOPE)
endfunction()

run(${PYTHON} -m venv --system-site-packages ${WORK}/venv)
run(${WORK}/venv/bin/pip install --no-index --no-build-isolation ${WORK}/source)
# Outside the source tree, so that only the installed package can be imported.
run(${WORK}/venv/bin/python -c "import tarn\nprint(tarn.__file__)")
string(STRIP "${output}" module)
get_filename_component(installed ${module} DIRECTORY)
if(NOT installed MATCHES "^${WORK}/venv/lib/" OR NOT EXISTS ${installed}/py.typed)
    message(FATAL_ERROR "the installed package is not the one imported, or lacks py.typed: ${output}")
endif()
run(${WORK}/venv/bin/python -m tarn --help)
