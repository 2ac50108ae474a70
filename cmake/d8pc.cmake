# Writes d8.pc at install time, when CMAKE_INSTALL_PREFIX is the prefix
# actually installed into (cmake --install --prefix overrides the one the
# build was configured with).  The install rule sets the D8_PC_* values
# the build knows: the template, the output, the folders relative to the
# prefix (or absolute), the version and the static link's extra flags.
foreach(dir LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${D8_PC_${dir}}")
    set(D8_PC_${dir} "\${prefix}/${D8_PC_${dir}}")
  endif()
endforeach()
set(D8_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
configure_file("${D8_PC_TEMPLATE}" "${D8_PC_OUTPUT}" @ONLY)
