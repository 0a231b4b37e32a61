# Sourced by the scripts that build, test and time the pages: puts the
# project's own Node.js (installed by install-deps.sh where the system's is
# too old) first on PATH, and require_pages_node stops when the Node.js found
# cannot run the page tools.
pages_node_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kPagesNodeFolder="$pages_node_root/.tools/node"
kPagesNodeMinimum="20.19"

if [[ -x $kPagesNodeFolder/bin/node ]]; then
  PATH="$kPagesNodeFolder/bin:$PATH"
  export PATH
fi

# True when `node` (or the given binary) is at least kPagesNodeMinimum.
pages_node_recent_enough() {
  local node=${1:-node}
  command -v "$node" >/dev/null 2>&1 || return 1
  "$node" -e '
    const [major, minor] = process.versions.node.split(".").map(Number);
    const [wantMajor, wantMinor] = process.argv[1].split(".").map(Number);
    process.exit(major > wantMajor || (major === wantMajor && minor >= wantMinor) ? 0 : 1);
  ' "$kPagesNodeMinimum" 2>/dev/null
}

require_pages_node() {
  if ! command -v node >/dev/null 2>&1; then
    echo "Node.js is missing: the pages need Node.js $kPagesNodeMinimum or later (run scripts/install-deps.sh)." >&2
    exit 1
  fi
  if ! pages_node_recent_enough; then
    echo "Node.js $(node --version) is too old: the pages need Node.js $kPagesNodeMinimum or later" \
      "(scripts/install-deps.sh puts one into .tools/node)." >&2
    exit 1
  fi
}
