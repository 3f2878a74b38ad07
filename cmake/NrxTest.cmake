# nrx_add_gtest(<name> LABELS <label>... SOURCES <file>... LIBS <target>... [ENVIRONMENT <var=value>]
#               [MAIN <library>])
# One GoogleTest binary whose cases CTest discovers one by one. MAIN: a main() library of
# tests/support in place of GoogleTest's own.
function(nrx_add_gtest name)
    if(NOT NRX_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "TIMEOUT;ENVIRONMENT;MAIN" "LABELS;SOURCES;LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(test_main GTest::gtest_main)
    if(T_MAIN)
        set(test_main ${T_MAIN})
    endif()
    add_executable(${name} ${T_SOURCES})
    nrx_test_program_options(${name})
    nrx_list_test_program(${name} ${T_LABELS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest ${test_main} Threads::Threads)
    set(environment)
    if(T_ENVIRONMENT)
        set(environment ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
    nrx_use_pch(${name} nrx_pch_test)
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${environment})
endfunction()

# nrx_add_qt_gtest(<name> [MAIN <library>] [PROCESSORS <n>] LABELS <label>... SOURCES <file>...
#                  LIBS <target>...)
# A test binary of the desktop program: GoogleTest under a QCoreApplication with a private
# HOME per case (tests/support/qt/QtTestMain.cpp). MAIN: another main() library, such as
# nrx_qt_widgets_test_main (a QApplication on a private Xvfb display). PROCESSORS: the cores
# CTest keeps for each case (1 unless told), for cases that time what the program does.
function(nrx_add_qt_gtest name)
    if(NOT NRX_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "TIMEOUT;MAIN;PROCESSORS" "LABELS;SOURCES;LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(NOT T_PROCESSORS)
        set(T_PROCESSORS 1)
    endif()
    set(test_main nrx_qt_test_main)
    if(T_MAIN)
        set(test_main ${T_MAIN})
    endif()
    add_executable(${name} ${T_SOURCES})
    nrx_test_program_options(${name})
    nrx_list_test_program(${name} ${T_LABELS})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE ${T_LIBS} ${test_main} GTest::gtest Threads::Threads)
    nrx_use_pch(${name} nrx_pch_qt_test)
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} PROCESSORS ${T_PROCESSORS})
endfunction()

# A test program's own sources compile with less optimization than the libraries in the
# optimized (gcc) builds: what the tests check is the libraries' code, which keeps the build's
# optimization, while the test macros expand to much code that -O2 spends long on; -O1 takes a
# quarter off their compile and still runs the tests' own loops fast. (The sanitizers' build is
# -O1 throughout: at -O0 its tests' own simulations run three times slower.) Each program's
# sources also compile together, a few to a unity source, so that the GoogleTest and Qt headers
# they share are parsed once per batch. A source that declares the same file-local names as
# another of its program stays apart (SKIP_UNITY_BUILD_INCLUSION); -DNRX_UNITY_TESTS=OFF
# builds each source alone.
option(NRX_UNITY_TESTS "Compile each test program's sources in unity batches" ON)
function(nrx_test_program_options name)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
    # In a unity batch gcc reads each source as an included file and warns of every test whose
    # fixture is file-local (-Wsubobject-linkage); compiled alone, such a source draws none.
    if(NRX_UNITY_TESTS)
        target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ${NRX_UNITY_TESTS})
endfunction()

# Lists test program `name` under each of its labels, for nrx_add_label_targets.
function(nrx_list_test_program name)
    foreach(label IN LISTS ARGN)
        set_property(GLOBAL APPEND PROPERTY NRX_TEST_LABELS ${label})
        set_property(GLOBAL APPEND PROPERTY NRX_TEST_PROGRAMS_${label} ${name})
    endforeach()
endfunction()

# tests_<label>: the test programs of the tests labelled <label>, with what they start, and
# nothing else; a step that runs the tests of some labels builds those alone.
function(nrx_add_label_targets)
    get_property(labels GLOBAL PROPERTY NRX_TEST_LABELS)
    list(REMOVE_DUPLICATES labels)
    foreach(label IN LISTS labels)
        get_property(programs GLOBAL PROPERTY NRX_TEST_PROGRAMS_${label})
        add_custom_target(tests_${label})
        add_dependencies(tests_${label} ${programs})
    endforeach()
endfunction()
