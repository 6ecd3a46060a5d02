#!/bin/sh
# The bundle exports the two OFX entry points and nothing else.
set -eu
syms=$(nm -D --defined-only "$1" | awk '{print $3}' | sort | tr '\n' ' ')
if [ "$syms" != "OfxGetNumberOfPlugins OfxGetPlugin " ]; then
  echo "unexpected exports: $syms"
  exit 1
fi
echo "exports: $syms"
