# The shell's parsers of outside input, which need neither GTK nor the web view: the arguments
# of the page's commands and the settings file. Included from the top level, so that the fuzz
# build, which leaves the desktop program out, links them as well.
add_library(ladderline_call_args STATIC ${CMAKE_CURRENT_LIST_DIR}/webview/call_args.cpp)
target_include_directories(ladderline_call_args PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ladderline_call_args PUBLIC ladderline_core nlohmann_json::nlohmann_json)
# The backend's typed reading of them (src/command_args.hpp), header only.
add_library(ladderline_command_args INTERFACE)
target_include_directories(ladderline_command_args INTERFACE ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(ladderline_command_args INTERFACE ladderline_call_args)

# config.cpp comes with whoever links it: the transports library or, for the fuzzers, their own
# build of it.
pkg_check_modules(GUI_SETTINGS_SECRET REQUIRED IMPORTED_TARGET libsecret-1 dbus-1)
add_library(ladderline_gui_settings STATIC ${CMAKE_CURRENT_LIST_DIR}/src/settings.cpp)
# Built alone into the settings tests too, it names its log target itself: keep it its own unit.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/settings.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_include_directories(ladderline_gui_settings PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(ladderline_gui_settings PUBLIC ladderline_core PkgConfig::GUI_SETTINGS_SECRET
  nlohmann_json::nlohmann_json)
