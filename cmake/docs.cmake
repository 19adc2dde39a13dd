# `cmake --build <build> --target docs` writes the API reference to
# <build>/doc/html/index.html from the installed headers.
find_program(VORN_DOXYGEN doxygen)
if(VORN_DOXYGEN)
  set(VORN_DOCS_DIR ${PROJECT_BINARY_DIR}/doc)
  set(VORN_DOCS_INPUT ${PROJECT_SOURCE_DIR}/doc/mainpage.md)
  foreach(header ${VORN_HEADERS})
    string(APPEND VORN_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/${header}")
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/doc/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VORN_DOCS_DIR}
    COMMAND ${VORN_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    COMMENT "API reference: ${VORN_DOCS_DIR}/html/index.html"
    VERBATIM)
else()
  add_custom_target(docs COMMAND ${CMAKE_COMMAND} -E echo "doxygen is not installed"
                    COMMAND ${CMAKE_COMMAND} -E false)
endif()
