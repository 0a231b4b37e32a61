#!/usr/bin/env python3
"""An HTTPS stand-in for the release host, reached as a proxy: every CONNECT
is answered by this program itself over TLS (with the certificate given, which
the test's own authority signed), and every request inside gets the same file.

  release_proxy.py --cert server.pem --key server.key --body latest.json

Prints {"port": N} once it listens, then {"host", "request", "user_agent"} for
each request served.
"""

import argparse
import json
import socket
import ssl
import sys
import threading


def read_head(read):
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = read(1)
        if not byte:
            return None
        head += byte
    return head.decode("latin-1").split("\r\n")


def serve(connection, context, body):
    with connection:
        # Byte by byte: the client's TLS hello must stay unread until the tunnel is up.
        head = read_head(connection.recv)
        if not head or not head[0].startswith("CONNECT "):
            return
        host = head[0].split()[1]
        connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with context.wrap_socket(connection, server_side=True) as tls:
            request = read_head(tls.recv)
            if not request:
                return
            agent = next((line.split(":", 1)[1].strip() for line in request
                          if line.lower().startswith("user-agent:")), "")
            print(json.dumps({"host": host, "request": request[0], "user_agent": agent}), flush=True)
            tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--body", required=True)
    args = parser.parse_args()
    with open(args.body, "rb") as file:
        body = file.read()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.create_server(("127.0.0.1", 0))
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, context, body), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
