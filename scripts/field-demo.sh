#!/usr/bin/env bash
# Shows that a field is added to a record with three edits and no other:
# add-field.patch gives xattr_DosInfo3 a uint32 `demo` (its struct member,
# its layout row, its stub line); a copy of the tree with that patch is
# built and tests/field_demo/check.py finds the field in the binding, in
# `show`, `show --json` and `backup`, and written back by `restore`.  Then
# the member alone (struct-only.patch) must fail the build of the codec.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
    mkdir -p "$1"
    git ls-files -z | (cd "$root" && xargs -0 cp --parents -t "$1")
}

copy "$work/added"
(cd "$work/added" && patch -s -p1 <"$root/tests/field_demo/add-field.patch")
venv=$(realpath -m "${FIELD_DEMO_VENV:-build/venv-field-demo}")
[ -x "$venv/bin/python" ] || "${PYTHON:-python3}" -m venv "$venv"
"$venv/bin/pip" install -q "$work/added" \
    --config-settings=build-dir="$root/build/field-demo"
(cd "$work" && "$venv/bin/python" "$root/tests/field_demo/check.py")

copy "$work/drift"
(cd "$work/drift" && patch -s -p1 <"$root/tests/field_demo/struct-only.patch")
cmake -S "$work/drift" -B "$work/drift/build" -DXATTR_PYTHON=OFF \
    -DXATTR_TESTS=OFF >/dev/null
if cmake --build "$work/drift/build" -j "$(nproc)" >"$work/drift.log" 2>&1
then
    echo "field-demo: a member without a layout row was built" >&2
    exit 1
fi
grep -q "layout" "$work/drift.log" || {
    cat "$work/drift.log" >&2
    echo "field-demo: the build failed, but not at the layout check" >&2
    exit 1
}
echo "field-demo: a member without a layout row fails the build"
