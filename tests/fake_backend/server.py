#!/usr/bin/env python3
"""A stand-in for Murmo's backend project, on 127.0.0.1, for tests and for
trying Murmo without a real backend.

Speaks: the transcription function (POST and OPTIONS /functions/v1/transcribe),
the token endpoint (POST /auth/v1/token?grant_type=refresh_token), the REST
vocabulary table (/rest/v1/user_vocabulary) and the public release storage
(GET /storage/v1/object/public/releases/<name>).

Also the authentication service as the main page's client speaks it, from
another origin (CORS on /auth/v1/, preflights included): the password grant
(POST /auth/v1/token?grant_type=password), POST /auth/v1/signup,
POST /auth/v1/logout (revokes that session's refresh tokens) and
GET /auth/v1/user. Sessions it issues refresh through the refresh grant above.

For the backend's own functions, which call the platform and a speech-to-text
service: the user endpoint (GET /auth/v1/user), the vocabulary counting
function (POST /rest/v1/rpc/count_vocabulary_usage) and an OpenAI-compatible
speech-to-text endpoint (POST /v1/audio/transcriptions, multipart with "file",
"model" and "prompt"; its record holds the key, model, prompt and file).

Control, for tests:
  POST /_test/config    merge a JSON object into the configuration
  GET  /_test/requests  what the backend routes received, oldest first (a
                        password grant's record also holds the pair it issued)
  GET  /_test/stats     {"connections": TCP connections that carried a backend
                         request, "requests": backend requests}

Configuration (a JSON file given with --config, and /_test/config):
  jwt, anon_key         the accepted access token(s) (a text or a list) and key;
                        tokens issued by the token endpoint are accepted too
  refresh_tokens        refresh tokens that may be used, each once
  token_delays          milliseconds to hold refresh-grant answers back, one
                        per request, used first (a slow exchange)
  access_token_ttl      seconds until an issued access token expires (3600)
  unauthorized_body     the JSON body of a 401 (null: an empty body)
  transcribe            the answer to a good transcription request
  transcribe_queue      answers used first, one per transcription request
  options               the answer to OPTIONS on the function
  options_queue         answers used first, one per OPTIONS request
  vocabulary            the rows of the table
  releases_dir          the folder that the storage serves
  user                  the answer of the user endpoint to an accepted JWT
  count_usage           the answer to the vocabulary counting function
  stt_api_key           the key the speech-to-text endpoint accepts
  stt                   the speech-to-text answer to a good request
  overrides             {"METHOD /path": answer}: answers a route as given
                        (a sign-up error, say: "POST /auth/v1/signup")
  users                 accounts: [{"email", "password", "confirmed"}]
  signup_confirms       true: a sign-up is confirmed at once and answers a
                        session; false: it answers the new user only

An answer: {"status", "json" | "raw_body" | "raw_body_base64", "content_type",
"headers", "delay_ms" (before the head), "stall_after_bytes" with "stall_ms"
(the body stops midway), "trickle": {"bytes", "every_ms"} (the body sent that
many bytes at a time, with that pause after each), "drop": "before_head" |
"mid_body", "content_length" (announced in place of the body's true length;
null: none, the body ends with the connection)}.
"""

import argparse
import base64
import hashlib
import hmac
import json
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

FUNCTION_PATH = "/functions/v1/transcribe"
TOKEN_PATH = "/auth/v1/token"
AUTH_PREFIX = "/auth/v1/"
SIGNUP_PATH = "/auth/v1/signup"
LOGOUT_PATH = "/auth/v1/logout"
USER_PATH = "/auth/v1/user"
VOCABULARY_PATH = "/rest/v1/user_vocabulary"
RELEASES_PREFIX = "/storage/v1/object/public/releases/"
COUNT_USAGE_PATH = "/rest/v1/rpc/count_vocabulary_usage"
STT_PATH = "/v1/audio/transcriptions"

DEFAULT_RESULT = {"raw_text": "ola mundo", "final_text": "Olá, mundo.", "duration_ms": 120, "whisper_only": False}

