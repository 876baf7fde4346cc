# Installs the Khronos glTF validator into DEST with npm ci from the pinned lock file in
# SOURCE_DIR, unless an install from that very lock file is there already. The lock file pins
# the version and the hash of the package, which npm checks before installing; install scripts
# are not run. When the install cannot be made, the reason is left in DEST/install-failure.txt,
# where the tests that run the validator find it and fail with it.
#
# cmake -DSOURCE_DIR=... -DDEST=... -DNPM=... -P install_validator.cmake
set(lock "${SOURCE_DIR}/package-lock.json")
set(failure "${DEST}/install-failure.txt")
# Written once an install is whole: the hash of the lock file it was made from.
set(stamp "${DEST}/installed-lock.sha256")
file(MAKE_DIRECTORY "${DEST}")
file(SHA256 "${lock}" wanted)
if(EXISTS "${stamp}" AND EXISTS "${DEST}/node_modules/gltf-validator/package.json")
  file(READ "${stamp}" installed)
  if(installed STREQUAL wanted)
    file(REMOVE "${failure}")
    return()
  endif()
endif()

file(REMOVE "${stamp}")
if(NOT NPM OR NOT EXISTS "${NPM}")
  set(reason "npm is not installed (scripts/setup-deps.sh installs it)")
else()
  message(STATUS "Installing the glTF validator into ${DEST}")
  file(COPY "${SOURCE_DIR}/package.json" "${lock}" DESTINATION "${DEST}")
  execute_process(COMMAND "${NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${DEST}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(status EQUAL 0 AND EXISTS "${DEST}/node_modules/gltf-validator/package.json")
    file(WRITE "${stamp}" "${wanted}")
    file(REMOVE "${failure}")
    return()
  endif()
  string(STRIP "${out}" out)
  set(reason "npm ci failed (status ${status}): ${out}")
endif()
file(WRITE "${failure}" "${reason}\n")
# The tests that need the validator fail with the reason; this one only says it.
message(WARNING "The glTF validator could not be installed: ${reason}")
