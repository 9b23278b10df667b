#!/usr/bin/env python3
"""The tests' own content warehouse, standard library only.

  build SOURCE WAREHOUSE --product P --release V --playable NAME [--pointer PTR]
        [--extension-path PATH] [--locale NAME=VALUE ...] [--chunk-size BYTES]
      Publishes a folder of files as a product: every top-level folder of SOURCE is one
      layer, its files grouped into chunks as a warehouse does (about BYTES each, 128 KiB by
      default; a file of BYTES or more in a chunk of its own), and the release names PATH
      (inside a layer) as its game module and lists the locales (a game starts only in a
      locale of its release). Writes the chunk archives, the layer manifests and the product
      documents below WAREHOUSE and prints the hashes as JSON.

  serve WAREHOUSE STATE
      Serves WAREHOUSE over HTTP/1.1 with keep-alive, chunk archives over HTTPS (a CA made
      now with the openssl tool, written as STATE/ca-cert.pem) and a Basic-authentication
      proxy (realm "Test Realm"). Writes STATE/ports.json once all three listen and logs
      every request as one JSON line in STATE/requests.log. POST /_control (JSON) on the
      warehouse port sets the fault knobs; GET /_stats answers the body bytes each server has
      sent so far ({"warehouse": N, "chunks": N}) and the replies each held or delayed for a
      client that went away meanwhile ({"abandoned": {"warehouse": N, "chunks": N}});
      neither is logged.

  make-ca DIR
      Makes a CA of its own in DIR/ca-cert.pem (for the wrong-CA cases).
"""

import base64
import hashlib
import http.client
import http.server
import json
import os
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib
from xml.sax.saxutils import escape, quoteattr

REALM = "Test Realm"


def hang_bound(seconds):
    """A bound on a wait set for a quiet machine, times the tests' VELMORA_TEST_TIME_SCALE
    (tests/support/hang_bound.h): a slow machine must not pass for a dead peer."""
    value = os.environ.get("VELMORA_TEST_TIME_SCALE", "")
    return seconds * (int(value) if value.isdigit() and 1 <= int(value) <= 1000 else 1)


# ---- content builder ----

def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


DEFAULT_CHUNK_SIZE = 128 * 1024


def files_of(folder):
    """Files below folder as (relative path, bytes), sorted as the content model sorts paths.

    Each file is opened in the folder that holds it, so a path longer than the system takes in
    one call (PATH_MAX) is published too."""
    files = []
    for dirpath, _dirs, names, dirfd in os.fwalk(folder):
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), folder).replace(os.sep, "/")
            with open(name, "rb", opener=lambda path, flags, fd=dirfd: os.open(path, flags, dir_fd=fd)) as f:
                files.append((rel, f.read()))
    files.sort(key=lambda item: item[0].encode("utf-8"))
    return files


def group_files(files, target):
    """The files in chunks of about target bytes, in path order.

    A chunk ends after a file when the file's path, hashed, falls below the file's share of the
    target (so chunks average the target size), or before it would pass twice the target. The
    ends depend on the paths and sizes near them only: a changed, added or removed file moves
    the chunks next to it and leaves every other chunk of the layer as it was, so an update
    fetches little more than what changed. A file of the target size or more is a chunk of its
    own."""
    groups, current, size = [], [], 0
    for rel, data in files:
        if len(data) >= target:
            if current:
                groups.append(current)
                current, size = [], 0
            groups.append([(rel, data)])
            continue
        if current and size + len(data) > 2 * target:
            groups.append(current)
            current, size = [], 0
        current.append((rel, data))
        size += len(data)
        draw = int.from_bytes(hashlib.sha256(rel.encode("utf-8")).digest()[:4], "little")
        if draw * target < len(data) * (1 << 32):
            groups.append(current)
            current, size = [], 0
    if current:
        groups.append(current)
    return groups


def make_chunk(files):
    """One chunk of (relative path, bytes) files sorted by path, as the content model lists it."""
    entries = [(rel, sha256_hex(data), len(data)) for rel, data in files]
    # Chunk hash: every path, then every file hash, one after the other.
    h = hashlib.sha256()
    for rel, _fh, _size in entries:
        h.update(rel.encode("utf-8"))
    for _rel, fh, _size in entries:
        h.update(fh.encode("ascii"))
    archive = bytearray()
    for rel, data in files:
        path = rel.encode("utf-8")
        archive += struct.pack("<HQ", len(path), len(data)) + path + data
    return {
        "hash": h.hexdigest(),
        "size": sum(size for _r, _h, size in entries),
        "files": entries,
        "archive": zlib.compress(bytes(archive)),
    }


