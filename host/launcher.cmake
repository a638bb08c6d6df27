# The launcher executable and the start-up library that tests link.
set(studora_launcher_sources
  ${CMAKE_CURRENT_LIST_DIR}/launch_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launch_script.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
if(WIN32)
  list(APPEND studora_launcher_sources ${CMAKE_CURRENT_LIST_DIR}/registration_win32.cpp)
else()
  list(APPEND studora_launcher_sources ${CMAKE_CURRENT_LIST_DIR}/registration_posix.cpp)
endif()

add_library(studora_startup STATIC ${studora_launcher_sources})
target_link_libraries(studora_startup PUBLIC studora_base studora_config studora_platform studora_shell)

add_executable(studora-launcher ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(studora-launcher PRIVATE studora_startup studora_installer_kind studora_bundle studora_chromium_shell studora_update_flow)
set_target_properties(studora-launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host)
if(WIN32)
  # Windowed; icon, version block and manifest from host/config.
  set_target_properties(studora-launcher PROPERTIES WIN32_EXECUTABLE ON)
  target_link_libraries(studora-launcher PRIVATE studora_resources)
endif()
