#!/usr/bin/env bash
# Runs the JUnit tests on the JVM under -Xcheck:jni and fails on any warning or fatal error of the JNI checker.
# Arguments: java, the class path, the bridge's folder, the test class, then system properties as NAME=VALUE.
set -uo pipefail
java=$1 classpath=$2 folder=$3 class=$4
shift 4
properties=()
for property in "$@"; do
  properties+=("-D$property")
done
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$java" -Xcheck:jni -Djava.library.path="$folder" "${properties[@]}" -cp "$classpath" \
  org.junit.platform.console.ConsoleLauncher --disable-banner --disable-ansi-colors --details=tree --select-class "$class" >"$output" 2>&1
status=$?
cat "$output"
if grep -q -e "WARNING" -e "FATAL ERROR in native method" "$output"; then
  echo "run_jvm_test: the JNI checker complained" >&2
  exit 1
fi
exit $status
