# corvale_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest program per folder, registered with CTest, on a private home.
function(corvale_test name)
  if(NOT CORVALE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvale_private_test_home
    GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Test names never carry a parameter's printed bytes: every parameterised case is named.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
endfunction()

# corvale_bench(<name> SOURCES <files...> LIBS <targets...>)
function(corvale_bench name)
  if(NOT CORVALE_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} corvale_bench_main Threads::Threads)
endfunction()

# corvale_bundle_program(<target>)
# Puts a program that the build places inside Corvale.app into the bundle
# target, so the bundle is signed again after the program is (re)built.
function(corvale_bundle_program target)
  set_property(GLOBAL APPEND PROPERTY CORVALE_BUNDLE_PROGRAMS ${target})
endfunction()

# corvale_bundle_files(<file>...)
# Files that custom commands write into Corvale.app (resources and the like):
# the bundle is signed again when one of them changes.
function(corvale_bundle_files)
  set_property(GLOBAL APPEND PROPERTY CORVALE_BUNDLE_FILES ${ARGN})
endfunction()

# corvale_bundle_target(): called once after every folder is added. Writes
# Contents/Info.plist and defines `corvale_bundle`, which signs Corvale.app
# once every program of the bundle is in place.
function(corvale_bundle_target)
  if(NOT TARGET corvale-codesign)
    return()
  endif()
  set(CORVALE_SHORT_VERSION "1.0.0" CACHE STRING "CFBundleShortVersionString of Corvale.app")
  set(CORVALE_BUNDLE_VERSION "1" CACHE STRING "CFBundleVersion of Corvale.app")
  file(READ ${PROJECT_SOURCE_DIR}/platform/simaudio/scenarios/default.json scenario)
  string(JSON simulated_contract GET "${scenario}" driver contractId)
  set(CORVALE_EXPECTED_DRIVER_CONTRACT_ID "${simulated_contract}" CACHE STRING
    "Driver contract identifier the application expects (default: the simulated driver's)")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${CMAKE_BINARY_DIR}/signing/Info.plist @ONLY)
  set(info ${CORVALE_BUNDLE_DIR}/Contents/Info.plist)
  add_custom_command(OUTPUT ${info}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/signing/Info.plist ${info}
    DEPENDS ${CMAKE_BINARY_DIR}/signing/Info.plist
    COMMENT "Writing Corvale.app/Contents/Info.plist"
    VERBATIM)

  get_property(programs GLOBAL PROPERTY CORVALE_BUNDLE_PROGRAMS)
  get_property(files GLOBAL PROPERTY CORVALE_BUNDLE_FILES)
  get_property(key GLOBAL PROPERTY CORVALE_SIGNING_KEY_FILE)
  set(stamp ${CMAKE_BINARY_DIR}/signing/Corvale.app.signed)
  add_custom_command(OUTPUT ${stamp}
    COMMAND corvale-codesign sign ${CORVALE_BUNDLE_DIR} --identifier com.quarrytone.corvale
            --team ${CORVALE_SIGNING_TEAM} --key ${key}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS corvale-codesign ${programs} ${files} ${info}
    COMMENT "Signing Corvale.app"
    VERBATIM)
  add_custom_target(corvale_bundle ALL DEPENDS ${stamp})
  if(CORVALE_TESTS)
    add_test(NAME corvale_bundle_signature
      COMMAND corvale-codesign verify ${CORVALE_BUNDLE_DIR} --identifier com.quarrytone.corvale
              --team ${CORVALE_SIGNING_TEAM})
  endif()
endfunction()
