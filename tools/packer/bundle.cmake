# studora_add_bundle(<target> <content folder>)
#
# Packs every file under <content folder> into the static library <target>, which defines
#   const studora::content::Bundle& studora::content::bundles::<name>();
# declared in "bundles/<name>.h", <name> being <target> made a C identifier. The library
# links studora_content, so its users can call content::serve and content::lookup on it.
# Adding, changing or removing a file of the folder repacks the bundle on the next build.

# A cross build cannot run the packer it builds; it names one built for the build machine.
set(STUDORA_HOST_PACKER "" CACHE FILEPATH "Packer executable for the build machine (cross builds)")

function(studora_add_bundle target content_dir)
  get_filename_component(content_dir ${content_dir} ABSOLUTE)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${content_dir}/*)
  string(MAKE_C_IDENTIFIER ${target} name)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.pack)
  if(STUDORA_HOST_PACKER)
    set(packer ${STUDORA_HOST_PACKER})
  else()
    set(packer studora-packer)
  endif()
  # The list of files changes when one is removed, which no remaining file's time shows;
  # it is rewritten only when it changes, so it triggers exactly the repacks needed.
  list(JOIN files "\n" listing)
  file(CONFIGURE OUTPUT ${out}/files.txt CONTENT "${listing}\n" @ONLY)
  add_custom_command(
    OUTPUT ${out}/${name}.cpp ${out}/bundles/${name}.h
    COMMAND ${packer} --name ${name} ${content_dir} ${out}
    DEPENDS ${files} ${out}/files.txt ${packer}
    COMMENT "Packing ${content_dir} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out}/${name}.cpp ${out}/bundles/${name}.h)
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC studora_content)
endfunction()
