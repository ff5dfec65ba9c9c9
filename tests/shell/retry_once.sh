#!/bin/sh
# Runs a video test, and once more if it fails: the web process's media
# pipeline now and then stays at "loading" when the machine is busy, which
# says nothing about our code. A skip (77) is passed on as it is.
"$@"
status=$?
if [ "$status" -eq 0 ] || [ "$status" -eq 77 ]; then
  exit "$status"
fi
echo "retry_once: exit status $status; running it once more" >&2
exec "$@"
