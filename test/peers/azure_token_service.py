#!/usr/bin/env python3
"""The token services of Azure and a Blob service that takes bearer tokens, on one loopback port,
for the TAP tests of the token flows. Prints its port, then answers until killed.

- POST /{tenant}/oauth2/v2.0/token: client credentials with the client secret "app-secret" or the
  client assertion "federated.jwt.value" of client "app-id" for the storage scope.
- GET /msi?api-version=...&resource=https://storage.azure.com with "Metadata: true".
- GET /{account}/{container}/{blob}: "read with {token}" for a bearer token this service issued.
"""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCOPE = "https://storage.azure.com/.default"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, kind="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        field = lambda name: form.get(name, [""])[0]
        if not self.path.endswith("/oauth2/v2.0/token"):
            return self.answer(404, "{}")
        if field("grant_type") != "client_credentials" or field("scope") != SCOPE or field("client_id") != "app-id":
            return self.answer(400, '{"error": "invalid_request"}')
        if field("client_secret") == "app-secret":
            return self.answer(200, json.dumps({"access_token": "token-secret", "expires_in": 3600}))
        if (field("client_assertion_type") == "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
                and field("client_assertion") == "federated.jwt.value"):
            return self.answer(200, json.dumps({"access_token": "token-federated", "expires_in": 3600}))
        return self.answer(401, '{"error": "invalid_client"}')

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/msi":
            if (self.headers.get("Metadata") != "true" or query.get("resource") != ["https://storage.azure.com"]
                    or "api-version" not in query):
                return self.answer(400, '{"error": "invalid_request"}')
            return self.answer(200, json.dumps({"access_token": "token-msi", "expires_on": "1"}))
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Bearer token-") and url.path.count("/") >= 3:
            return self.answer(200, "read with " + auth[len("Bearer "):], "application/octet-stream")
        return self.answer(401, "<Error><Code>InvalidAuthenticationInfo</Code><Message>no token</Message></Error>",
                           "application/xml")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
