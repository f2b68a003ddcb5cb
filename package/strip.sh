#!/bin/sh
# The strip of the package build: debugging symbols out, and the sections nothing reads at run
# time (.comment from the compiler and the C runtime's start files, .note), as Debian strips.
exec strip --remove-section=.comment --remove-section=.note "$@"
