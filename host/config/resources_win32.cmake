# The executable's resources: icon group 32512 (seven sizes drawn from icons/source.png
# at build time), the version block and the application manifest. Targets that carry
# them link the object library studora_resources.
set(studora_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(studora_icon_files
  ${studora_icon_dir}/icon.ico ${studora_icon_dir}/32x32.png
  ${studora_icon_dir}/128x128.png ${studora_icon_dir}/128x128@2x.png)
add_custom_command(
  OUTPUT ${studora_icon_files}
  COMMAND ${STUDORA_NODE} ${CMAKE_SOURCE_DIR}/tools/icons/icons.mjs build
          ${CMAKE_CURRENT_SOURCE_DIR}/icons/source.png ${studora_icon_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/icons/icons.mjs ${CMAKE_SOURCE_DIR}/tools/icons/png.mjs
          ${CMAKE_SOURCE_DIR}/tools/assets/png.mjs
          ${CMAKE_CURRENT_SOURCE_DIR}/icons/source.png
  COMMENT "Drawing the launcher's icons"
  VERBATIM)
add_custom_target(studora_icons DEPENDS ${studora_icon_files})
set(STUDORA_ICON_DIR ${studora_icon_dir} CACHE INTERNAL "The generated icon set")

set(STUDORA_ICON_FILE ${studora_icon_dir}/icon.ico)
set(STUDORA_MANIFEST_FILE ${CMAKE_CURRENT_SOURCE_DIR}/resources_win32.manifest)
set(STUDORA_VERSION ${PROJECT_VERSION})
set(STUDORA_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/resources_win32.rc.in ${CMAKE_CURRENT_BINARY_DIR}/resources_win32.rc @ONLY)

add_library(studora_resources OBJECT ${CMAKE_CURRENT_BINARY_DIR}/resources_win32.rc ${studora_icon_files})
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/resources_win32.rc PROPERTIES
  OBJECT_DEPENDS "${studora_icon_dir}/icon.ico;${STUDORA_MANIFEST_FILE}")
