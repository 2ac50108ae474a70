# Installs the build into a fresh prefix as make install does (stripped)
# and uses libd8 from there as a C program would: the files in place, only
# the d8_* calls visible in either library, and tests/libd8_c/client.c
# built with cc through pkg-config (shared, then static) and through the
# CMake package (d8::d8 and d8::d8_static).  Every build of the client must
# decode the samples alike, the archives as the pictures they hold, and
# give the very indices the installed d8tobmp writes.
#
# In: BUILD, SOURCE, PREFIX, WORK (scratch folders), LIBDIR, INCLUDEDIR,
# BINDIR (relative to the prefix), LIBVERSION, SOVERSION, NM, OBJDUMP,
# GENERATOR, SANITIZE (the C client is then not built: the symbols are
# checked and the test says it is skipped).

file(REMOVE_RECURSE ${PREFIX} ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --strip
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

# The files, and the two links of the shared library.
set(lib ${PREFIX}/${LIBDIR})
foreach(f ${LIBDIR}/libd8.so.${LIBVERSION} ${LIBDIR}/libd8.so.${SOVERSION} ${LIBDIR}/libd8.so ${LIBDIR}/libd8.a
          ${INCLUDEDIR}/d8/d8.h ${LIBDIR}/pkgconfig/d8.pc ${LIBDIR}/cmake/d8/d8Config.cmake
          ${LIBDIR}/cmake/d8/d8ConfigVersion.cmake)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
foreach(link libd8.so.${SOVERSION}:libd8.so.${LIBVERSION} libd8.so:libd8.so.${SOVERSION})
  string(REPLACE ":" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  if(NOT IS_SYMLINK ${lib}/${name})
    message(FATAL_ERROR "${LIBDIR}/${name} is no symbolic link")
  endif()
  file(READ_SYMLINK ${lib}/${name} to)
  if(NOT to STREQUAL target)
    message(FATAL_ERROR "${LIBDIR}/${name} points to ${to}, not ${target}")
  endif()
endforeach()
file(READ ${PREFIX}/${INCLUDEDIR}/d8/d8.h text)
file(READ ${SOURCE}/include/d8/d8.h source_text)
if(NOT text STREQUAL source_text)
  message(FATAL_ERROR "d8/d8.h was changed on its way")
endif()

# The public calls are the D8_API declarations of the header.
string(REGEX MATCHALL "D8_API[^(]* \\**(d8_[a-z_]+)\\(" decls "${source_text}")
set(api "")
foreach(d ${decls})
  string(REGEX REPLACE ".*(d8_[a-z_]+)\\($" "\\1" name "${d}")
  list(APPEND api ${name})
endforeach()
list(SORT api)
list(LENGTH api api_count)
if(api_count LESS 8)
  message(FATAL_ERROR "d8/d8.h declares only ${api_count} D8_API calls: ${api}")
endif()

# nm's defined symbols of FILE (with ARGS), as a sorted list of names;
# versions (@@D8_1) cut off; the version node's own absolute symbol, which
# GNU ld defines with the version script, dropped.
function(defined_symbols out file)
  execute_process(COMMAND ${NM} ${ARGN} --defined-only ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} --defined-only ${file} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line ${lines})
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
      set(type ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      string(REGEX REPLACE "@.*$" "" name "${name}")
      if(type STREQUAL "A" AND name MATCHES "^D8_[0-9.]+$")
        continue()
      endif()
      list(APPEND names ${name})
    endif()
  endforeach()
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

defined_symbols(dynamic ${lib}/libd8.so.${SOVERSION} -D)
if(NOT dynamic STREQUAL api)
  message(FATAL_ERROR "libd8.so.${SOVERSION} exports ${dynamic}\n  and should export exactly the calls of d8/d8.h: ${api}")
endif()
defined_symbols(global ${lib}/libd8.a -g)
if(NOT global STREQUAL api)
  message(FATAL_ERROR "libd8.a defines the global symbols ${global}\n  and should define exactly the calls of d8/d8.h: ${api}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${lib}/libd8.so.${SOVERSION} OUTPUT_VARIABLE dynamic_section)
if(NOT dynamic_section MATCHES "SONAME +libd8\\.so\\.${SOVERSION}\n")
  message(FATAL_ERROR "libd8.so.${SOVERSION} has not the soname libd8.so.${SOVERSION}")
endif()

if(SANITIZE)
  # Every object of libd8 then calls into clang's sanitizer runtime, which
  # only a program linked by clang with the same -fsanitize carries; cc
  # cannot link a plain C client against it.
  message("libd8 installed, its symbols as they should be; the rest of the libd8 install test skipped: "
          "the sanitizer build's libd8 needs clang's sanitizer runtime, which a program linked by cc lacks")
  file(REMOVE_RECURSE ${PREFIX} ${WORK})
  return()
endif()
# The C++ runtime is linked into the shared library, hidden: a C program
# loads no libstdc++ for it.
if(dynamic_section MATCHES "NEEDED +(libstdc\\+\\+|libgcc_s)")
  message(FATAL_ERROR "libd8.so.${SOVERSION} needs the C++ runtime's shared libraries:\n${dynamic_section}")
endif()

find_program(CC cc)
find_program(PKG_CONFIG NAMES pkg-config pkgconf)
if(NOT CC OR NOT PKG_CONFIG)
  message("libd8 installed, its symbols as they should be; the rest of the libd8 install test skipped: "
          "no cc or no pkg-config here (tools/deps.sh test installs both)")
  file(REMOVE_RECURSE ${PREFIX} ${WORK})
  return()
endif()

# The pictures: every sample, D8 files and archives.
file(GLOB samples ${SOURCE}/samples/*.d8 ${SOURCE}/samples/*.arj)
list(SORT samples)
list(LENGTH samples sample_count)
if(sample_count LESS 2)
  message(FATAL_ERROR "no samples in ${SOURCE}/samples")
endif()

# Runs a build of the client on the samples; its output goes to ${out}.
function(run_client out label exe)
  execute_process(COMMAND ${ARGN} ${exe} ${samples} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the client ${label} fails (${rc}):\n${text}${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(pkg_config out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${lib}/pkgconfig ${PKG_CONFIG} ${ARGN} d8
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${ARGN} d8 fails: ${err}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${text}")
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

function(needed out exe)
  execute_process(COMMAND ${OBJDUMP} -p ${exe} OUTPUT_VARIABLE text)
  string(REGEX MATCHALL "NEEDED +[^\n]+" libs "${text}")
  set(${out} "${libs}" PARENT_SCOPE)
endfunction()

set(c_flags -std=c99 -Wall -Wextra -Wpedantic -Werror)
set(client_source ${SOURCE}/tests/libd8_c/client.c)

# (a) pkg-config, shared: found at run time through LD_LIBRARY_PATH.
pkg_config(flags --cflags --libs)
list(FIND flags "-I${PREFIX}/${INCLUDEDIR}" include_flag)
list(FIND flags "-L${lib}" lib_flag)
if(include_flag EQUAL -1 OR lib_flag EQUAL -1)
  message(FATAL_ERROR "d8.pc does not name the prefix installed into (${PREFIX}): ${flags}")
endif()
execute_process(COMMAND ${CC} ${c_flags} -o ${WORK}/client_pc ${client_source} ${flags}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cc client.c $(pkg-config --cflags --libs d8) fails:\n${err}")
endif()
needed(libs ${WORK}/client_pc)
if(NOT libs MATCHES "libd8\\.so\\.${SOVERSION}")
  message(FATAL_ERROR "the client linked through pkg-config needs no libd8.so.${SOVERSION}: ${libs}")
endif()
file(MAKE_DIRECTORY ${WORK}/pixels)
# This run also writes the indices for the comparison with d8tobmp below.
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib} ${WORK}/client_pc -d ${WORK}/pixels ${samples}
                RESULT_VARIABLE rc OUTPUT_VARIABLE shared_out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the client linked with libd8.so through pkg-config fails (${rc}):\n${shared_out}${err}")
endif()

# (b) pkg-config --static, with libd8.a taken over libd8.so beside it.
pkg_config(flags --static --cflags --libs)
list(TRANSFORM flags REPLACE "^-ld8$" "-Wl,-Bstatic;-ld8;-Wl,-Bdynamic")
execute_process(COMMAND ${CC} ${c_flags} -o ${WORK}/client_pc_static ${client_source} ${flags}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cc client.c $(pkg-config --static --cflags --libs d8), libd8 static, fails:\n${err}")
endif()
needed(libs ${WORK}/client_pc_static)
if(libs MATCHES "libd8")
  message(FATAL_ERROR "the client linked with libd8.a still needs the shared library: ${libs}")
endif()
run_client(static_out "linked with libd8.a through pkg-config --static" ${WORK}/client_pc_static)

# (c) The CMake package: d8::d8 and d8::d8_static.
set(project_build ${WORK}/cmake_project)
set(generator_args "")
if(GENERATOR)
  set(generator_args -G ${GENERATOR})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/libd8_c -B ${project_build} ${generator_args}
                        -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C project with find_package(d8) does not configure:\n${text}${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${project_build} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C project with find_package(d8) does not build:\n${text}${err}")
endif()
needed(libs ${project_build}/client)
if(NOT libs MATCHES "libd8\\.so\\.${SOVERSION}")
  message(FATAL_ERROR "the client linked with d8::d8 needs no libd8.so.${SOVERSION}: ${libs}")
endif()
needed(libs ${project_build}/client_static)
if(libs MATCHES "libd8")
  message(FATAL_ERROR "the client linked with d8::d8_static still needs the shared library: ${libs}")
endif()
# The package's imported library carries its full path, so CMake gives the
# program a run path to it: no LD_LIBRARY_PATH.
run_client(package_out "linked with d8::d8" ${project_build}/client)
run_client(package_static_out "linked with d8::d8_static" ${project_build}/client_static)

foreach(out static_out package_out package_static_out)
  if(NOT ${out} STREQUAL shared_out)
    message(FATAL_ERROR "the client's builds disagree:\n${shared_out}\nand (${out}):\n${${out}}")
  endif()
endforeach()

# Every sample decoded, one line each, and the version the project's.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" short_version "${LIBVERSION}")
string(REGEX MATCH "^libd8 ([^\n]*)\n" line "${shared_out}")
if(NOT CMAKE_MATCH_1 STREQUAL short_version)
  message(FATAL_ERROR "d8_version gives '${CMAKE_MATCH_1}', not ${short_version}")
endif()
foreach(sample ${samples})
  get_filename_component(name ${sample} NAME)
  string(REPLACE "." "\\." quoted "${sample}")
  if(NOT shared_out MATCHES "\n${quoted} ([0-9]+x[0-9]+ type [0-9]+) method (-?[0-9]) colours [0-9]+ fnv ([0-9a-f]+)\n")
    message(FATAL_ERROR "no picture for ${name} in the client's output:\n${shared_out}")
  endif()
  set(picture_${name} "${CMAKE_MATCH_1} fnv ${CMAKE_MATCH_3}")
  set(method_${name} ${CMAKE_MATCH_2})
endforeach()

# An archive holds a sample picture (samples/README.md says which): it
# must give that picture's indices.
file(STRINGS ${SOURCE}/samples/README.md rows REGEX "^\\| `[a-z0-9]+\\.arj` \\| `[a-z0-9]+\\.d8`")
set(pairs 0)
foreach(row ${rows})
  string(REGEX MATCH "^\\| `([a-z0-9]+\\.arj)` \\| `([a-z0-9]+\\.d8)`[^|]*method ([0-9])" m "${row}")
  set(arj ${CMAKE_MATCH_1})
  set(d8 ${CMAKE_MATCH_2})
  if(NOT DEFINED picture_${arj} OR NOT DEFINED picture_${d8})
    continue()
  endif()
  if(NOT picture_${arj} STREQUAL picture_${d8})
    message(FATAL_ERROR "${arj} decodes to ${picture_${arj}}, ${d8} to ${picture_${d8}}: they are one picture")
  endif()
  if(CMAKE_MATCH_3 STREQUAL "" OR NOT method_${arj} STREQUAL CMAKE_MATCH_3)
    message(FATAL_ERROR "${arj}: method ${method_${arj}} reported, samples/README.md says ${CMAKE_MATCH_3}")
  endif()
  math(EXPR pairs "${pairs} + 1")
endforeach()
if(pairs EQUAL 0)
  message(FATAL_ERROR "samples/README.md names no archive and the picture it holds")
endif()

# The indices against the installed d8tobmp's BMP files, one fresh run per
# file as each client decode starts its masks afresh.
set(number 0)
foreach(sample ${samples})
  set(dir ${WORK}/bmp/${number})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${PREFIX}/${BINDIR}/d8tobmp ${sample} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc
                  OUTPUT_QUIET ERROR_VARIABLE err)
  file(GLOB bmp ${dir}/*.bmp)
  list(LENGTH bmp bmp_count)
  if(NOT rc EQUAL 0 OR NOT bmp_count EQUAL 1)
    message(FATAL_ERROR "d8tobmp ${sample}: status ${rc}, ${bmp_count} BMP files written: ${err}")
  endif()
  file(READ ${bmp} off_bits HEX OFFSET 10 LIMIT 4)
  string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" off_bits "${off_bits}")
  math(EXPR off_bits "0x${off_bits}")
  file(READ ${bmp} bmp_pixels HEX OFFSET ${off_bits})
  file(READ ${WORK}/pixels/${number}.pix client_pixels HEX)
  if(NOT bmp_pixels STREQUAL client_pixels OR client_pixels STREQUAL "")
    message(FATAL_ERROR "${sample}: the indices the client decodes are not those of d8tobmp's ${bmp}")
  endif()
  math(EXPR number "${number} + 1")
endforeach()

message("libd8: ${api_count} calls exported, ${sample_count} samples alike in four builds of the client, ${pairs} archives as their pictures")
file(REMOVE_RECURSE ${PREFIX} ${WORK})
