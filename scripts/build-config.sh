# Sourced by scripts/demo.sh and scripts/test.sh from the clone's root: both configure and
# build their trees the same way, so what one compiled the other reuses.
#
# ccache when it is installed (scripts/install-deps.sh installs it): the cache lives outside
# the clone (ccache's own folder, ~/.cache/ccache unless CCACHE_DIR says otherwise), so a
# fresh clone on the same machine reuses what an earlier run compiled. Paths are hashed
# relative to the clone.
plv_launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
  # Given on every configure, not only through the environment, so a tree configured
  # before is brought to the same compile commands.
  plv_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# plv_configure DIR [CMAKE ARGS...]
plv_configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "${plv_launcher[@]}" "$@" >/dev/null
}

# plv_build DIR [BUILD ARGS...]: CMake's own CMAKE_BUILD_PARALLEL_LEVEL when it is set (a -j
# here would override it), else one job per core.
plv_build() {
  local dir=$1
  shift
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
    cmake --build "$dir" "$@"
  else
    cmake --build "$dir" -j "$(nproc)" "$@"
  fi
}

# plv_ctest DIR [CTEST ARGS...]: ctest's own CTEST_PARALLEL_LEVEL when it is set, else one
# test per core.
plv_ctest() {
  local dir=$1
  shift
  if [ -n "${CTEST_PARALLEL_LEVEL:-}" ]; then
    ctest --test-dir "$dir" "$@"
  else
    ctest --test-dir "$dir" -j "$(nproc)" "$@"
  fi
}
