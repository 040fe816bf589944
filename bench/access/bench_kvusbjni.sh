#!/usr/bin/env bash
# The Java bridge's benchmark, with no JNI checker: the crossings against the fake kvapi, then the Java round trip
# on a PC of its own with kvusb and one adapter model, stopped and removed at the end. It reports; it never fails.
# Arguments: java, the class path, the fake's folder, the fake kvapi, the real kvapi's folder, simpc, kvusb.
set -u
java=$1 classpath=$2 fakefolder=$3 fake=$4 folder=$5 simpc=$6 kvusb=$7
"$java" -Djava.library.path="$fakefolder" -Dkv.fake.kvapi="$fake" -cp "$classpath" \
  trelvon.lib.transfer.usb.KorvUsbJniBench crossings
root=$(mktemp -d /tmp/kvjnibench.XXXXXX)
machine=$root/pc
trap '"$simpc" stop "$machine" >/dev/null 2>&1; rm -rf "$root"' EXIT
if "$simpc" start "$machine" --detach >/dev/null &&
  "$simpc" install "$machine" kvusb "$kvusb" >/dev/null &&
  "$simpc" bind "$machine" 'USB\VID_1D4B&PID_3000' kvusb '{4B565530-1A2B-4C3D-8000-000000000001}' Telvex >/dev/null &&
  "$simpc" plug "$machine" adapter >/dev/null; then
  KV_MACHINE=$machine "$java" -Djava.library.path="$folder" -cp "$classpath" \
    trelvon.lib.transfer.usb.KorvUsbJniBench roundtrip
else
  echo "bench_kvusbjni: the PC with kvusb and an adapter did not come up"
fi
exit 0
