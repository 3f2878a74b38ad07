#!/bin/sh
# The system's main job: a real transfer through the kit against the development
# transfer server. Until those pieces are built, say so plainly.
set -eu
BUILD=${1:-build}
echo "make run: the round trip through the kit needs the development transfer server"
echo "and the kit's transfer interface, which are not built yet. Built so far:"
ls "$BUILD"/kit/libNorixKit.so* 2>/dev/null || true
exit 1
