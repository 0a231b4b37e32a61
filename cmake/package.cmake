# murmo-update, the installer helper, beside murmo in the build tree; and
# `deb`: the Debian package, with its own murmo that records the kind "deb"
# and names the helper's installed path.

add_executable(murmo-update ${PROJECT_SOURCE_DIR}/src/murmo_update/main.cpp
                            ${PROJECT_SOURCE_DIR}/src/platform/linux/process.cpp
                            ${PROJECT_SOURCE_DIR}/src/updater/linux_profile.cpp)
target_include_directories(murmo-update PRIVATE ${PROJECT_SOURCE_DIR}/src)
add_dependencies(murmo murmo-update)
add_dependencies(murmo_test_pages murmo-update)

add_executable(murmo_packaged ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(murmo_packaged PRIVATE murmo_release_deb murmo_lib murmo_page_table)
set_target_properties(murmo_packaged PROPERTIES EXCLUDE_FROM_ALL TRUE)

# A build-time tool: draws the icon theme's sizes of the windows' icon.
add_executable(make_icons ${PROJECT_SOURCE_DIR}/tools/make_icons.cpp ${PROJECT_SOURCE_DIR}/src/shell/window_icon.cpp)
target_include_directories(make_icons PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(make_icons PRIVATE PkgConfig::GTK)
set_target_properties(make_icons PROPERTIES EXCLUDE_FROM_ALL TRUE)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MURMO_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
set(MURMO_DEB ${CMAKE_BINARY_DIR}/murmo_${PROJECT_VERSION}_${MURMO_DEB_ARCH}.deb)
add_custom_command(OUTPUT ${MURMO_DEB}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-deb.sh ${MURMO_DEB} ${PROJECT_VERSION}
          $<TARGET_FILE:murmo_packaged> $<TARGET_FILE:murmo-update> $<TARGET_FILE:make_icons>
          ${PROJECT_SOURCE_DIR}/packaging/murmo.desktop
  DEPENDS murmo_packaged murmo-update make_icons ${PROJECT_SOURCE_DIR}/packaging/murmo.desktop
          ${PROJECT_SOURCE_DIR}/scripts/build-deb.sh
  COMMENT "Building the Debian package ${MURMO_DEB}" VERBATIM)
add_custom_target(deb DEPENDS ${MURMO_DEB})
