#!/usr/bin/env bash
# Runs the download client's request, queue, bandwidth and resume tests under the
# thread sanitizer: the network thread, the main loop and the test servers'
# threads must share no unguarded state.
#   test_http_client_race.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tree=$("$root/scripts/sanitizer-tree.sh" thread net_tests)
TSAN_OPTIONS="halt_on_error=1 exitcode=66" timeout 300 "$tree/tests/net_tests" --gtest_brief=1 \
  --gtest_filter='HTTPRequestTest.*:HTTPRequestQueueTest.*:HTTPBandwidthTest.*:HTTPResumeTest.*'
