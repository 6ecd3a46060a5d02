#!/bin/sh
# The bundle holds none of the stand-ins' test knobs: no function that a knob
# header declares is in its symbol table. The same names are looked for in a
# program built with the knobs, so that a name the search misses cannot pass.
#   check_no_knobs.sh BUNDLE PROGRAM_WITH_KNOBS KNOB_HEADER...
set -eu
bundle=$1
withKnobs=$2
shift 2
# Function names: the word before "(" on a declaration line.
names=$(sed -n 's/^[A-Za-z_][A-Za-z0-9_:<>*& ]*[ *&]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$@" | sort -u)
[ -n "$names" ] || { echo "no declarations found in $*"; exit 1; }
shipped=$(nm -C "$bundle")
knobbed=$(nm -C "$withKnobs")
echo "$shipped" | grep -q 'VTCompressionSessionEncodeFrame' || { echo "$bundle has no symbol table"; exit 1; }
status=0
for n in $names; do
  pattern="halvex::(vt|cv)::$n\("
  if ! echo "$knobbed" | grep -Eq "$pattern"; then
    echo "$n not found in $withKnobs: the search is broken"
    status=1
  fi
  if echo "$shipped" | grep -Eq "$pattern"; then
    echo "test knob in the bundle: $n"
    status=1
  fi
done
[ $status -ne 0 ] || echo "no test knob in the bundle:" $names
exit $status