lock = threading.Lock()
config = {
    "jwt": "test-jwt",
    "anon_key": "test-anon-key",
    "refresh_tokens": [],
    "token_delays": [],
    "access_token_ttl": 3600,
    "unauthorized_body": {"error": "Invalid JWT"},
    "transcribe": {"status": 200, "json": DEFAULT_RESULT},
    "transcribe_queue": [],
    "options": {"status": 204},
    "options_queue": [],
    "vocabulary": [],
    "releases_dir": None,
    "user": {"id": "test-user", "aud": "authenticated", "role": "authenticated", "email": "test-user@example.com"},
    "count_usage": {"status": 200, "json": 0},
    "stt_api_key": "test-stt-key",
    "stt": {"status": 200, "json": {"text": "Olá, mundo."}},
    "overrides": {},
    "users": [],
    "signup_confirms": False,
}
issued_tokens = set()
# The sessions the authentication routes issued: which session a refresh or
# access token belongs to, and whose session it is (by e-mail).
session_of_refresh = {}
session_of_access = {}
session_user = {}
used_refresh_tokens = set()
received = []
stats = {"connections": 0, "requests": 0}


def as_list(value):
    if value is None:
        return []
    return value if isinstance(value, list) else [value]


JWT_SECRET = b"fake-backend-secret"


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_jwt(ttl, claims=None):
    """An HS256 token: three base64url segments, as clients check them."""
    payload = {"sub": "test-user", "exp": int(time.time()) + ttl, "jti": uuid.uuid4().hex, **(claims or {})}
    compact = {"separators": (",", ":")}
    signed = (base64url(json.dumps({"alg": "HS256", "typ": "JWT"}, **compact).encode()) + "."
              + base64url(json.dumps(payload, **compact).encode()))
    return signed + "." + base64url(hmac.new(JWT_SECRET, signed.encode(), hashlib.sha256).digest())


def parse_multipart(content_type, body):
    """The parts of a multipart/form-data body: name, filename, type, content."""
    boundary = None
    for parameter in content_type.split(";")[1:]:
        name, _, value = parameter.strip().partition("=")
        if name.lower() == "boundary":
            boundary = value.strip('"')
    if not content_type.lower().startswith("multipart/form-data") or not boundary:
        return None
    delimiter = b"--" + boundary.encode()
    chunks = body.split(delimiter)
    if len(chunks) < 3 or not chunks[-1].startswith(b"--"):
        return None
    parts = []
    for chunk in chunks[1:-1]:
        if not chunk.startswith(b"\r\n") or not chunk.endswith(b"\r\n"):
            return None
        head, separator, content = chunk[2:-2].partition(b"\r\n\r\n")
        if not separator:
            return None
        part = {"name": None, "filename": None, "content_type": None, "content": content}
        for line in head.decode("utf-8", "replace").split("\r\n"):
            key, _, value = line.partition(":")
            if key.strip().lower() == "content-disposition":
                for item in value.split(";")[1:]:
                    item_key, _, item_value = item.strip().partition("=")
                    if item_key in ("name", "filename"):
                        part[item_key] = item_value.strip('"')
            elif key.strip().lower() == "content-type":
                part["content_type"] = value.strip()
        parts.append(part)
    return parts


def wav_duration_ms(data):
    """The duration of a 16 kHz mono 16-bit PCM WAV file, or None."""
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        return None
    at, format_ok = 12, False
    while at + 8 <= len(data):
        chunk_id, size = data[at:at + 4], int.from_bytes(data[at + 4:at + 8], "little")
        chunk = data[at + 8:at + 8 + size]
        if chunk_id == b"fmt " and len(chunk) >= 16:
            kind, channels = int.from_bytes(chunk[0:2], "little"), int.from_bytes(chunk[2:4], "little")
            rate, bits = int.from_bytes(chunk[4:8], "little"), int.from_bytes(chunk[14:16], "little")
            format_ok = kind == 1 and channels == 1 and rate == 16000 and bits == 16
        elif chunk_id == b"data":
            return len(chunk) * 1000 // 32000 if format_ok and len(chunk) == size else None
        at += 8 + size + (size & 1)
    return None


def find_user(email):
    """The account of an e-mail address (any case), or None. Under the lock."""
    wanted = str(email or "").strip().lower()
    return next((user for user in config["users"] if user.get("email", "").lower() == wanted), None)


