# Sourced by the install checks: runs an installed kelvane-sketch on a PNG and
# checks what it wrote.

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The first 24 bytes of a PNG: signature, IHDR length and tag, width, height.
png_head() {
  head -c 24 "$1" | od -An -tx1 | tr -d ' \n'
}

# draw LABEL OUTPUT SAMPLE COMMAND...: runs COMMAND SAMPLE OUTPUT and checks
# that it exits 0 and leaves a PNG the size of the sample.
draw() {
  label=$1 output=$2 sample=$3
  shift 3
  rm -f "$output"
  "$@" "$sample" "$output" || fail "$label: exit status $?"
  [ -s "$output" ] || fail "$label: wrote no $output"
  got=$(png_head "$output")
  case $got in
    89504e470d0a1a0a0000000d49484452*) ;;
    *) fail "$label: $output is not a PNG (starts $got)" ;;
  esac
  # Same width and height as the sample, which is a PNG too.
  [ "${got#????????????????????????????????}" = "$(png_head "$sample" | cut -c33-)" ] \
    || fail "$label: $output is not the size of $sample"
  echo "ok: $label"
}

# Every drawing of the same picture must be the same, whichever interpreter.
same_drawing() {
  cmp -s "$1" "$2" || fail "$2 differs from $1"
}
