# The first Wine program of a session starts Wine's own services, and they keep that program's
# output pipe open until the wine server ends: a test's CTest entry would then last a minute.
# So start a persistent server and those services here, detached from CTest, before the tests,
# and stop them after. A server left from the build (test discovery) is ended first.
set(velloth_wine ${CMAKE_CROSSCOMPILING_EMULATOR})
set(velloth_wine_env ${velloth_wine})
list(FILTER velloth_wine_env INCLUDE REGEX "^(env|WINE.*=.*)$")
list(JOIN velloth_wine " " velloth_wine_command)
list(JOIN velloth_wine_env " " velloth_wine_env_command)
get_filename_component(velloth_wine_directory ${VELLOTH_WINE} DIRECTORY)
find_program(VELLOTH_WINESERVER wineserver HINTS ${velloth_wine_directory} REQUIRED)
add_test(NAME wine_server_start
  COMMAND setsid -w sh -c "exec </dev/null >/dev/null 2>&1
    ${velloth_wine_env_command} ${VELLOTH_WINESERVER} -k
    ${velloth_wine_env_command} ${VELLOTH_WINESERVER} -p60 && ${velloth_wine_command} cmd.exe /c exit")
add_test(NAME wine_server_stop COMMAND ${velloth_wine_env} ${VELLOTH_WINESERVER} -k)
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP velloth_runtime)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP velloth_runtime)
