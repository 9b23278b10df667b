# Sourced by the scripts: the settings that all their builds share.
#
# VELMORA_JOBS: how many compiles (and test or fuzz processes) run at once; default: one per
# core. Lower it on a machine with little memory or other work to do, e.g. VELMORA_JOBS=2.
velmora_jobs=${VELMORA_JOBS:-$(nproc)}
if ! [[ "$velmora_jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "VELMORA_JOBS must be a number of jobs (1 or more), not '$velmora_jobs'." >&2
  exit 1
fi

# Relative paths in ccache's keys let a fresh clone reuse an earlier clone's objects; the
# sloppiness lets ccache cache the sources that start from a precompiled header.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
# Depend mode: ccache takes the headers from the compiler's dependency file instead of running
# the preprocessor first: every miss (all of a first build) saves a preprocessor run.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}

# velmora_clang_build_dir <dir>: a build folder that an older script configured with another
# compiler (gcc made build/asan and build/tsan before) is configured afresh for clang;
# CMake would otherwise stop on the changed compiler.
velmora_clang_build_dir() {
  local cache="$1/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache"; then
    echo "$1 was configured with another compiler: configuring it afresh for clang."
    rm -rf "$cache" "$1/CMakeFiles"
  fi
}
