#!/usr/bin/env bash
# Installs what is missing, builds, and runs the plugin on the bundled sample
# swarm: a fake Docker Engine serves the sample, the agent driver plays the
# agent, and every metric key's value is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh plain
exec bash scripts/demo.sh
