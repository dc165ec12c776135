#!/bin/sh
# nvidia-smi for the set-up tests. "-L" lists one GPU unless $FAKE_SMI_NO_GPU is set; the CUDA
# version query prints $FAKE_SMI_QUERY (and fails when that is "fail"); the plain call shows
# $FAKE_SMI_HEADER in its "CUDA Version:" field. With $FAKE_SMI_HANG_PIDFILE set every call
# hangs with a child of its own whose id goes there. Each call is recorded in $FAKE_SMI_RECORD.
if [ -n "$FAKE_SMI_RECORD" ]; then echo "nvidia-smi $*" >>"$FAKE_SMI_RECORD"; fi
if [ -n "$FAKE_SMI_HANG_PIDFILE" ]; then
  sleep 600 &
  echo $! >"$FAKE_SMI_HANG_PIDFILE"
  wait
fi
case "$1" in
  -L)
    if [ -n "$FAKE_SMI_NO_GPU" ]; then
      echo "No devices were found" >&2
      exit 6
    fi
    echo "GPU 0: NVIDIA Fake 4090 (UUID: GPU-00000000-0000-0000-0000-000000000000)" ;;
  --query-gpu=cuda_version)
    if [ "$FAKE_SMI_QUERY" = fail ]; then exit 2; fi
    printf '%s\n' "$FAKE_SMI_QUERY" ;;
  "")
    echo "+-----------------------------------------------------------------------------+"
    echo "| NVIDIA-SMI 550.54       Driver Version: 550.54       CUDA Version: $FAKE_SMI_HEADER |"
    echo "+-----------------------------------------------------------------------------+" ;;
esac
exit 0
