#!/bin/sh
# Compiler launcher of the precompiled headers: removes the compile's output (-o) and then runs the rest of the
# command line (the compiler cache and the compile). ccache counts a .gch beside an -include'd header as an input
# of the compile, so a precompiled header rebuilt over its former self would be cached under a key that a fresh
# build folder never computes, and then every object compiled with it would miss the cache of a build of the same
# sources in another folder (g++ does not write the same .gch twice).
out=
prev=
for arg in "$@"; do
  if [ "$prev" = -o ]; then out=$arg; fi
  prev=$arg
done
if [ -n "$out" ]; then rm -f -- "$out"; fi
exec "$@"
