#!/usr/bin/env bash
# Checks the bundle's Turtle files against the LV2 schemas with sord_validate:
#   validate_turtle.sh BUNDLE LV2_DIR
# The schemas are the bundles in LV2_DIR that define an ontology (the LV2 vocabularies our
# Turtle uses), not the plug-ins that may be installed beside them.
set -euo pipefail
bundle=$1 lv2dir=$2
schemas=()
for folder in "$lv2dir"/*.lv2; do
  if grep -q 'owl:Ontology' "$folder"/*.ttl; then
    schemas+=("$folder"/*.ttl)
  fi
done
if [ ${#schemas[@]} -eq 0 ]; then
  echo "no LV2 schemas found in $lv2dir" >&2
  exit 1
fi
report=$(sord_validate "${schemas[@]}" "$bundle"/*.ttl 2>&1) && status=0 || status=$?
echo "$report"
# sord_validate counts what it found in a last line; warnings do not fail, errors do.
[ $status -eq 0 ] && grep -q '^Found 0 errors' <<<"$report"
