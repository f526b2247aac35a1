# Checks of the source tree that run with the tests: the packages keep to
# their floors (tools/checks/floors.py), each failure code is declared once
# (codes.py) and the C++ files match .clang-format (format.sh).
# Included at the end of the top-level CMakeLists.txt, once every target
# exists.
if(NOT KESTREL_TESTS OR KESTREL_SANITIZE)
  return()
endif()

# Every target of the tree with its folder, sources and links, for the
# floors check: one a line, fields separated by tabs.
set(rows "")
foreach(f ${kestrel_subdirs})
  get_filename_component(d ${f} DIRECTORY)
  get_property(targets DIRECTORY ${d} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(row "${t}\t${type}\t${d}")
    foreach(p SOURCES LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(v ${t} ${p})
      if(NOT v)
        set(v "")
      endif()
      string(APPEND row "\t${v}")
    endforeach()
    string(APPEND rows "${row}\n")
  endforeach()
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/checks/targets.tsv CONTENT "${rows}" @ONLY)

add_test(NAME floors_test
  COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/tools/checks/floors.py ${PROJECT_SOURCE_DIR}
    ${CMAKE_BINARY_DIR}/checks/targets.tsv)
add_test(NAME floors_check_test
  COMMAND ${PYTHON3} -m unittest -q floors_test
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tools/checks)

add_test(NAME codes_test
  COMMAND ${PYTHON3} ${PROJECT_SOURCE_DIR}/tools/checks/codes.py ${PROJECT_SOURCE_DIR})

find_program(CLANG_FORMAT clang-format REQUIRED)
add_test(NAME format_test
  COMMAND ${PROJECT_SOURCE_DIR}/tools/checks/format.sh ${CLANG_FORMAT}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(floors_test floors_check_test codes_test format_test
  PROPERTIES LABELS check TIMEOUT 120)
