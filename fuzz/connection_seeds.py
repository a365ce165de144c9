#!/usr/bin/env python3
"""Writes the seed inputs of the h2 and tls fuzz targets (input format in
fuzz/connection_streams.h): HTTP/2 connections with header blocks of the
static table and literals (RFC 7541's request examples among them), and
real TLS sessions made with Python's ssl module in memory, with their key
log. Run once from the checkout: fuzz/connection_seeds.py
"""
import os
import ssl
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def chunk(from_server, data):
    return bytes([1 if from_server else 0]) + len(data).to_bytes(2, "big") + data


def frame(kind, flags, stream, payload):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def literal(name, value):
    # Literal without indexing, new name (RFC 7541, 6.2.2), no Huffman.
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request(path, extra=b""):
    return b"\x82\x86" + literal(b":path", path) + b"\x41\x0fwww.example.com" + extra


def h2_seeds():
    seeds = {}
    ok = b"\x88" + literal(b"content-type", b"text/html")
    seeds["page"] = (chunk(False, frame(4, 0, 0, b"") + frame(1, 5, 1, request(b"/")))
                     + chunk(True, frame(4, 0, 0, b"\x00\x01\x00\x00\x00\x00") + frame(4, 1, 0, b""))
                     + chunk(True, frame(1, 4, 1, ok) + frame(0, 0, 1, b"hello") + frame(0, 1, 1, b"")))
    block = request(b"/a.css", literal(b"referer", b"http://www.example.com/"))
    seeds["continuation"] = (chunk(False, frame(1, 0x29, 3, b"\x02" + b"\x00\x00\x00\x01\x10" + block[:5] + b"\0\0")
                                   + frame(9, 0, 3, block[5:9]) + frame(9, 4, 3, block[9:]))
                             + chunk(True, frame(1, 0x0c, 3, b"\x01" + ok + b"\0") + frame(0, 0x09, 3, b"\x03abc\0\0\0")))
    seeds["push-reset-goaway"] = (chunk(False, frame(1, 5, 1, request(b"/")) + frame(1, 5, 3, request(b"/x")))
                                  + chunk(True, frame(5, 4, 1, b"\x00\x00\x00\x02" + request(b"/p.css")))
                                  + chunk(True, frame(1, 4, 2, ok) + frame(0, 1, 2, b"p"))
                                  + chunk(False, frame(3, 0, 3, b"\x00\x00\x00\x08"))
                                  + chunk(True, frame(7, 0, 0, b"\x00\x00\x00\x01\x00\x00\x00\x00")))
    # RFC 7541, C.4.1 to C.4.3: three requests with Huffman and the dynamic table.
    rfc = ["828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
           "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"]
    seeds["rfc7541"] = b"".join(chunk(False, frame(1, 5, 1 + 2 * i, bytes.fromhex(h))) for i, h in enumerate(rfc))
    return seeds


def tls_seed(tmp, version, alpn, payload_client, payload_server):
    """A session between two SSLObjects in memory: the key log and the chunks each way."""
    keylog = os.path.join(tmp, "keys.log")
    if os.path.exists(keylog):
        os.remove(keylog)
    client = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    client.minimum_version = client.maximum_version = version
    client.keylog_filename = keylog
    server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.load_cert_chain(os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem"))
    if alpn:
        client.set_alpn_protocols([alpn])
        server.set_alpn_protocols([alpn])
    pipes = [ssl.MemoryBIO() for _ in range(4)]
    c = client.wrap_bio(pipes[0], pipes[1], server_hostname="fuzz.example")
    s = server.wrap_bio(pipes[2], pipes[3], server_side=True)
    out = b""

    def move(from_server):
        nonlocal out
        data = (pipes[3] if from_server else pipes[1]).read()
        if data:
            (pipes[0] if from_server else pipes[2]).write(data)
            out += chunk(from_server, data)

    for _ in range(6):
        for side in (c, s):
            try:
                side.do_handshake()
            except ssl.SSLWantReadError:
                pass
        move(False)
        move(True)
    c.write(payload_client)
    move(False)
    s.read(65536)
    s.write(payload_server)
    move(True)
    return len(open(keylog, "rb").read()).to_bytes(2, "big") + open(keylog, "rb").read() + out


def main():
    h2 = os.path.join(HERE, "corpus", "h2")
    os.makedirs(h2, exist_ok=True)
    for name, data in h2_seeds().items():
        open(os.path.join(h2, name), "wb").write(data)
    tls = os.path.join(HERE, "corpus", "tls")
    os.makedirs(tls, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=fuzz.example", "-keyout", tmp + "/key.pem",
                        "-out", tmp + "/cert.pem"], check=True, capture_output=True)
        get = b"GET /a HTTP/1.1\r\nHost: fuzz.example\r\n\r\n"
        ok = b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
        h2_request = PREFACE + frame(4, 0, 0, b"") + frame(1, 5, 1, request(b"/"))
        h2_answer = frame(4, 0, 0, b"") + frame(1, 4, 1, b"\x88") + frame(0, 1, 1, b"hi")
        sessions = {
            "tls13-http1": (ssl.TLSVersion.TLSv1_3, "http/1.1", get, ok),
            "tls12-http1": (ssl.TLSVersion.TLSv1_2, "", get, ok),
            "tls13-h2": (ssl.TLSVersion.TLSv1_3, "h2", h2_request, h2_answer),
        }
        for name, (version, alpn, up, down) in sessions.items():
            open(os.path.join(tls, name), "wb").write(tls_seed(tmp, version, alpn, up, down))


if __name__ == "__main__":
    main()