def layer_hash(chunk_hashes):
    return sha256_hex("".join(sorted(chunk_hashes)).encode("ascii"))


def layer_element(lhash, chunks):
    out = ["<layer hash=%s>" % quoteattr(lhash)]
    for c in chunks:
        out.append("<chunk hash=%s size=\"%d\" archive-size=\"%d\">" % (quoteattr(c["hash"]), c["size"],
                                                                       len(c["archive"])))
        for rel, fh, size in c["files"]:
            out.append("<file hash=%s path=%s size=\"%d\"/>" % (quoteattr(fh), quoteattr(rel), size))
        out.append("@ADDRESSES@")
        out.append("</chunk>")
    out.append("</layer>")
    return "".join(out)


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(path, "wb") as f:
        f.write(data)


def build(source, warehouse, product, release, playable, pointer, extension_path=None, locales=(),
          chunk_size=DEFAULT_CHUNK_SIZE):
    layers = []
    for name in sorted(os.listdir(source)):
        folder = os.path.join(source, name)
        if not os.path.isdir(folder):
            continue
        chunks = [make_chunk(group) for group in group_files(files_of(folder), chunk_size)]
        lhash = layer_hash([c["hash"] for c in chunks])
        layers.append((name, lhash, chunks))
        for chunk in chunks:
            write_file(os.path.join(warehouse, "chunks", product, chunk["hash"]), chunk["archive"])
        write_file(os.path.join(warehouse, "layers", product, lhash + ".xml"), layer_element(lhash, chunks))
    phash = sha256_hex(("%s\n%s\n%s\n" % (product, release, playable)).encode("utf-8") +
                       "".join(lh for _n, lh, _c in layers).encode("ascii"))
    doc = ['<?xml version="1.0" encoding="UTF-8"?>\n<product name=%s>\n' % quoteattr(product),
           '\t<release version=%s>\n' % quoteattr(release)]
    if extension_path:
        doc.append('\t\t<extension-path>%s</extension-path>\n' % escape(extension_path))
    for name, lhash, chunks in layers:
        doc.append('\t\t<layer hash=%s size="%d" name=%s/>\n' % (quoteattr(lhash), sum(c["size"] for c in chunks),
                                                                 quoteattr(name)))
    doc.append('\t\t<playable hash=%s owner="brackwater" type="standard" name=%s version="1.0">\n' %
               (quoteattr(phash), quoteattr(playable)))
    doc.append("\t\t\t<parameters/>\n")
    for name, _lh, _c in layers:
        doc.append("\t\t\t<layer name=%s/>\n" % quoteattr(name))
    doc.append("\t\t</playable>\n")
    for name, value in locales:
        doc.append("\t\t<locale name=%s value=%s/>\n" % (quoteattr(name), quoteattr(value)))
    doc.append("\t</release>\n</product>\n")
    text = "".join(doc)
    write_file(os.path.join(warehouse, "release", product, release + ".xml"), text)
    write_file(os.path.join(warehouse, "playable", product, phash + ".xml"), text)
    if pointer:
        write_file(os.path.join(warehouse, "pointer", pointer + ".xml"), text)
    return {
        "product": product,
        "playable_hash": phash,
        "layers": [{"name": n, "hash": lh,
                    "chunks": [{"hash": c["hash"], "size": c["size"], "archive_size": len(c["archive"]),
                                "files": [f[0] for f in c["files"]]} for c in chunks]}
                   for n, lh, chunks in layers],
    }


# ---- servers ----

