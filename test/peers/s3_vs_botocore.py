#!/usr/bin/env python3
"""The S3 signer against botocore's S3SigV4Auth at a fixed time, and the S3 store against moto's
server on loopback, with boto3 reading what the store wrote and writing what it reads."""
import json
import os
import socket
import subprocess
import sys
import datetime
from unittest import mock

import boto3
import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from urllib.parse import quote

probe = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
failures = []


def ask(request):
    probe.stdin.write(json.dumps(request) + "\n")
    probe.stdin.flush()
    return json.loads(probe.stdout.readline())


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


# --- signatures ------------------------------------------------------------------------------
WHEN = datetime.datetime(2026, 3, 1, 12, 34, 56, tzinfo=datetime.timezone.utc)
KEY_ID, SECRET = "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
sign_cases = [
    # method, host, key, query, body, token, unsigned, region
    ("GET", "127.0.0.1:9000", "plain.txt", [], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "dir/with space.txt", [], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "uni/\u00e9t\u00e9/\u6587\u4ef6.bin", [], b"", None, False, "eu-west-3"),
    ("GET", "127.0.0.1:9000", "tilde~/a~b", [], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "a%2520b/c", [], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "sym/!$&'()*+,;=:@", [], b"", None, False, "us-east-1"),
    ("PUT", "127.0.0.1:9000", "up/load.bin", [], bytes(range(256)), None, False, "us-east-1"),
    ("PUT", "127.0.0.1:9000", "up/empty", [], b"", None, False, "us-east-1"),
    ("PUT", "bucket.s3.eu-central-1.amazonaws.com", "up/unsigned", [], b"payload", None, True, "eu-central-1"),
    ("PUT", "127.0.0.1:9000", "tok/en", [], b"x", "FwoGZXIvYXdzEBYaD+/=token", False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "tok/get", [], b"", "session token with spaces", False, "ap-south-1"),
    ("DELETE", "127.0.0.1:9000", "gone/file", [], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "", [("list-type", "2"), ("encoding-type", "url")], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "", [("prefix", "base/vol/"), ("list-type", "2"), ("encoding-type", "url")], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "", [("continuation-token", "1/abc+def=="), ("list-type", "2")], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "", [("prefix", "sp ace/\u00fc~/"), ("list-type", "2")], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "", [("b", "2"), ("a", "2"), ("a", "1"), ("A", "0")], b"", None, False, "us-east-1"),
    ("GET", "127.0.0.1:9000", "", [("empty", "")], b"", None, False, "us-east-1"),
    ("HEAD", "s3.amazonaws.com", "x", [], b"", None, False, "us-east-1"),
    ("GET", "localhost", "k", [], b"", None, True, "us-west-2"),
]
for i, (method, host, key, query, body, token, unsigned, region) in enumerate(sign_cases):
    request = {"op": "sign", "method": method, "host": host, "bucket": "bucket", "key": key, "query": query,
               "body": body.hex(), "unsigned": unsigned, "time": int(WHEN.timestamp()), "region": region,
               "key_id": KEY_ID, "secret": SECRET}
    if token:
        request["token"] = token
    ours = ask(request)
    scheme = "https" if unsigned else "http"
    url = f"{scheme}://{host}/bucket/{quote(key, safe='/~')}"
    theirs = AWSRequest(method=method, url=url, data=body, params=query, headers={"host": host})
    theirs.context["client_config"] = mock.Mock(s3={"payload_signing_enabled": not unsigned})
    with mock.patch("botocore.auth.get_current_datetime", return_value=WHEN.replace(tzinfo=None)):
        botocore.auth.S3SigV4Auth(Credentials(KEY_ID, SECRET, token), "s3", region).add_auth(theirs)
    check(f"case {i} path", ours["path"], f"/bucket/{quote(key, safe='/~')}")
    for name in ("Authorization", "x-amz-date", "x-amz-content-sha256") + (("x-amz-security-token",) if token else ()):
        check(f"case {i} ({method} {key!r} {query!r}) {name}", ours["headers"].get(name), theirs.headers.get(name))

