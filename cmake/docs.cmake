# `cmake --build <build> --target docs` writes the API reference from the
# installed headers to <build>/doc/html/index.html. `docs-check` runs the
# same over every header of the source tree, internal and test ones and the
# house-style sample test/data/docs/style.h included, so that a header
# added later in the same style is known to build its page without a
# warning; its pages go to <build>/doc-check and are not for reading.
find_program(VORN_DOXYGEN doxygen)
if(VORN_DOXYGEN)
  set(VORN_DOCS_DIR ${PROJECT_BINARY_DIR}/doc)
  set(VORN_DOCS_INPUT ${PROJECT_SOURCE_DIR}/doc/mainpage.md)
  foreach(header ${VORN_HEADERS})
    string(APPEND VORN_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/${header}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  file(WRITE ${PROJECT_BINARY_DIR}/Doxyfile-check
       "@INCLUDE = ${PROJECT_BINARY_DIR}/Doxyfile\n"
       "INPUT = ${PROJECT_SOURCE_DIR}\n"
       "FILE_PATTERNS = *.h\n"
       "RECURSIVE = YES\n"
       "EXCLUDE = ${PROJECT_SOURCE_DIR}/build ${PROJECT_SOURCE_DIR}/.git ${PROJECT_BINARY_DIR}\n"
       "USE_MDFILE_AS_MAINPAGE =\n"
       "OUTPUT_DIRECTORY = ${PROJECT_BINARY_DIR}/doc-check\n")
  foreach(target docs docs-check)
    if(target STREQUAL "docs")
      set(out ${VORN_DOCS_DIR})
      set(config ${PROJECT_BINARY_DIR}/Doxyfile)
    else()
      set(out ${PROJECT_BINARY_DIR}/doc-check)
      set(config ${PROJECT_BINARY_DIR}/Doxyfile-check)
    endif()
    add_custom_target(${target}
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${out}
      COMMAND ${VORN_DOXYGEN} ${config}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
      COMMENT "API reference: ${out}/html/index.html"
      VERBATIM)
  endforeach()
else()
  foreach(target docs docs-check)
    add_custom_target(${target} COMMAND ${CMAKE_COMMAND} -E echo "doxygen is not installed"
                                COMMAND ${CMAKE_COMMAND} -E false)
  endforeach()
endif()
