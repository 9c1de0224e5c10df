#!/usr/bin/env python3
"""The S3 signer against botocore's S3SigV4Auth at a fixed time, and the S3 store against moto's
server on loopback, with boto3 reading what the store wrote and writing what it reads, and a
recording proxy in between where the requests themselves are the evidence."""
import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import socket
import subprocess
import sys
import datetime
import threading
import urllib.parse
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


class RecordingProxy(http.server.BaseHTTPRequestHandler):
    """A forward proxy for plain http: passes each request on and records it, with the number of
    keys in a listing's answer."""
    protocol_version = "HTTP/1.1"
    seen = []

    def forward(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        upstream = http.client.HTTPConnection(url.netloc)
        upstream.request(self.command, url.path + ("?" + url.query if url.query else ""), body=body,
                         headers={k: v for k, v in self.headers.items() if k.lower() != "proxy-connection"})
        answer = upstream.getresponse()
        data = answer.read()
        count = re.search(rb"<KeyCount>(\d+)</KeyCount>", data)
        RecordingProxy.seen.append({"method": self.command, "url": self.path, "headers": dict(self.headers),
                                    "keys": int(count.group(1)) if count else None})
        self.send_response(answer.status)
        for name, value in answer.getheaders():
            if name.lower() not in ("transfer-encoding", "connection", "content-length"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_DELETE = do_HEAD = do_POST = forward

    def log_message(self, *args):
        pass


proxy = http.server.ThreadingHTTPServer(("127.0.0.2", 0), RecordingProxy)
threading.Thread(target=proxy.serve_forever, daemon=True).start()
proxy_url = f"http://127.0.0.2:{proxy.server_address[1]}"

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

    # 2,500 keys page through as 1,000, 1,000 and 500 (the service's largest page), seen at a proxy
    # that the location's proxy_url names; keys with "+" and spaces too.
    for i in range(2500):
        s3.put_object(Bucket="bucket", Key=f"many/k{i:04d}", Body=b"z")
    s3.put_object(Bucket="bucket", Key="odd/plus+and space", Body=b"zz")
    listed = ask(dict(base, op="list", key="many", options={"proxy_url": proxy_url}))
    keys = sorted(k for k, _ in listed.get("keys", []))
    check("listed keys", keys, sorted([f"many/k{i:04d}" for i in range(2500)]))
    check("pages of the listing", [r["keys"] for r in RecordingProxy.seen], [1000, 1000, 500])
    check("the proxy was asked for the service's URLs", all(r["url"].startswith(endpoint + "/bucket/?") for r in RecordingProxy.seen), True)
    check("listed odd keys", ask(dict(base, op="list", key="odd")), {"keys": [["odd/plus+and space", 2]]})
    check("listing prefix stops at a segment", ask(dict(base, op="list", key="many/k000")), {"keys": []})

    # Settings that shape the requests: the request payer and the user agent as the proxy saw them,
    # encryption as boto3 reads it back, and an endpoint for S3 alone that wins over a dead general one.
    RecordingProxy.seen.clear()
    check("put for the payer", ask(dict(base, op="put", key="payer/x", body="78",
                                        options={"proxy_url": proxy_url, "request_payer": "true", "user_agent": "ovra-peer"})), {"ok": True})
    check("payer header", [(r["headers"].get("x-amz-request-payer"), r["headers"].get("User-Agent")) for r in RecordingProxy.seen],
          [("requester", "ovra-peer")])
    check("put with AES256", ask(dict(base, op="put", key="sse/aes", body="78", options={"server_side_encryption": "AES256"})), {"ok": True})
    check("AES256 as boto3 sees it", s3.head_object(Bucket="bucket", Key="sse/aes").get("ServerSideEncryption"), "AES256")
    kms = {"server_side_encryption": "aws:kms", "sse_kms_key_id": "arn:aws:kms:us-east-1:123456789012:key/k1",
           "sse_bucket_key_enabled": "true"}
    check("put with KMS", ask(dict(base, op="put", key="sse/kms", body="78", options=kms)), {"ok": True})
    head = s3.head_object(Bucket="bucket", Key="sse/kms")
    check("KMS as boto3 sees it", (head.get("ServerSideEncryption"), head.get("SSEKMSKeyId"), head.get("BucketKeyEnabled")),
          ("aws:kms", kms["sse_kms_key_id"], True))
    check("endpoint for S3 alone", ask(dict(base, op="get", key="sse/aes", endpoint="http://127.0.0.1:1",
                                            options={"aws_endpoint_url_s3": endpoint})), {"body": "78"})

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
    # The headers that settings add are signed as moto expects.
    signed_extras = {"request_payer": "true", "checksum_algorithm": "SHA256", "server_side_encryption": "sse-c",
                     "sse_customer_key_base64": base64.b64encode(b"0123456789abcdef0123456789abcdef").decode()}
    check("signed extra headers accepted on a put", ask(dict(auth, op="put", key="extra", body=b"e".hex(), options=signed_extras)), {"ok": True})
    check("signed extra headers accepted on a get", ask(dict(auth, op="get", key="extra", options=signed_extras)), {"body": b"e".hex()})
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
