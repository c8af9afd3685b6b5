# Credential store and account API: integration tests against a loopback server.
zv_test(identity_credentials_test ${CMAKE_CURRENT_SOURCE_DIR}/credentials_test.cpp LIBS zv_all_bindings zv_shell_testing)
zv_test(identity_account_test ${CMAKE_CURRENT_SOURCE_DIR}/account_test.cpp LIBS zv_all_bindings zv_shell_testing)
