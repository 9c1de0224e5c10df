#!/usr/bin/env python3
"""The GCS fake first checked with @google-cloud/storage (upload, listing, download), then the GCS
store against it: put, get, a listing across three pages and delete, with a bearer token and with a
service-account key made by the openssl CLI (the fake verifies its JWT); a missing or wrong token
gives 401; what one client writes the other reads."""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

probe = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
failures = []
TOKEN = "good-token"
tmp = tempfile.mkdtemp(prefix="gcs-peer-")

# A service-account key of the openssl CLI's making; the fake gets its public half.
subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f"{tmp}/key.pem"],
               check=True, capture_output=True)
subprocess.run(["openssl", "pkey", "-in", f"{tmp}/key.pem", "-pubout", "-out", f"{tmp}/pub.pem"], check=True, capture_output=True)

fake = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "gcs_fake.py"), "--token", TOKEN,
                         "--public-key", f"{tmp}/pub.pem", "--page-size", "2"], stdout=subprocess.PIPE, text=True)
port = int(fake.stdout.readline())
base = f"http://127.0.0.1:{port}"


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def ask(op, options, key="", body=b""):
    request = {"op": op, "bucket": "bkt", "options": options, "key": key, "body": body.hex()}
    probe.stdin.write(json.dumps(request) + "\n")
    probe.stdin.flush()
    return json.loads(probe.stdout.readline())


NODE = r"""
const {Storage} = require('@google-cloud/storage');
const {OAuth2Client} = require('google-auth-library');
const [endpoint, token, step] = process.argv.slice(1);
const auth = new OAuth2Client();
auth.setCredentials({access_token: token, expiry_date: Date.now() + 3600e3});
const storage = new Storage({apiEndpoint: endpoint, projectId: 'test', authClient: auth, useAuthWithCustomEndpoint: true});
const bucket = storage.bucket('bkt');
(async () => {
  if (step === 'write') {
    await bucket.file('node/hello.txt').save(Buffer.from('hello from node'), {resumable: false, validation: false});
    await bucket.file('node/bin').save(Buffer.from([0, 255, 1, 254]), {resumable: false, validation: false});
  }
  const [files] = await bucket.getFiles({prefix: step === 'write' ? 'node/' : 'ours/'});
  const out = {};
  for (const f of files) out[f.name] = (await f.download({validation: false}))[0].toString('hex');
  console.log(JSON.stringify(out));
})().catch(e => { console.error(String(e)); process.exit(1); });
"""


def node(step):
    env = dict(os.environ, NODE_PATH=os.environ.get("OVRA_NPM_MODULES", "/opt/ovra-npm/node_modules"))
    done = subprocess.run(["node", "-e", NODE, base, TOKEN, step], capture_output=True, text=True, env=env)
    if done.returncode != 0:
        failures.append(f"node {step}: {done.stderr.strip()}")
        return {}
    return json.loads(done.stdout)


# The fake as @google-cloud/storage sees it: upload, listing and download.
check("node reads back its own writes", node("write"),
      {"node/hello.txt": b"hello from node".hex(), "node/bin": "00ff01fe"})

with_token = {"google_base_url": base, "allow_http": "true", "gcs.oauth2.token": TOKEN}
# Our store reads what node wrote, and node reads what ours wrote.
check("ours reads node's object", ask("get", with_token, "node/hello.txt"), {"body": b"hello from node".hex()})
check("ours writes", ask("put", with_token, "ours/a b/ü.bin", bytes(range(256))), {"ok": True})
check("node reads ours", node("read"), {"ours/a b/ü.bin": bytes(range(256)).hex()})

# Five objects under a prefix, two a page: three pages.
for i in range(5):
    ask("put", with_token, f"paged/k{i}", b"x" * i)
check("listing across three pages", ask("list", with_token, "paged"), {"keys": [[f"paged/k{i}", i] for i in range(5)]})
check("delete", ask("delete", with_token, "paged/k0"), {"ok": True})
check("deleted is gone", ask("get", with_token, "paged/k0")["error"].startswith("Object at location paged/k0 not found"), True)
check("listing after delete", [k for k, _ in ask("list", with_token, "paged")["keys"]], [f"paged/k{i}" for i in range(1, 5)])

# A missing or wrong token: the service's 401, and the token in no text.
for name, options in [("missing", {"google_base_url": base, "allow_http": "true", "google_skip_signature": "true"}),
                      ("wrong", dict(with_token, **{"gcs.oauth2.token": "not-the-token-secret"}))]:
    answer = ask("get", options, "node/hello.txt")
    check(f"{name} token", "status 401: Invalid Credentials" in answer.get("error", ""), True)
    check(f"{name} token hidden", "not-the-token-secret" in json.dumps(answer), False)

# The service-account flow: the JWT is signed with the openssl key and verified by the fake.
with open(f"{tmp}/key.pem") as f:
    key = {"type": "service_account", "client_email": "probe@test.iam.gserviceaccount.com", "private_key": f.read(),
           "private_key_id": "k1", "token_uri": f"{base}/token"}
with_key = {"google_base_url": base, "allow_http": "true", "google_service_account_key": json.dumps(key)}
check("service account writes", ask("put", with_key, "sa/obj", b"signed"), {"ok": True})
check("service account reads", ask("get", with_key, "sa/obj"), {"body": b"signed".hex()})
stats = json.load(urllib.request.urlopen(f"{base}/_stats"))
check("the fake verified the JWTs", (stats["jwt_verified"] >= 2, stats["jwt_rejected"]), (True, 0))

# A key of another pair: its JWT fails verification, and the store reports the exchange's status.
subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f"{tmp}/other.pem"],
               check=True, capture_output=True)
with open(f"{tmp}/other.pem") as f:
    other = dict(key, private_key=f.read())
answer = ask("get", dict(with_key, google_service_account_key=json.dumps(other)), "sa/obj")
check("a JWT of another key is refused", answer.get("error"),
      "Generic GCS error: Error fetching a token from the service account's token_uri: status 400")
check("no key text in the message", "PRIVATE KEY" in json.dumps(answer), False)

probe.stdin.close()
probe.wait()
fake.kill()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
