# Script mode: install BUILD_DIR into WORK_DIR/prefix, then configure, build and run the consumer.
# C_FLAGS and LINK_FLAGS carry the build's own flags (the sanitizer build needs its runtime);
# TOOLCHAIN, C_COMPILER and EMULATOR the cross build's (EMULATOR runs the consumer).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(header driver/rn8209_driver.h pu/pu_util.h kernel/kernel_log.h flashsim/nor_flash_simulator.h
        tools/client/rn8209_client.h api/json.h api/snapshot.h)
    if(NOT EXISTS ${prefix}/include/rn8209/${header})
        message(FATAL_ERROR "header not installed: include/rn8209/${header}")
    endif()
endforeach()

# The units name the programs under the prefix they were installed to, not the configured one.
foreach(unit_and_program "rn8209d@.service;sbin/rn8209d" "rn8209-mqtt@.service;bin/rn8209-mqtt"
        "rn8209-exporter@.service;bin/rn8209-exporter" "rn8209-web@.service;bin/rn8209-web")
    list(GET unit_and_program 0 unit)
    list(GET unit_and_program 1 program)
    file(READ ${prefix}/lib/systemd/system/${unit} text)
    string(FIND "${text}" "\nExecStart=${prefix}/${program} --config ${prefix}/etc/rn8209/%i.conf " at)
    if(at LESS 0 OR NOT EXISTS ${prefix}/${program})
        message(FATAL_ERROR "${unit} does not start ${prefix}/${program}:\n${text}")
    endif()
endforeach()
file(READ ${prefix}/lib/systemd/system/rn8209-web@.service text)
string(FIND "${text}" " --assets ${prefix}/share/rn8209/web\n" at)
if(at LESS 0)
    message(FATAL_ERROR "rn8209-web@.service does not give the page's files under the prefix:\n${text}")
endif()
foreach(file lib/sysusers.d/rn8209.conf etc/rn8209/ttyAMA1.conf share/rn8209/web/index.html
        share/rn8209/web/dashboard.js share/rn8209/web/uplot/uPlot.iife.min.js)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

# CMake package
run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}"
    "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_CXX_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
run(${EMULATOR} ${WORK_DIR}/consumer/consumer)
run(${EMULATOR} ${WORK_DIR}/consumer/client_consumer)

# pkg-config file
find_program(PKG_CONFIG pkg-config REQUIRED)
file(GLOB pc_files ${prefix}/lib*/pkgconfig/rn8209.pc)
if(NOT pc_files)
    message(FATAL_ERROR "rn8209.pc not installed")
endif()
get_filename_component(pc_dir "${pc_files}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs rn8209 OUTPUT_VARIABLE flags
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config rn8209 failed")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(extra UNIX_COMMAND "${C_FLAGS} ${LINK_FLAGS}")
run(${C_COMPILER} ${extra} ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer_pc ${flags} -lm)
run(${EMULATOR} ${WORK_DIR}/consumer_pc)
