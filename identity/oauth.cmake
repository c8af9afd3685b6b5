# The loopback callback listener (shared with the connector authorisation) and the browser sign-in.
add_library(zv_loopback STATIC ${CMAKE_CURRENT_SOURCE_DIR}/loopback_listener.cpp)
target_link_libraries(zv_loopback PUBLIC zv_core PRIVATE zv_httpd)

zv_binding_unit(zv_oauth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/oauth.cpp REGISTER registerOAuthBindings
                DEPS zv_loopback zv_startup)

zv_test(identity_oauth_test ${CMAKE_CURRENT_SOURCE_DIR}/oauth_test.cpp LIBS zv_all_bindings zv_shell_testing)
if(TARGET identity_oauth_test)
  target_compile_definitions(identity_oauth_test PRIVATE ZV_OAUTH_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
endif()
