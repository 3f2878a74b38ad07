# Precompiled headers, in clang builds: the standard, Qt and GoogleTest headers that most
# sources include are parsed once per build instead of once per source, which takes half or
# more off the compile of a Qt source. gcc's precompiled headers (tens of megabytes each with
# the debug information) load no faster than it parses the headers, so gcc builds go without.
# Each kind of target reuses the header of one owner target made for it alone; reuse needs
# matching compile flags, so each owner is of its users' target type (position-independent
# library or executable) and links no more than the usage requirements every user has.
# Configure with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to build without them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set(NRX_PCH ON)
else()
    set(NRX_PCH OFF)
endif()
set(NRX_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstring>
    <functional> <map> <memory> <mutex> <string> <thread> <vector>)
set(NRX_PCH_QT <QByteArray> <QCoreApplication> <QDateTime> <QDebug> <QDir> <QFile> <QFileInfo>
    <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QMutex> <QObject> <QStandardPaths>
    <QString> <QStringList> <QTemporaryDir> <QThread> <QTimer> <QUrl> <QVariant>)
set(NRX_PCH_OWNER_SOURCE ${CMAKE_CURRENT_LIST_DIR}/pch_owner.cpp)

# nrx_pch_owner(<owner> <STATIC|EXECUTABLE> LIBS <target>... HEADERS <header>...)
function(nrx_pch_owner owner type)
    if(NOT NRX_PCH)
        return()
    endif()
    cmake_parse_arguments(P "" "" "LIBS;HEADERS" ${ARGN})
    if(type STREQUAL "EXECUTABLE")
        add_executable(${owner} EXCLUDE_FROM_ALL ${NRX_PCH_OWNER_SOURCE})
        # The test programs that reuse its header compile with these options.
        nrx_test_program_options(${owner})
    else()
        add_library(${owner} STATIC EXCLUDE_FROM_ALL ${NRX_PCH_OWNER_SOURCE})
    endif()
    target_link_libraries(${owner} PRIVATE ${P_LIBS})
    target_precompile_headers(${owner} PRIVATE ${P_HEADERS})
endfunction()

# nrx_use_pch(<target> <owner>): <target> compiles with <owner>'s precompiled header.
function(nrx_use_pch target owner)
    if(TARGET ${owner})
        target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
endfunction()

# nrx_own_pch(<target> <header>...): <target> compiles with a precompiled header of its own.
function(nrx_own_pch target)
    if(NRX_PCH)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()

# ccache caches no compile that uses a precompiled header unless these sloppinesses are set
# (it then hashes the header's contents itself).
if(NRX_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set(nrx_sloppiness "pch_defines,time_macros")
    if(DEFINED ENV{CCACHE_SLOPPINESS})
        string(APPEND nrx_sloppiness ",$ENV{CCACHE_SLOPPINESS}")
    endif()
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${nrx_sloppiness}
        ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()
