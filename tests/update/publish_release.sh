#!/usr/bin/env bash
# Publishes this build as a release for the updater's loopback tests, as its owner does:
# the owner's key pair, a throw-away certificate authority with the server's certificate
# for 127.0.0.1, and what scripts/package makes of the build (the package, its signature,
# the release description and the description's signature).
#
#   tests/update/publish_release.sh OUT_DIR BUILD_DIR
#
# Packaging the build takes seconds and 56 MB, so a test run does it once, before the
# loopback tests (a CTest fixture), and each test process serves a copy of its own; a
# loopback test started on its own publishes into a folder of its own. The description
# names its package under https://release.invalid/: a test process serves it from its own
# server's address and signs it again with the trusted comment scripts/package gave it.
# Without one of the tools the tests need, nothing is made: the tests skip and say why.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 OUT_DIR BUILD_DIR" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$1
build_dir=$2
for tool in minisign openssl python3 tar; do
  if ! command -v "$tool" >/dev/null; then
    echo "publish_release: $tool is not installed; the loopback tests skip"
    exit 0
  fi
done

mkdir -p "$out"
cd "$out"
rm -rf www
mkdir www
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -days 1 -subj /CN=tavik-test-ca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
  -subj /CN=127.0.0.1
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 1 -extfile server.ext
minisign -G -W -f -p release.pub -s release.key >/dev/null
"$source_dir/scripts/package" --no-build --build-dir "$build_dir" --out "$out/www" --key "$out/release.key" \
  --base-url https://release.invalid/ --notes 'Faster checks'
