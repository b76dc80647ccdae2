#!/usr/bin/env bash
# Builds the download client and its request, queue and bandwidth tests with
# clang's thread sanitizer and runs them: the network thread, the main loop and
# the test servers' threads must share no unguarded state.
#   test_http_client_race.sh BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
out="$build/threads/http_client"
mkdir -p "$out"
export CCACHE_BASEDIR=$root
compiler=clang++
command -v ccache >/dev/null && compiler="ccache clang++"
includes=(-I"$root/src/core" -I"$root/src/net/client" -I"$root/src/net/server" -I"$root/src/packages"
          -I"$root/tests/support")
flags=(-std=c++20 -O1 -g -fsanitize=thread -DHALVENA_VERSION=\"0.0.0\"
       -DHALVENA_SOURCE_RESOURCES=\"$root/resources\" -DHALVENA_BUILD_RESOURCES=\"$build/resources\"
       -DHALVENA_TEST_RESOURCES=\"$root/resources\" -DHALVENA_TEST_SCRIPTS_DIR=\"$root/tests\"
       -DHALVENA_TEST_BUILD_DIR=\"$build\")
# The tests check received digests with HashValue.
sources=("$root"/src/core/*.cpp "$root"/src/net/client/*.cpp "$root/src/net/server/HTTPDigest.cpp"
         "$root/src/packages/HashValue.cpp" "$root/src/packages/HVDigestContext.cpp"
         "$root/tests/support/TestSupport.cpp" "$root"/tests/net/client/ClientTestSupport.cpp
         "$root"/tests/net/client/HTTPRequestTests.cpp "$root"/tests/net/client/HTTPRequestQueueTests.cpp
         "$root"/tests/net/client/HTTPBandwidthTests.cpp "$root"/tests/net/client/HTTPResumeTests.cpp)
objects=()
# Two compilers at a time; ccache makes a rerun cheap.
for src in "${sources[@]}"; do
  obj="$out/$(echo "${src#$root/}" | tr / _).o"
  objects+=("$obj")
  $compiler "${flags[@]}" "${includes[@]}" $(pkg-config --cflags libsecret-1 libplist-2.0) -c "$src" -o "$obj" &
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n; done
clang++ -fsanitize=thread "${objects[@]}" -o "$out/client_tests" -lgtest -lgtest_main -lcurl -lz -lcrypto -lfmt \
  $(pkg-config --libs libsecret-1 libplist-2.0 expat icu-uc icu-i18n) -lpthread
TSAN_OPTIONS="halt_on_error=1 exitcode=66" timeout 300 "$out/client_tests" --gtest_brief=1