def user_json(user, identities=True):
    user_id = str(uuid.uuid5(uuid.NAMESPACE_URL, "murmo-test-user:" + user["email"].lower()))
    identity = {"id": user_id, "user_id": user_id, "provider": "email",
                "identity_data": {"email": user["email"], "sub": user_id}}
    return {
        "id": user_id, "aud": "authenticated", "role": "authenticated", "email": user["email"],
        "email_confirmed_at": "2026-01-01T00:00:00Z" if user.get("confirmed") else None,
        "app_metadata": {"provider": "email", "providers": ["email"]}, "user_metadata": {},
        "identities": [identity] if identities else [], "created_at": "2026-01-01T00:00:00Z",
    }


def issue_session(user, session=None):
    """A new access and refresh token for the user's session (a new session
    unless one is given), as the token endpoint answers them. Under the lock."""
    session = session or uuid.uuid4().hex
    ttl = config["access_token_ttl"]
    details = user_json(user)
    access_token = make_jwt(ttl, {"sub": details["id"], "email": user["email"], "session_id": session,
                                  "aud": "authenticated", "role": "authenticated"})
    refresh_token = uuid.uuid4().hex
    issued_tokens.add(access_token)
    config["refresh_tokens"].append(refresh_token)
    session_of_refresh[refresh_token] = session
    session_of_access[access_token] = session
    session_user[session] = user
    return {"access_token": access_token, "token_type": "bearer", "expires_in": ttl,
            "expires_at": int(time.time()) + ttl, "refresh_token": refresh_token, "user": details}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # The head and the body go out in two writes; without this the
        # client's delayed acknowledgement holds the body back 40 ms.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.counted = False

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    # Answers -------------------------------------------------------------

    def answer(self, reply):
        reply = reply or {}
        if reply.get("delay_ms"):
            time.sleep(reply["delay_ms"] / 1000)
        if reply.get("drop") == "before_head":
            self.drop_connection()
            return
        if "json" in reply:
            body, content_type = json.dumps(reply["json"]).encode(), "application/json"
        elif "raw_body_base64" in reply:
            body, content_type = base64.b64decode(reply["raw_body_base64"]), "application/octet-stream"
        else:
            body, content_type = reply.get("raw_body", "").encode(), "text/plain; charset=utf-8"
        content_type = reply.get("content_type", content_type)
        self.send_response(reply.get("status", 200))
        if body or "content_type" in reply:
            self.send_header("Content-Type", content_type)
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        length = reply.get("content_length", len(body))
        if length is None:
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        cut = reply.get("stall_after_bytes")
        if reply.get("drop") == "mid_body":
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.drop_connection()
        elif cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            time.sleep(reply.get("stall_ms", 60000) / 1000)
            self.wfile.write(body[cut:])
        elif reply.get("trickle"):
            self.trickle(body, reply["trickle"]["bytes"], reply["trickle"]["every_ms"] / 1000)
        else:
            self.wfile.write(body)

    def trickle(self, body, step, pause):
        try:
            for at in range(0, len(body), step):
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up, as it may.
            self.close_connection = True

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def answer_json(self, status, value):
        self.answer({"status": status, "json": value})

    def unauthorized(self):
        with lock:
            body = config.get("unauthorized_body")
        self.answer({"status": 401} if body is None else {"status": 401, "json": body})

    # Requests ------------------------------------------------------------

    def handle_any(self):
        url = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.cors_origin = None
        if url.path.startswith("/_test/"):
            self.control(url.path, body)
            return
        if url.path.startswith(AUTH_PREFIX):
            self.cors_origin = self.headers.get("Origin") or "*"
        record = {
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_size": len(body),
        }
        with lock:
            stats["requests"] += 1
            if not self.counted:
                stats["connections"] += 1
                self.counted = True
            override = config["overrides"].get(self.command + " " + url.path)
        if override is not None:
            self.remember(record)
            self.answer(override)
            return
        if self.command == "OPTIONS" and url.path.startswith(AUTH_PREFIX):
            self.remember(record)
            self.auth_preflight()
            return
        route = {
            ("POST", FUNCTION_PATH): self.transcribe,
            ("OPTIONS", FUNCTION_PATH): self.options,
            ("POST", TOKEN_PATH): self.token,
            ("POST", SIGNUP_PATH): self.signup,
            ("POST", LOGOUT_PATH): self.logout,
            ("GET", VOCABULARY_PATH): self.list_vocabulary,
            ("POST", VOCABULARY_PATH): self.add_vocabulary,
            ("DELETE", VOCABULARY_PATH): self.remove_vocabulary,
            ("GET", USER_PATH): self.user,
            ("POST", COUNT_USAGE_PATH): self.count_usage,
            ("POST", STT_PATH): self.speech_to_text,
        }.get((self.command, url.path))
        if route is None and self.command == "GET" and url.path.startswith(RELEASES_PREFIX):
            route = self.release_file
        if route is None:
            self.remember(record)
            self.answer_json(404, {"error": "not found"})
            return
        route(url, body, record)

    def remember(self, record):
        with lock:
            received.append(record)

    def key_ok(self):
        with lock:
            return self.headers.get("apikey") == config["anon_key"]

    def bearer_ok(self):
        with lock:
            accepted = set(as_list(config["jwt"])) | issued_tokens
        value = self.headers.get("Authorization", "")
        return value.startswith("Bearer ") and value[len("Bearer "):] in accepted

    def transcribe(self, url, body, record):
        parts = parse_multipart(self.headers.get("Content-Type", ""), body)
        if parts is not None:
            record["parts"] = [{
                "name": part["name"],
                "filename": part["filename"],
                "content_type": part["content_type"],
                "size": len(part["content"]),
                "sha256": hashlib.sha256(part["content"]).hexdigest(),
                "duration_ms": wav_duration_ms(part["content"]),
            } for part in parts]
        self.remember(record)
        if not self.key_ok() or not self.bearer_ok():
            self.unauthorized()
            return
        audio = [part for part in parts or [] if part["name"] == "audio"]
        if len(audio) != 1 or wav_duration_ms(audio[0]["content"]) is None:
            self.answer_json(400, {"error": "Arquivo de áudio inválido"})
            return
        with lock:
            queue = config["transcribe_queue"]
            reply = queue.pop(0) if queue else config["transcribe"]
        self.answer(reply)

    def options(self, url, body, record):
        self.remember(record)
        if not self.key_ok():
            self.unauthorized()
            return
        with lock:
            queue = config["options_queue"]
            reply = queue.pop(0) if queue else config["options"]
        self.answer(reply)

    def token(self, url, body, record):
        if parse_qs(url.query).get("grant_type") == ["password"]:
            self.password_grant(body, record)
            return
        record["body"] = body.decode("utf-8", "replace")
        self.remember(record)
        with lock:
            delays = config["token_delays"]
            delay_ms = delays.pop(0) if delays else 0
        time.sleep(delay_ms / 1000)
        if parse_qs(url.query).get("grant_type") != ["refresh_token"]:
            self.answer_json(400, {"error_code": "unsupported_grant_type", "msg": "Unsupported grant type"})
            return
        if not self.key_ok():
            self.answer_json(401, {"message": "Invalid API key"})
            return
        try:
            refresh_token = json.loads(body).get("refresh_token")
        except (ValueError, AttributeError):
            refresh_token = None
        with lock:
            if refresh_token in used_refresh_tokens:
                failure = ("refresh_token_already_used", "Invalid Refresh Token: Already Used")
            elif refresh_token not in config["refresh_tokens"]:
                failure = ("refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
            else:
                failure = None
                used_refresh_tokens.add(refresh_token)
                config["refresh_tokens"].remove(refresh_token)
                ttl = config["access_token_ttl"]
                session = session_of_refresh.get(refresh_token)
                if session is None:
                    access_token, new_refresh = make_jwt(ttl), uuid.uuid4().hex
                    issued_tokens.add(access_token)
                    config["refresh_tokens"].append(new_refresh)
                    user = {"id": "test-user"}
                else:
                    reply = issue_session(session_user[session], session)
                    access_token, new_refresh, user = reply["access_token"], reply["refresh_token"], reply["user"]
        if failure:
            self.answer_json(400, {"code": 400, "error_code": failure[0], "msg": failure[1]})
            return
        self.answer_json(200, {
            "access_token": access_token, "token_type": "bearer", "expires_in": ttl,
            "expires_at": int(time.time()) + ttl, "refresh_token": new_refresh, "user": user,
        })

    def table_access_ok(self):
        if self.key_ok() and self.bearer_ok():
            return True
        self.answer_json(401, {"code": "PGRST301", "message": "JWT invalid"})
        return False

    def list_vocabulary(self, url, body, record):
        self.remember(record)
        if not self.table_access_ok():
            return
        query = parse_qs(url.query)
        columns = query.get("select", ["*"])[0].split(",")
        with lock:
            rows = [dict(row) for row in config["vocabulary"]]
        for term in reversed(query.get("order", [""])[0].split(",")):
            column, _, direction = term.partition(".")
            if column:
                # A null (a broken row, say) sorts apart instead of breaking the sort.
                rows.sort(key=lambda row, c=column: (row.get(c) is None, row.get(c) if row.get(c) is not None else 0),
                          reverse=direction == "desc")
        if columns != ["*"]:
            rows = [{column: row.get(column) for column in columns} for row in rows]
        self.answer_json(200, rows)

    def add_vocabulary(self, url, body, record):
        record["body"] = body.decode("utf-8", "replace")
        self.remember(record)
        if not self.table_access_ok():
            return
        try:
            row = json.loads(body)
            termo = row["termo"]
        except (ValueError, KeyError, TypeError):
            self.answer_json(400, {"code": "PGRST102", "message": "Invalid body"})
            return
        with lock:
            duplicate = any(existing["termo"] == termo for existing in config["vocabulary"])
            if not duplicate:
                config["vocabulary"].append({"id": str(uuid.uuid4()), "termo": termo,
                                             "frequencia": row.get("frequencia", 0), "contexto": row.get("contexto")})
        if duplicate:
            self.answer_json(409, {"code": "23505", "message": "duplicate key value violates unique constraint"})
        else:
            self.answer({"status": 201})

    def remove_vocabulary(self, url, body, record):
        self.remember(record)
        if not self.table_access_ok():
            return
        filters = parse_qs(url.query).get("id", [])
        if len(filters) != 1 or not filters[0].startswith("eq."):
            self.answer_json(400, {"code": "PGRST100", "message": "a filter on id is required"})
            return
        wanted = filters[0][len("eq."):]
        with lock:
            config["vocabulary"] = [row for row in config["vocabulary"] if row["id"] != wanted]
        self.answer({"status": 204})

    # What the backend's functions call -----------------------------------

    def user(self, url, body, record):
        """The user endpoint, for the backend's functions and the main page's
        client alike: the signed-in user of an issued session, else the
        configured one."""
        self.remember(record)
        if not self.key_ok():
            self.answer_json(401, {"message": "Invalid API key"})
            return
        if not self.bearer_ok():
            self.auth_failure(403, "bad_jwt", "invalid JWT: unable to parse or verify signature")
            return
        token = self.headers.get("Authorization", "")[len("Bearer "):]
        with lock:
            user = session_user.get(session_of_access.get(token))
            configured = config["user"]
        self.answer_json(200, user_json(user) if user else configured)

    def count_usage(self, url, body, record):
        record["body"] = body.decode("utf-8", "replace")
        self.remember(record)
        if not self.table_access_ok():
            return
        with lock:
            reply = config["count_usage"]
        self.answer(reply)

    def speech_to_text(self, url, body, record):
        parts = parse_multipart(self.headers.get("Content-Type", ""), body) or []
        fields = {part["name"]: part for part in parts}
        authorization = self.headers.get("Authorization", "")
        record["key"] = authorization[len("Bearer "):] if authorization.startswith("Bearer ") else None
        for name in ("model", "prompt"):
            record[name] = fields[name]["content"].decode("utf-8", "replace") if name in fields else None
        file = fields.get("file")
        record["file"] = None if file is None else {
            "filename": file["filename"],
            "content_type": file["content_type"],
            "size": len(file["content"]),
            "sha256": hashlib.sha256(file["content"]).hexdigest(),
        }
        self.remember(record)
        with lock:
            key_ok = record["key"] == config["stt_api_key"]
            reply = config["stt"]
        if not key_ok:
            self.answer_json(401, {"error": {"message": "Incorrect API key provided", "type": "invalid_request_error",
                                             "code": "invalid_api_key"}})
        elif file is None or record["model"] is None:
            self.answer_json(400, {"error": {"message": "file and model are required",
                                             "type": "invalid_request_error"}})
        else:
            self.answer(reply)

    def release_file(self, url, body, record):
        self.remember(record)
        name = unquote(url.path[len(RELEASES_PREFIX):])
        with lock:
            folder = config["releases_dir"]
        if not folder or not name or "/" in name or name.startswith("."):
            self.answer_json(404, {"error": "not_found"})
            return
        try:
            with open(f"{folder}/{name}", "rb") as file:
                content = file.read()
        except OSError:
            self.answer_json(404, {"error": "not_found"})
            return
        content_type = "application/json" if name.endswith(".json") else "application/octet-stream"
        self.answer({"status": 200, "raw_body_base64": base64.b64encode(content).decode(), "content_type": content_type})

    # Authentication service ------------------------------------------------

    def end_headers(self):
        # The main page calls these routes from its own origin.
        if getattr(self, "cors_origin", None):
            self.send_header("Access-Control-Allow-Origin", self.cors_origin)
            self.send_header("Vary", "Origin")
        super().end_headers()

    def auth_preflight(self):
        self.answer({"status": 204, "headers": {
            "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
            "Access-Control-Allow-Headers": self.headers.get("Access-Control-Request-Headers", ""),
            "Access-Control-Max-Age": "600",
        }})

    def auth_failure(self, status, code, message):
        self.answer_json(status, {"code": status, "error_code": code, "msg": message})

    def credentials(self, body, record):
        try:
            fields = json.loads(body)
            email, password = fields.get("email"), fields.get("password")
        except (ValueError, AttributeError):
            email, password = None, None
        record["email"] = email
        return email, password

    def password_grant(self, body, record):
        email, password = self.credentials(body, record)
        if not self.key_ok():
            self.remember(record)
            self.answer_json(401, {"message": "Invalid API key"})
            return
        with lock:
            user = find_user(email)
            known = user is not None and user.get("password") == password
            confirmed = known and bool(user.get("confirmed"))
            reply = issue_session(user) if confirmed else None
        if reply:
            # What the session's holder should send from now on.
            record["issued"] = {"access_token": reply["access_token"], "refresh_token": reply["refresh_token"]}
        self.remember(record)
        if not known:
            self.auth_failure(400, "invalid_credentials", "Invalid login credentials")
        elif not confirmed:
            self.auth_failure(400, "email_not_confirmed", "Email not confirmed")
        else:
            self.answer_json(200, reply)

    def signup(self, url, body, record):
        email, password = self.credentials(body, record)
        record["redirect_to"] = parse_qs(url.query).get("redirect_to", [None])[0]
        self.remember(record)
        if not self.key_ok():
            self.answer_json(401, {"message": "Invalid API key"})
            return
        if not email or not password:
            self.auth_failure(400, "validation_failed", "Signup requires a valid password")
            return
        with lock:
            known = find_user(email)
            if known is not None:
                # The service does not tell whether an address has an account:
                # it answers a user without identities.
                reply = user_json(known, identities=False)
            else:
                user = {"email": email, "password": password, "confirmed": bool(config["signup_confirms"])}
                config["users"].append(user)
                reply = issue_session(user) if user["confirmed"] else user_json(user)
        self.answer_json(200, reply)

    def bearer_session(self):
        """(True, the session of the request's access token or None), or
        (False, None) after answering a 401 for a missing or unknown token."""
        if not self.key_ok() or not self.bearer_ok():
            self.auth_failure(401, "bad_jwt", "invalid JWT")
            return False, None
        token = self.headers.get("Authorization", "")[len("Bearer "):]
        with lock:
            return True, session_of_access.get(token)

    def logout(self, url, body, record):
        self.remember(record)
        ok, session = self.bearer_session()
        if not ok:
            return
        with lock:
            revoked = {refresh for refresh, owner in session_of_refresh.items() if owner == session}
            config["refresh_tokens"] = [refresh for refresh in config["refresh_tokens"] if refresh not in revoked]
        self.answer({"status": 204})

    def control(self, path, body):
        with lock:
            if path == "/_test/config" and self.command == "POST":
                config.update(json.loads(body or b"{}"))
                value = {"ok": True}
            elif path == "/_test/requests":
                value = list(received)
            elif path == "/_test/stats":
                value = dict(stats)
            else:
                value = None
        self.answer_json(404, {"error": "not found"}) if value is None else self.answer_json(200, value)

    do_GET = do_POST = do_OPTIONS = do_DELETE = do_PUT = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", help="a JSON file merged into the configuration")
    parser.add_argument("--port", type=int, default=0, help="0: any free port")
    parser.add_argument("--port-file", help="also write the port to this file")
    args = parser.parse_args()
    if args.config:
        with open(args.config, encoding="utf-8") as file:
            config.update(json.load(file))
    server = Server(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file, "w", encoding="utf-8") as file:
            file.write(str(port))
    print(json.dumps({"port": port}), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