class State:
    def __init__(self, warehouse, state_dir):
        self.warehouse = warehouse
        self.state_dir = state_dir
        self.lock = threading.Lock()
        self.knobs = {}
        self.fail_left = 0
        self.stall_left = 0
        self.truncate_left = 0
        self.stop = threading.Event()
        self.chunk_url = ""
        self.served_archives = set()
        self.sent = {"warehouse": 0, "chunks": 0}
        self.abandoned = {"warehouse": 0, "chunks": 0}
        self.log = open(os.path.join(state_dir, "requests.log"), "a", encoding="utf-8")

    def record(self, server, handler, body):
        entry = {"time": time.time(), "server": server, "method": handler.command, "path": handler.path,
                 "headers": [[k, v] for k, v in handler.headers.items()],
                 "body": body.decode("latin-1")}
        with self.lock:
            self.log.write(json.dumps(entry) + "\n")
            self.log.flush()

    def take_failure(self, server):
        """The status of an injected failure for this request, or 0."""
        with self.lock:
            if self.fail_left > 0 and self.knobs.get("fail_server", server) == server:
                self.fail_left -= 1
                return int(self.knobs.get("fail_status", 500))
        return 0

    def take_stall(self):
        """True when this reply stalls: always, or while stall_count lasts when it is set."""
        with self.lock:
            if "stall_count" not in self.knobs:
                return True
            if self.stall_left > 0:
                self.stall_left -= 1
                return True
            return False

    def take_truncate(self):
        """True when this reply is cut short: always, or while truncate_count lasts when it is set."""
        with self.lock:
            if "truncate_count" not in self.knobs:
                return True
            if self.truncate_left > 0:
                self.truncate_left -= 1
                return True
            return False

    def first_serving(self, path):
        """True the first time an archive path is served since the knobs were set."""
        with self.lock:
            first = path not in self.served_archives
            self.served_archives.add(path)
            return first

    def count_abandoned(self, server):
        with self.lock:
            self.abandoned[server] = self.abandoned.get(server, 0) + 1

    def count_sent(self, server, count):
        with self.lock:
            self.sent[server] = self.sent.get(server, 0) + count

    def knob(self, name, default=None):
        with self.lock:
            return self.knobs.get(name, default)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_name_tag = "warehouse"
    # Replies go out at once: the headers and the tail of a body are small writes, which
    # Nagle's algorithm would hold back for the client's delayed acknowledgement (some 40 ms
    # a reply, which over thousands of chunk archives would be most of an install).
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def reply(self, status, body, content_type="application/octet-stream"):
        st = self.state
        hold = st.knob("hold")
        if status < 300 and hold in (True, self.server_name_tag):
            # Held until the knobs change (or the server stops), then answered in full.
            if not self.wait_for_client(lambda: st.knob("hold") != hold):
                return
        delay = float(st.knob("delay", 0) or 0)
        if delay and st.knob("delay_server", self.server_name_tag) == self.server_name_tag:
            end = time.monotonic() + delay
            if not self.wait_for_client(lambda: time.monotonic() >= end):
                return
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        # A wrong length header: the connection is closed after the body, which is all sent.
        delta = int(st.knob("length_delta", 0) or 0) if self.server_name_tag == "chunks" and status < 300 else 0
        self.send_header("Content-Length", str(max(0, len(body) + delta)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if delta:
            self.send_body(body)
            self.wfile.flush()
            self.close_connection = True
            return
        stall = st.knob("stall")
        if status < 300 and stall in (True, self.server_name_tag) and len(body) > 1 and st.take_stall():
            self.send_body(body[:len(body) // 2])
            self.wfile.flush()
            st.stop.wait(600)
            self.close_connection = True
            return
        truncate = st.knob("truncate")
        if status < 300 and truncate in (True, self.server_name_tag) and len(body) > 1 and st.take_truncate():
            self.send_body(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_body(body)

    def wait_for_client(self, done):
        """Waits until done() (or the server stops); False, with the reply counted as abandoned,
        when the client closed its connection meanwhile."""
        st = self.state
        poller = select.poll()
        poller.register(self.connection.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        while not done() and not st.stop.is_set():
            if poller.poll(50):
                st.count_abandoned(self.server_name_tag)
                self.close_connection = True
                return False
        return True

    def send_body(self, body):
        self.wfile.write(body)
        self.state.count_sent(self.server_name_tag, len(body))

    def reply_repeated(self, status, unit, count, prefix=b""):
        """The prefix, then the unit count times over, written as it goes: a body of any size in
        little memory."""
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(prefix) + len(unit) * count))
        self.end_headers()
        piece = unit * max(1, 65536 // max(1, len(unit)))
        per_piece = len(piece) // max(1, len(unit))
        try:
            self.wfile.write(prefix)
            left = count
            while left > 0:
                n = min(left, per_piece)
                self.wfile.write(piece if n == per_piece else unit * n)
                left -= n
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client stopped reading: that is what such a body is for.
            self.close_connection = True

    def handle_any(self):
        body = self.read_body()
        st = self.state
        if self.path == "/_control" and self.server_name_tag == "warehouse":
            knobs = json.loads(body.decode("utf-8") or "{}")
            with st.lock:
                st.knobs = knobs
                st.fail_left = int(knobs.get("fail_count", 0))
                st.stall_left = int(knobs.get("stall_count", 0))
                st.truncate_left = int(knobs.get("truncate_count", 0))
                st.served_archives = set()
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/_stats" and self.server_name_tag == "warehouse":
            with st.lock:
                stats = json.dumps(dict(st.sent, abandoned=dict(st.abandoned))).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(stats)))
            self.end_headers()
            self.wfile.write(stats)
            return
        st.record(self.server_name_tag, self, body)
        canned = (st.knob("replies") or {}).get(self.path)
        if canned is not None and int(canned.get("repeat", 1)) != 1:
            self.reply_repeated(int(canned.get("status", 200)), canned.get("body", "").encode("utf-8"),
                                int(canned["repeat"]), canned.get("prefix", "").encode("utf-8"))
            return
        if canned is not None:
            self.reply(int(canned.get("status", 200)), canned.get("body", "").encode("utf-8"),
                       canned.get("content_type", "application/octet-stream"))
            return
        status = st.take_failure(self.server_name_tag)
        if status:
            self.reply(status, ("injected failure %d\n" % status).encode("utf-8"), "text/plain")
            return
        found = self.route(body)
        if found is None:
            self.reply(404, b"not found\n", "text/plain")
        else:
            self.reply(200, found[0], found[1])

    do_GET = handle_any
    do_POST = handle_any

    def file(self, *parts):
        path = os.path.join(self.state.warehouse, *parts)
        if ".." in parts or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def route(self, body):
        parts = [p.replace("%20", " ") for p in self.path.split("/")[1:]]
        xml = "text/xml"
        if self.server_name_tag == "chunks":
            if len(parts) == 2:
                data = self.file("chunks", parts[0], parts[1])
                corrupt = self.state.knob("corrupt_archives")
                if corrupt == "first_try":
                    corrupt = "one_byte" if self.state.first_serving(self.path) else None
                if data is not None and corrupt == "one_byte":
                    data = data[:len(data) // 2] + bytes([data[len(data) // 2] ^ 0x01]) + data[len(data) // 2 + 1:]
                elif data is not None and corrupt:
                    data = b"X" * len(data)
                if data is not None and self.state.knob("extend_archives"):
                    data += b"\0" * int(self.state.knob("extend_archives"))
                return None if data is None else (data, "application/octet-stream")
            return None
        if len(parts) == 3 and parts[0] == "pointer" and parts[2] == "mac":
            data = self.file("pointer", parts[1] + ".xml")
        elif len(parts) == 3 and parts[0] == "release":
            data = self.file("release", parts[1], parts[2] + ".xml")
        elif len(parts) == 3 and parts[0] == "playable":
            data = self.file("playable", parts[1], parts[2] + ".xml")
        elif parts == ["ssl-download-locations"]:
            lines = [self.state.chunk_url]
            if self.state.knob("insecure_server_line"):
                lines.insert(0, "http://127.0.0.1:1")
            return (("\n".join(lines) + "\n").encode("ascii"), "text/plain")
        elif len(parts) in (3, 4) and parts[0] == "layer-manifest" and parts[2] == "with-files":
            with_addresses = len(parts) == 4 and parts[3] == "with-addresses"
            out = ["<layers>"]
            for lhash in body.decode("ascii").split("\r\n"):
                element = self.file("layers", parts[1], lhash + ".xml")
                if element is not None:
                    out.append(element.decode("utf-8"))
            addresses = ""
            if with_addresses:
                addresses = "".join("<address>%s</address>" % a
                                    for a in self.state.knob("addresses", [self.state.chunk_url]))
            # White space a reader skips, as a warehouse that lays its manifests out might send.
            padding = int(self.state.knob("manifest_padding", 0) or 0)
            if padding:
                addresses += "\n" + " " * padding
            return ("".join(out).replace("@ADDRESSES@", addresses) + "</layers>").encode("utf-8"), xml
        else:
            return None
        return None if data is None else (data, xml)


class ChunkHandler(Handler):
    server_name_tag = "chunks"


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def authorised(self, connect):
        st = self.server.state
        mode = st.knob("proxy_mode", "none")
        if mode == "none" or (mode == "connect" and not connect):
            return True
        want = "Basic " + base64.b64encode(("%s:%s" % (st.knob("proxy_user", ""),
                                                         st.knob("proxy_password", ""))).encode()).decode()
        if self.headers.get("Proxy-Authorization") == want:
            return True
        body = b"proxy authentication required\n"
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="%s"' % REALM)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        return False

    def do_CONNECT(self):
        self.server.state.record("proxy", self, b"")
        if not self.authorised(True):
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=hang_bound(10))
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        conns = [self.connection, upstream]
        try:
            while not self.server.state.stop.is_set():
                ready, _, _ = select.select(conns, [], [], 0.5)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()

    def forward(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        self.server.state.record("proxy", self, body)
        if not self.authorised(False):
            return
        url = http.client.urlsplit(self.path)
        conn = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=hang_bound(30))
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("proxy-authorization", "proxy-connection", "connection")}
        path = url.path + ("?" + url.query if url.query else "")
        conn.request(self.command, path, body=body or None, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in ("content-length", "connection", "transfer-encoding"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        conn.close()

    do_GET = forward
    do_POST = forward


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, handler, state):
        super().__init__(("127.0.0.1", 0), handler)
        self.state = state


def make_ca(folder, server_cert=False):
    """A CA (ca-cert.pem) and, when asked, a certificate for 127.0.0.1 signed by it."""
    os.makedirs(folder, exist_ok=True)

    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Velmora Test CA",
        "-keyout", "ca-key.pem", "-out", "ca-cert.pem")
    if not server_cert:
        return
    with open(os.path.join(folder, "san.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server-key.pem",
        "-out", "server.csr")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca-cert.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
        "-days", "2", "-extfile", "san.cnf", "-out", "server-cert.pem")


def serve(warehouse, state_dir):
    os.makedirs(state_dir, exist_ok=True)
    make_ca(state_dir, server_cert=True)
    state = State(warehouse, state_dir)
    web = Server(Handler, state)
    chunks = Server(ChunkHandler, state)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(state_dir, "server-cert.pem"), os.path.join(state_dir, "server-key.pem"))
    chunks.socket = context.wrap_socket(chunks.socket, server_side=True)
    proxy = Server(ProxyHandler, state)
    state.chunk_url = "https://127.0.0.1:%d" % chunks.server_address[1]
    for srv in (web, chunks, proxy):
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    ports = {"warehouse": web.server_address[1], "chunks": chunks.server_address[1],
             "proxy": proxy.server_address[1]}
    tmp = os.path.join(state_dir, "ports.json.tmp")
    with open(tmp, "w") as f:
        json.dump(ports, f)
    os.rename(tmp, os.path.join(state_dir, "ports.json"))
    # The parent ends the server by closing our standard input (or killing us).
    try:
        sys.stdin.read()
    except (OSError, KeyboardInterrupt):
        pass
    state.stop.set()
    for srv in (web, chunks, proxy):
        srv.shutdown()


def main(argv):
    if len(argv) >= 3 and argv[1] == "build":
        import argparse
        p = argparse.ArgumentParser()
        p.add_argument("source")
        p.add_argument("warehouse")
        p.add_argument("--product", required=True)
        p.add_argument("--release", required=True)
        p.add_argument("--playable", required=True)
        p.add_argument("--pointer")
        p.add_argument("--extension-path")
        p.add_argument("--locale", action="append", default=[], help="NAME=VALUE")
        p.add_argument("--chunk-size", type=int, default=DEFAULT_CHUNK_SIZE, help="target bytes of a chunk")
        a = p.parse_args(argv[2:])
        if a.chunk_size <= 0:
            p.error("--chunk-size takes a positive number of bytes")
        if any("=" not in l for l in a.locale):
            p.error("--locale takes NAME=VALUE")
        locales = [tuple(l.split("=", 1)) for l in a.locale]
        print(json.dumps(build(a.source, a.warehouse, a.product, a.release, a.playable, a.pointer,
                               a.extension_path, locales, a.chunk_size)))
        return 0
    if len(argv) == 4 and argv[1] == "serve":
        serve(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "make-ca":
        make_ca(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
