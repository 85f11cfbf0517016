include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_property(scm_targets GLOBAL PROPERTY SCM_EXPORTED_TARGETS)
install(TARGETS ${scm_targets} EXPORT CaptureModuleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY CaptureModule/ DESTINATION include/CaptureModule FILES_MATCHING PATTERN "*.h")
install(EXPORT CaptureModuleTargets NAMESPACE CaptureModule::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureModule)
configure_package_config_file(cmake/CaptureModuleConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/CaptureModuleConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureModule)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/CaptureModuleConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/CaptureModuleConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/CaptureModuleConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/CaptureModule)
