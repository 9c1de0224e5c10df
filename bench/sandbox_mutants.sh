#!/usr/bin/env bash
# The mutant run of the sandbox process, an occasional job (long: tens of minutes): from SQL as a
# member of ovra_users, OVRA_MUTANTS (default 2000) damaged copies each of a GGUF file, a safetensors
# header, a config.json (both through a local hub), a PDF for parse_pdf and for pdf_to_image, and
# PNG, TIFF and JPEG images for encode_image, on a temporary cluster. It fails unless the server log
# holds no "terminated by signal" line, the checkpointer is the one it started with, and no backend
# grew beyond the sandbox limit plus its own size. OVRA_MUTANT_KINDS (pdf,png,jpeg,tiff,gguf,header,
# config) runs a subset. $1: the build directory, whose library is installed.
set -euo pipefail
BUILD=${1:?build directory}
HERE=$(cd "$(dirname "$0")" && pwd)
exec python3 "$HERE/sandbox_mutants.py" "$BUILD" "${OVRA_MUTANTS:-2000}"
