# Binding units register themselves here; the executables link every one of them and a generated
# source calls each unit's registration function.
function(zv_binding_unit lib)
  cmake_parse_arguments(U "" "" "SOURCES;REGISTER;DEPS" ${ARGN})
  add_library(${lib} STATIC ${U_SOURCES})
  target_link_libraries(${lib} PUBLIC zv_host_core ${U_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZV_BINDING_LIBS ${lib})
  set_property(GLOBAL APPEND PROPERTY ZV_BINDING_REGISTERS ${U_REGISTER})
endfunction()

foreach(dir shell host api identity chat desktop huddles work agents connectors services update)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endforeach()

include(${CMAKE_SOURCE_DIR}/cmake/executables.cmake)

# Folders depend one way: no include cycle between them, and core/ includes nothing above it.
if(ZAVIK_TESTS)
  add_test(NAME layering COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layering ${CMAKE_SOURCE_DIR})
  add_test(NAME layering_self_test COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layering --self-test)
  set_tests_properties(layering layering_self_test PROPERTIES TIMEOUT 60 LABELS unit)
endif()