# --- the store against moto ---------------------------------------------------------------------
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_moto(env_extra):
    port = free_port()
    env = dict(os.environ, **env_extra)
    server = subprocess.Popen([sys.executable, "-c",
                               f"from moto.server import ThreadedMotoServer as S; import time; s=S(ip_address='127.0.0.1', port={port}); s.start(); time.sleep(3600)"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(300):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return server, f"http://127.0.0.1:{port}"
        except OSError:
            import time
            time.sleep(0.05)
    raise SystemExit("moto's server did not start")


server, endpoint = start_moto({})
try:
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="test",
                      aws_secret_access_key="test")
    s3.create_bucket(Bucket="bucket")
    base = {"endpoint": endpoint, "bucket": "bucket", "region": "us-east-1", "key_id": "test", "secret": "test"}

    # Our writes as boto3 reads them, byte for byte, and boto3's writes as we read them.
    blobs = [("base/vol/a.bin", bytes(range(256)) * 3), ("base/vol/empty", b""),
             ("base/vol/a%2520b/x.txt", b"space piece"), ("base/vol/\u00fcml/~t.txt", b"unicode")]
    for key, body in blobs:
        check(f"put {key}", ask(dict(base, op="put", key=key, body=body.hex())), {"ok": True})
        check(f"boto3 get {key}", s3.get_object(Bucket="bucket", Key=key)["Body"].read(), body)
    big = os.urandom(40 << 20)
    check("put 40 MB", ask(dict(base, op="put", key="base/big", body=big.hex(), unsigned=True)), {"ok": True})
    check("boto3 reads 40 MB", s3.get_object(Bucket="bucket", Key="base/big")["Body"].read() == big, True)
    s3.put_object(Bucket="bucket", Key="base/vol/from boto3.txt", Body=b"boto3 wrote this")
    check("get boto3's key", ask(dict(base, op="get", key="base/vol/from boto3.txt")), {"body": b"boto3 wrote this".hex()})
    check("get 40 MB", ask(dict(base, op="get", key="base/big")).get("body") == big.hex(), True)

    # A deleted object is not found, in the client's own words.
    check("delete", ask(dict(base, op="delete", key="base/vol/a.bin")), {"ok": True})
    got = ask(dict(base, op="get", key="base/vol/a.bin"))
    check("deleted object", got.get("error", "").startswith("Object at location base/vol/a.bin not found: NoSuchKey"), True)

    # 2,500 keys page through (the service gives at most 1,000 a page); keys with "+" and spaces too.
    for i in range(2500):
        s3.put_object(Bucket="bucket", Key=f"many/k{i:04d}", Body=b"z")
    s3.put_object(Bucket="bucket", Key="many/plus+and space", Body=b"zz")
    listed = ask(dict(base, op="list", key="many"))
    keys = sorted(k for k, _ in listed.get("keys", []))
    check("listed keys", keys, sorted([f"many/k{i:04d}" for i in range(2500)] + ["many/plus+and space"]))
    check("listing prefix stops at a segment", ask(dict(base, op="list", key="many/k000")), {"keys": []})

    got = ask(dict(base, op="get", bucket="nobucket", key="x"))
    check("missing bucket", "NoSuchBucket" in got.get("error", ""), True)
finally:
    server.kill()
    server.wait()

# With authentication on (after the first four calls, which set up a user, its policy, its key and
# the bucket), moto checks our signatures: right ones pass, a wrong secret is refused.
server, endpoint = start_moto({"INITIAL_NO_AUTH_ACTION_COUNT": "4"})
try:
    iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="test", aws_secret_access_key="test")
    iam.create_user(UserName="u")
    iam.put_user_policy(UserName="u", PolicyName="all", PolicyDocument=json.dumps(
        {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}]}))
    key = iam.create_access_key(UserName="u")["AccessKey"]
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id="test", aws_secret_access_key="test")
    s3.create_bucket(Bucket="authbucket")
    auth = {"endpoint": endpoint, "bucket": "authbucket", "region": "us-east-1", "key_id": key["AccessKeyId"],
            "secret": key["SecretAccessKey"]}
    check("signed put accepted", ask(dict(auth, op="put", key="dir/with space~.txt", body=b"signed".hex())), {"ok": True})
    check("signed get accepted", ask(dict(auth, op="get", key="dir/with space~.txt")), {"body": b"signed".hex()})
    # The whole bucket: moto's own check gets a "/" inside a query value wrong (boto3's listings with
    # such a prefix fail there too), and botocore has already vouched for those signatures above.
    check("signed list accepted", ask(dict(auth, op="list", key="")), {"keys": [["dir/with space~.txt", 6]]})
    check("unsigned payload accepted", ask(dict(auth, op="put", key="u", body=b"u".hex(), unsigned=True)), {"ok": True})
    wrong = ask(dict(auth, op="get", secret="not" + key["SecretAccessKey"], key="dir/with space~.txt")).get("error", "")
    check("wrong secret refused with 403", "status 403: SignatureDoesNotMatch" in wrong, True)
    check("no secret in the text", key["SecretAccessKey"] in wrong or key["AccessKeyId"] in wrong, False)
finally:
    server.kill()
    server.wait()

probe.stdin.close()
probe.wait()
if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"{len(sign_cases)} signatures equal botocore's; the store and boto3 agree on moto")
