# The Chromium backend of the window shell: drives the browser over the DevTools pipe.
set(studora_chromium_sources
  base64.cpp bridge_script.cpp browser_launch.cpp chromium_backend.cpp chromium_host_calls.cpp
  chromium_sessions.cpp chromium_windows.cpp devtools_connection.cpp event_loop.cpp profile.cpp)
if(WIN32)
  list(APPEND studora_chromium_sources browser_process_win32.cpp host_env_win32.cpp native_window_win32.cpp
       test_channel_none.cpp)
else()
  list(APPEND studora_chromium_sources browser_process_posix.cpp host_env_posix.cpp native_window_x11.cpp)
  if(STUDORA_DEV)
    list(APPEND studora_chromium_sources test_channel_dev_posix.cpp)
  else()
    list(APPEND studora_chromium_sources test_channel_none.cpp)
  endif()
endif()
if(STUDORA_DEV)
  list(APPEND studora_chromium_sources dev_settings_dev.cpp)
else()
  list(APPEND studora_chromium_sources dev_settings_release.cpp)
endif()

find_package(nlohmann_json REQUIRED)
add_library(studora_chromium_shell STATIC ${studora_chromium_sources})
target_link_libraries(studora_chromium_shell PUBLIC studora_shell nlohmann_json::nlohmann_json)
if(WIN32)
  target_link_libraries(studora_chromium_shell PRIVATE user32)
else()
  # The browser's windows on an X display (native_window_x11.cpp).
  find_package(X11 REQUIRED)
  target_link_libraries(studora_chromium_shell PRIVATE X11::X11)
endif()
