#!/usr/bin/env python3
"""A Google Cloud Storage JSON API fake on loopback, for the tests of the GCS store: listing
(prefix, pageToken, maxResults), media download, media and multipart upload, delete, and an OAuth2
token endpoint that verifies an RS256 JWT assertion with python3-cryptography.

Usage: gcs_fake.py --token T [--public-key key.pem] [--page-size N] [--anonymous]
Prints the port on standard output, then serves until killed. Every request but /token needs
"Authorization: Bearer T" (or a token minted by /token), unless --anonymous."""
import argparse
import base64
import datetime
import email.parser
import email.policy
import hashlib
import itertools
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, unquote, urlsplit

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

parser = argparse.ArgumentParser()
parser.add_argument("--token", default="fake-token")
parser.add_argument("--public-key")
parser.add_argument("--page-size", type=int, default=1000)
parser.add_argument("--anonymous", action="store_true")
args = parser.parse_args()

public_key = None
if args.public_key:
    with open(args.public_key, "rb") as f:
        public_key = serialization.load_pem_public_key(f.read())

lock = threading.Lock()
objects = {}  # (bucket, name) -> (bytes, updated, generation)
tokens = {args.token}
minted = itertools.count(1)
generation = itertools.count(1)
stats = {"jwt_verified": 0, "jwt_rejected": 0}


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_assertion(assertion, audience):
    """The claims of a valid RS256 assertion for `audience`, else None."""
    try:
        header_b64, claims_b64, signature_b64 = assertion.split(".")
        header = json.loads(b64url_decode(header_b64))
        claims = json.loads(b64url_decode(claims_b64))
        if header.get("alg") != "RS256" or public_key is None:
            return None
        public_key.verify(b64url_decode(signature_b64), f"{header_b64}.{claims_b64}".encode(), padding.PKCS1v15(), hashes.SHA256())
    except Exception:
        return None
    now = time.time()
    if claims.get("aud") != audience or not claims.get("iss") or "devstorage" not in claims.get("scope", ""):
        return None
    if not (claims.get("iat", 0) - 300 <= now <= claims.get("exp", 0)):
        return None
    return claims


def resource(bucket, name, entry):
    data, updated, gen = entry
    return {
        "kind": "storage#object", "bucket": bucket, "name": name, "size": str(len(data)), "generation": str(gen),
        "updated": updated, "timeCreated": updated, "etag": hashlib.md5(data).hexdigest(),
        "md5Hash": base64.b64encode(hashlib.md5(data).digest()).decode(), "id": f"{bucket}/{name}/{gen}",
        "contentType": "application/octet-stream",
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body=b"", content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, message):
        self.reply(status, {"error": {"code": status, "message": message, "errors": [{"message": message}]}})

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def authorised(self):
        if args.anonymous:
            return True
        auth = self.headers.get("Authorization", "")
        with lock:
            ok = auth.startswith("Bearer ") and auth[7:] in tokens
        if not ok:
            self.error(401, "Invalid Credentials")
        return ok

    def route(self):
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        one = lambda k, d=None: query.get(k, [d])[0]
        parts = url.path.split("/")
        if url.path == "/token" and self.command == "POST":
            form = parse_qs(self.body().decode())
            audience = f"http://{self.headers.get('Host')}/token"
            claims = None
            if form.get("grant_type", [""])[0] == "urn:ietf:params:oauth:grant-type:jwt-bearer":
                claims = verify_assertion(form.get("assertion", [""])[0], audience)
            with lock:
                stats["jwt_verified" if claims else "jwt_rejected"] += 1
                if not claims:
                    return self.error(400, "invalid_grant")
                token = f"minted-{next(minted)}"
                tokens.add(token)
            return self.reply(200, {"access_token": token, "expires_in": 3599, "token_type": "Bearer"})
        if url.path == "/_stats":
            with lock:
                return self.reply(200, dict(stats))
        if not self.authorised():
            return
        # /upload/storage/v1/b/{bucket}/o
        if parts[1:5] == ["upload", "storage", "v1", "b"] and len(parts) == 7 and parts[6] == "o" and self.command == "POST":
            bucket = unquote(parts[5])
            data = self.body()
            if one("uploadType") == "multipart":
                message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                    b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n" + data)
                pieces = [p.get_payload(decode=True) for p in message.iter_parts()]
                name, data = json.loads(pieces[0]).get("name") or one("name"), pieces[1]
            elif one("uploadType") == "media":
                name = one("name")
            else:
                return self.error(400, "unsupported uploadType")
            if not name:
                return self.error(400, "Required parameter: name")
            with lock:
                entry = objects[(bucket, name)] = (data, datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ"), next(generation))
            return self.reply(200, resource(bucket, name, entry))
        if parts[1:4] != ["storage", "v1", "b"] or len(parts) < 6 or parts[5] != "o":
            return self.error(404, "Not Found")
        bucket = unquote(parts[4])
        if len(parts) == 6:  # listing
            if self.command != "GET":
                return self.error(405, "method")
            prefix = one("prefix", "")
            size = min(int(one("maxResults", args.page_size)), args.page_size)
            with lock:
                names = sorted(n for (b, n) in objects if b == bucket and n.startswith(prefix))
                start = 0
                if one("pageToken"):
                    after = base64.urlsafe_b64decode(one("pageToken")).decode()
                    start = next((i for i, n in enumerate(names) if n > after), len(names))
                page = names[start:start + size]
                out = {"kind": "storage#objects", "items": [resource(bucket, n, objects[(bucket, n)]) for n in page]}
            if start + size < len(names):
                out["nextPageToken"] = base64.urlsafe_b64encode(page[-1].encode()).decode()
            return self.reply(200, out)
        name = unquote("/".join(parts[6:]))
        with lock:
            entry = objects.get((bucket, name))
            if entry is not None and self.command == "DELETE":
                del objects[(bucket, name)]
        if entry is None:
            return self.error(404, f"No such object: {bucket}/{name}")
        if self.command == "DELETE":
            return self.reply(204)
        if one("alt") == "media":
            return self.reply(200, entry[0], "application/octet-stream")
        return self.reply(200, resource(bucket, name, entry))

    do_GET = do_POST = do_DELETE = do_PUT = do_HEAD = route


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
