#!/bin/sh
# makensis for a 64-bit setup program: CPack cannot pass an argument with a blank in it.
exec makensis "-XTarget amd64-unicode" "$@"
