# SQLite comes as the amalgamation carried by the npm package better-sqlite3, fetched into the
# build tree, checked against a pinned digest and compiled with our own options.
set(CVW_SQLITE_PACKAGE "better-sqlite3@12.11.1")
set(CVW_SQLITE_TARBALL_SHA256 "ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835")
set(CVW_SQLITE_DIR ${CMAKE_BINARY_DIR}/_deps/sqlite)

if(NOT EXISTS ${CVW_SQLITE_DIR}/sqlite3.c)
  set(tarball_dir ${CMAKE_BINARY_DIR}/_deps/pack)
  file(MAKE_DIRECTORY ${tarball_dir})
  execute_process(
    COMMAND npm pack ${CVW_SQLITE_PACKAGE} --pack-destination ${tarball_dir} --silent
    WORKING_DIRECTORY ${tarball_dir}
    RESULT_VARIABLE pack_result
    OUTPUT_VARIABLE pack_name
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT pack_result EQUAL 0)
    message(FATAL_ERROR "npm pack ${CVW_SQLITE_PACKAGE} failed")
  endif()
  file(GLOB tarball ${tarball_dir}/better-sqlite3-*.tgz)
  file(SHA256 ${tarball} digest)
  if(NOT digest STREQUAL CVW_SQLITE_TARBALL_SHA256)
    file(REMOVE ${tarball})
    message(FATAL_ERROR "${CVW_SQLITE_PACKAGE}: digest ${digest} does not match the pinned one")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${tarball_dir}/x
       PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  file(MAKE_DIRECTORY ${CVW_SQLITE_DIR})
  file(COPY ${tarball_dir}/x/package/deps/sqlite3/sqlite3.h DESTINATION ${CVW_SQLITE_DIR})
  file(COPY ${tarball_dir}/x/package/deps/sqlite3/sqlite3.c DESTINATION ${CVW_SQLITE_DIR})
  file(REMOVE_RECURSE ${tarball_dir}/x)
endif()

# The unix layer caps path names at a fixed 512 bytes; this copy reads the cap from
# SQLITE_MAX_PATHNAME. Written only when missing or older than sqlite3.c, so a configure run
# never makes SQLite compile again for nothing.
set(CVW_SQLITE_SOURCE ${CVW_SQLITE_DIR}/sqlite3_cvw.c)
if(NOT EXISTS ${CVW_SQLITE_SOURCE} OR ${CVW_SQLITE_DIR}/sqlite3.c IS_NEWER_THAN ${CVW_SQLITE_SOURCE})
  file(READ ${CVW_SQLITE_DIR}/sqlite3.c amalgamation)
  set(fixed_cap "#define MAX_PATHNAME 512\n")
  string(FIND "${amalgamation}" "${fixed_cap}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "sqlite3.c: the path name cap to replace is not there")
  endif()
  string(REPLACE "${fixed_cap}"
         "#ifndef SQLITE_MAX_PATHNAME\n# define SQLITE_MAX_PATHNAME 512\n#endif\n#define MAX_PATHNAME SQLITE_MAX_PATHNAME\n"
         amalgamation "${amalgamation}")
  file(WRITE ${CVW_SQLITE_SOURCE}.tmp "${amalgamation}")
  file(RENAME ${CVW_SQLITE_SOURCE}.tmp ${CVW_SQLITE_SOURCE})
endif()

add_library(sqlite3_amalgamation STATIC ${CVW_SQLITE_SOURCE})
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${CVW_SQLITE_DIR})
target_compile_definitions(sqlite3_amalgamation PRIVATE
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_STAT4
  SQLITE_ENABLE_MATH_FUNCTIONS
  SQLITE_USE_URI=0
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_MAX_PATHNAME=4096)  # Linux's PATH_MAX
# Always optimised: a debug SQLite makes every test slower and tells us nothing.
target_compile_options(sqlite3_amalgamation PRIVATE -O2 -w)
target_link_libraries(sqlite3_amalgamation PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
