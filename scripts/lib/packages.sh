# Sourced by the scripts: installs the Debian packages named that are
# missing, when it can (as root, with apt-get); otherwise names them.
#
#   need_packages cmake ninja-build g++   # returns 1 when some stay missing
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null && return 0
  fi
  echo "missing packages (install them, or run as root): ${missing[*]}" >&2
  return 1
}
