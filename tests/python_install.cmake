# Installs the build into a fresh prefix and imports d8image from there
# with no hint of where libd8 lies (D8IMAGE_LIBRARY unset, the build tree
# out of reach): the package must load the libd8.so.1 installed beside it,
# and decode the samples as the installed d8tobmp converts them.
#
# In: BUILD, SOURCE, PREFIX (scratch), PYTHON, PYDIR and LIBDIR (relative
# to the prefix), INSTALL_PYTHON (the option D8_INSTALL_PYTHON).

if(NOT INSTALL_PYTHON)
  message("D8_INSTALL_PYTHON is OFF: the package is not installed, nothing to test")
  return()
endif()
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --strip
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(pkg ${PREFIX}/${PYDIR}/d8image)
foreach(f __init__.py __main__.py _native.py _pillow.py _installed.py py.typed)
  if(NOT EXISTS ${pkg}/${f})
    message(FATAL_ERROR "not installed: ${PYDIR}/d8image/${f}")
  endif()
endforeach()

# The installed d8tobmp's BMPs of the samples, each alone.
set(work ${PREFIX}/check)
file(MAKE_DIRECTORY ${work})
execute_process(COMMAND ${PREFIX}/bin/d8tobmp --independent -o ${work} ${SOURCE}/samples/*.*
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed d8tobmp failed on the samples (${rc}): ${err}")
endif()

set(script [=[
import glob, os, sys
import d8image
from PIL import Image
lib, want = os.path.realpath(d8image.library_path), os.path.realpath(sys.argv[1])
if lib != want:
    sys.exit("libd8 loaded from %s, not %s" % (lib, want))
n = 0
for name in sorted(glob.glob(os.path.join(sys.argv[2], "*.*"))):
    if not name.endswith((".d8", ".arj")):
        continue
    stem = os.path.splitext(os.path.basename(name))[0]
    with open(os.path.join(sys.argv[3], stem + ".bmp"), "rb") as f:
        bmp = f.read()
    if d8image.to_bmp(d8image.decode(name)) != bmp:
        sys.exit("%s: other bytes than the installed d8tobmp's" % name)
    with Image.open(name) as im:
        if im.format != "D8" or im.tobytes() != d8image.decode(name).indices:
            sys.exit("%s: Pillow gives other indices" % name)
    n += 1
print("decoded %d samples with %s" % (n, lib))
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=D8IMAGE_LIBRARY --unset=LD_LIBRARY_PATH
                        PYTHONPATH=${PREFIX}/${PYDIR} PYTHONDONTWRITEBYTECODE=1
                        ${PYTHON} -c "${script}" ${PREFIX}/${LIBDIR}/libd8.so.1 ${SOURCE}/samples ${work}
                WORKING_DIRECTORY ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "d8image from the installed prefix failed (${rc}):\n${out}${err}")
endif()
message(STATUS "${out}")
if(NOT out MATCHES "decoded 9 samples")
  message(FATAL_ERROR "expected the 9 samples decoded: ${out}")
endif()
