#!/usr/bin/env python3
"""Writes a varied set of packet capture files that walk the collection
library's packet path: HTTP/1.x exchanges of every framing, pages and their
objects, TLS connections, DNS lookups, TCP segments out of order, repeated
and overlapping, IPv6, VLAN tags, every link layer and file format the
library reads, odd and oversized header values, thousands of interleaved
exchanges and connections that fall idle.

    scripts/craft-pcaps.py OUTDIR

The files are made for scripts/differential.sh, which replays them through
two builds and compares the records: what matters is that every rule of the
packet path is exercised, not any particular value. Times and sizes are
chosen by hand (one file draws them from a seeded generator, so that every
run writes the same bytes). TCP and UDP checksums are left zero; the IPv4
header checksum is computed.
"""

import os
import random
import socket
import struct
import sys

# Link types as capture files name them.
LINKTYPE_NULL = 0
LINKTYPE_ETHERNET = 1
LINKTYPE_RAW_12 = 12  # raw IP as some systems write it
LINKTYPE_RAW = 101
LINKTYPE_LINUX_SLL = 113

# 2024-03-05 13:45:00 UTC, the start of every capture.
EPOCH_NS = 1709646300 * 10**9

FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


# ------------------------------------------------------------ IP and above

def checksum16(data):
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def is_v6(address):
    return ':' in address


def ip_packet(src, dst, proto, payload, ident=0):
    """An IPv4 or IPv6 packet around `payload` (IPv6 when the addresses are)."""
    if is_v6(src):
        return struct.pack('!IHBB16s16s', 6 << 28, len(payload), proto, 64,
                           socket.inet_pton(socket.AF_INET6, src),
                           socket.inet_pton(socket.AF_INET6, dst)) + payload
    header = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(payload), ident & 0xFFFF, 0x4000, 64, proto, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack('!H', checksum16(header)) + header[12:]
    return header + payload


def tcp_header(sport, dport, seq, ack, flags, payload, window=64240):
    return struct.pack('!HHIIBBHHH', sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, window, 0,
                       0) + payload


def udp_header(sport, dport, payload):
    return struct.pack('!HHHH', sport, dport, 8 + len(payload), 0) + payload


def dns_name(name):
    out = b''
    for label in name.rstrip('.').split('.'):
        out += bytes([len(label)]) + label.encode()
    return out + b'\0'


def dns_message(ident, name, qtype, answers=(), rcode=0, response=False):
    """A DNS query, or its response with `answers` (addresses) of `qtype`."""
    flags = (0x8180 | rcode) if response else 0x0100
    body = struct.pack('!HHHHHH', ident, flags, 1, len(answers), 0, 0)
    body += dns_name(name) + struct.pack('!HH', qtype, 1)
    for address in answers:
        rdata = socket.inet_pton(socket.AF_INET6 if is_v6(address) else socket.AF_INET, address)
        body += struct.pack('!HHHIH', 0xC00C, qtype, 1, 300, len(rdata)) + rdata
    return body


# ------------------------------------------------------------ TLS records

def tls_record(content_type, body, version=0x0303):
    return struct.pack('!BHH', content_type, version, len(body)) + body


def client_hello(server_name=None, padding=0):
    extensions = b''
    if server_name is not None:
        name = server_name.encode('latin-1')
        entry = b'\0' + struct.pack('!H', len(name)) + name
        sni = struct.pack('!H', len(entry)) + entry
        extensions += struct.pack('!HH', 0, len(sni)) + sni
    extensions += struct.pack('!HH', 0x002b, 3) + b'\x02\x03\x04'  # supported_versions: TLS 1.3
    if padding:
        extensions += struct.pack('!HH', 0x0015, padding) + b'\0' * padding
    suites = struct.pack('!HHHH', 6, 0x1301, 0x1302, 0xC02F)
    hello = struct.pack('!H', 0x0303) + bytes(range(32)) + b'\x20' + bytes(32) + suites + b'\x01\x00'
    hello += struct.pack('!H', len(extensions)) + extensions
    handshake = b'\x01' + struct.pack('!I', len(hello))[1:] + hello
    return tls_record(22, handshake, version=0x0301)


def server_hello_flight(size=2400):
    hello = b'\x02' + struct.pack('!I', 70)[1:] + bytes(70)
    return tls_record(22, hello) + tls_record(20, b'\x01') + tls_record(23, bytes(size))


def app_data(size):
    out = b''
    while size > 0:
        piece = min(size, 16384)
        out += tls_record(23, bytes(piece))
        size -= piece
    return out


# ------------------------------------------------------------ HTTP messages

def http_request(method, target, host=None, headers=(), body=b'', version='HTTP/1.1'):
    lines = ['%s %s %s' % (method, target, version)]
    text = [line.encode('latin-1') for line in lines]
    if host is not None:
        text.append(b'Host: ' + (host.encode('latin-1') if isinstance(host, str) else host))
    for name, value in headers:
        text.append(name.encode() + b': ' + (value.encode('latin-1') if isinstance(value, str) else value))
    if body and not any(name.lower() in ('content-length', 'transfer-encoding') for name, _ in headers):
        text.append(b'Content-Length: %d' % len(body))
    return b'\r\n'.join(text) + b'\r\n\r\n' + body


def http_response(status, reason, headers=(), body=b'', version='HTTP/1.1', length=True):
    text = [('%s %d %s' % (version, status, reason)).encode('latin-1')]
    for name, value in headers:
        text.append(name.encode() + b': ' + (value.encode('latin-1') if isinstance(value, str) else value))
    if length:
        text.append(b'Content-Length: %d' % len(body))
    return b'\r\n'.join(text) + b'\r\n\r\n' + body


def chunked_body(pieces, extension=b'', trailers=()):
    out = b''
    for piece in pieces:
        out += b'%X' % len(piece) + extension + b'\r\n' + piece + b'\r\n'
    out += b'0\r\n'
    for name, value in trailers:
        out += name.encode() + b': ' + value.encode() + b'\r\n'
    return out + b'\r\n'


def html(size, title='page'):
    head = ('<html><head><title>%s</title></head><body>' % title).encode()
    return head + b'x' * max(0, size - len(head) - 14) + b'</body></html>'


# ------------------------------------------------------------ captures

class Capture:
    """The packets of one file: IP packets with their times, in any order;
    written sorted by time (ties in the order they were added)."""

    def __init__(self):
        self.packets = []  # (time ns, order, IP packet, length cut to or None)
        self.ident = 0
        self.next_port = 40000

    def add(self, t_ms, packet, cut=None):
        self.packets.append((EPOCH_NS + round(t_ms * 1e6), len(self.packets), packet, cut))

    def port(self):
        self.next_port = self.next_port + 1 if self.next_port < 65000 else 40001
        return self.next_port

    def udp(self, t_ms, src, sport, dst, dport, payload):
        self.ident += 1
        self.add(t_ms, ip_packet(src, dst, 17, udp_header(sport, dport, payload), self.ident))

    def dns(self, t_ms, client, name, addresses, delay_ms=5.0, resolver=None, qtype=None, rcode=0,
            answered=True, ident=None):
        """A DNS query of `client` for `name` at t_ms and its answer
        delay_ms later; returns the time of the answer."""
        resolver = resolver or ('2001:db8::53' if is_v6(client) else '192.0.2.53')
        qtype = qtype or (28 if addresses and is_v6(addresses[0]) else 1)
        ident = (self.ident + 0x1000) & 0xFFFF if ident is None else ident
        port = self.port()
        self.udp(t_ms, client, port, resolver, 53, dns_message(ident, name, qtype))
        if answered:
            self.udp(t_ms + delay_ms, resolver, 53, client, port,
                     dns_message(ident, name, qtype, addresses, rcode, response=True))
        return t_ms + delay_ms

    def frames(self):
        return sorted(self.packets)


class Tcp:
    """One TCP connection of a capture. Sequence numbers are tracked per
    side; `pieces` lets a caller send a message's bytes in any order,
    twice, or overlapping."""

    def __init__(self, capture, client, server, server_port, client_port=None, mss=1448):
        self.cap = capture
        self.client, self.server = client, server
        self.cport = client_port or capture.port()
        self.sport = server_port
        self.seq = {True: 1000 + self.cport * 7, False: 500000 + self.cport * 13}
        self.mss = mss

    def emit(self, t_ms, from_client, flags, payload=b'', seq=None, cut=None):
        src, dst = (self.client, self.server) if from_client else (self.server, self.client)
        sport, dport = (self.cport, self.sport) if from_client else (self.sport, self.cport)
        seq = self.seq[from_client] if seq is None else seq
        self.cap.ident += 1
        segment = tcp_header(sport, dport, seq, self.seq[not from_client], flags, payload)
        self.cap.add(t_ms, ip_packet(src, dst, 6, segment, self.cap.ident), cut)

    def handshake(self, t_ms, rtt_ms=2.0):
        """SYN, SYN/ACK after half the round trip, ACK after all of it."""
        self.emit(t_ms, True, SYN)
        self.seq[True] += 1
        self.emit(t_ms + rtt_ms / 2, False, SYN | ACK)
        self.seq[False] += 1
        self.emit(t_ms + rtt_ms, True, ACK)
        return t_ms + rtt_ms

    def pieces(self, from_client, data, plan):
        """Sends data as segments (time ms, start, end) in the order given,
        then moves the side's sequence number past all of it."""
        base = self.seq[from_client]
        for t_ms, start, end in plan:
            self.emit(t_ms, from_client, PSH | ACK, data[start:end], seq=base + start)
        self.seq[from_client] = base + len(data)

    def send(self, t_ms, from_client, data, gap_ms=0.05, mss=None, ack=True):
        """Sends data in full segments gap_ms apart, the other side
        acknowledging the last one; returns the time of the last segment."""
        mss = mss or self.mss
        plan = [(t_ms + i * gap_ms, start, min(len(data), start + mss))
                for i, start in enumerate(range(0, len(data), mss))]
        self.pieces(from_client, data, plan)
        last = plan[-1][0] if plan else t_ms
        if ack:
            self.emit(last + 0.02, not from_client, ACK)
        return last

    def exchange(self, t_ms, request, response, wait_ms=5.0, gap_ms=0.05):
        """A request and, wait_ms after its last byte, its response;
        returns the time of the response's last byte."""
        sent = self.send(t_ms, True, request, gap_ms)
        return self.send(sent + wait_ms, False, response, gap_ms)

    def fin(self, t_ms, from_client=True):
        self.emit(t_ms, from_client, FIN | ACK)
        self.seq[from_client] += 1
        self.emit(t_ms + 0.1, not from_client, FIN | ACK)
        self.seq[not from_client] += 1
        self.emit(t_ms + 0.2, from_client, ACK)
        return t_ms + 0.2

    def rst(self, t_ms, from_client=True):
        self.emit(t_ms, from_client, RST | ACK)


def ua(product='Firefox/124.0'):
    return ('User-Agent', 'Mozilla/5.0 (X11; Linux x86_64) ' + product if product.startswith('Firefox') else product)


# ------------------------------------------------------------ scenarios

def keep_alive(cap):
    """Several requests one after another on kept-alive connections, with
    DNS lookups before the connections."""
    client, server = '10.0.0.1', '192.0.2.10'
    t = cap.dns(0, client, 'www.example.com', [server])
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 5)
    for i, (target, size) in enumerate([('/index.php?id=1', 900), ('/news/today', 15000), ('/feed.xml', 40000),
                                        ('/api/v1/items?page=2#top', 120)]):
        t = conn.exchange(t + 3, http_request('GET', target, 'www.example.com', [ua(), ('Accept', '*/*')]),
                          http_response(200, 'OK', [('Content-Type', 'application/xml' if i == 2 else 'text/plain'),
                                                    ('Server', 'test')], b'k' * size), wait_ms=4 + i)
    conn.fin(t + 50)
    # A POST with a body of several segments on a second connection.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 100)
    t = conn.exchange(t + 1, http_request('POST', '/upload', 'www.example.com',
                                          [ua(), ('Content-Type', 'application/octet-stream')], b'u' * 9000),
                      http_response(201, 'Created', [('Location', '/upload/7')], b'{"id":7}'), wait_ms=12)
    conn.fin(t + 5, from_client=False)
    # Port 8080 with the port in the Host header.
    conn = Tcp(cap, client, '192.0.2.11', 8080)
    t = conn.handshake(t + 20)
    conn.exchange(t + 1, http_request('GET', '/status', 'api.example.com:8080', [ua('curl/8.5.0')]),
                  http_response(200, 'OK', [('Content-Type', 'application/json')], b'{"ok":true}'))


def pipelined(cap):
    """Requests sent together before any answer, answered in order, some
    responses sharing a segment."""
    client, server = '10.0.0.2', '192.0.2.20'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(0)
    requests = b''.join(http_request(m, p, 'pipe.example.com', [ua('curl/8.5.0')])
                        for m, p in [('GET', '/a'), ('HEAD', '/b'), ('GET', '/c'), ('GET', '/d'), ('DELETE', '/e')])
    t = conn.send(t + 1, True, requests)
    responses = [http_response(200, 'OK', [('Content-Type', 'text/plain')], b'a' * 300),
                 http_response(200, 'OK', [('Content-Type', 'text/plain'), ('Content-Length', '5000')], length=False),
                 http_response(200, 'OK', [('Content-Type', 'text/css')], b'c' * 5000),
                 http_response(404, 'Not Found', [('Content-Type', 'text/html')], b'<h1>no</h1>'),
                 http_response(204, 'No Content')]
    t = conn.send(t + 8, False, responses[0] + responses[1] + responses[2][:700])
    t = conn.send(t + 2, False, responses[2][700:] + responses[3] + responses[4])
    # More requests on the same connection after the pipeline drained,
    # the second sent before the first's answer ended.
    first = http_request('GET', '/f', 'pipe.example.com')
    second = http_request('GET', '/g', 'pipe.example.com')
    t = conn.send(t + 10, True, first)
    answer_f = http_response(200, 'OK', [('Content-Type', 'image/png')], b'p' * 3000)
    t = conn.send(t + 3, False, answer_f[:1000])
    t = conn.send(t + 1, True, second)
    t = conn.send(t + 1, False, answer_f[1000:] + http_response(200, 'OK', [('Content-Type', 'image/gif')], b'g' * 40))
    conn.fin(t + 3)
    # Thirty requests in one segment.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    many = b''.join(http_request('GET', '/tile/%d.png' % i, 'pipe.example.com') for i in range(30))
    t = conn.send(t + 1, True, many, mss=8000)
    conn.send(t + 5, False, b''.join(http_response(200, 'OK', [('Content-Type', 'image/png')], b't' * (100 + i * 37))
                                     for i in range(30)), gap_ms=0.3)


def pages(cap):
    """Pages (GET 200 text/html) and objects naming them in Referer, from
    several connections of one client and from a second client with the
    same URLs; objects naming no page; a page whose late object comes after
    it was delivered; nested pages (a frame)."""
    def page_visit(client, t, host, server, path, objects, conns=3, title='p'):
        url = 'http://%s%s' % (host, path)
        t = cap.dns(t, client, host, [server], delay_ms=7)
        main = Tcp(cap, client, server, 80)
        t0 = main.handshake(t + 1, rtt_ms=3)
        t0 = main.exchange(t0 + 1, http_request('GET', path, host, [ua(), ('Accept', 'text/html')]),
                           http_response(200, 'OK', [('Content-Type', 'text/html; charset=utf-8')],
                                         html(20000, title)), wait_ms=30)
        extra = [main] + [Tcp(cap, client, server, 80) for _ in range(conns - 1)]
        starts = [t0 + 2] + [extra[i].handshake(t0 + 1 + i, rtt_ms=3) for i in range(1, conns)]
        for i, (obj, ctype, size) in enumerate(objects):
            c = i % conns
            starts[c] = extra[c].exchange(starts[c] + 0.5,
                                          http_request('GET', obj, host, [ua(), ('Referer', url)]),
                                          http_response(200, 'OK', [('Content-Type', ctype)], b'o' * size),
                                          wait_ms=3 + i % 7)
        end = max(starts)
        for c in extra:
            c.fin(end + 100)
        return end + 100

    objects = [('/css/site.css', 'text/css', 4000), ('/js/app.js', 'application/javascript', 30000),
               ('/img/logo.png', 'image/png', 8000), ('/img/hero.jpg', 'image/jpeg', 60000),
               ('/fonts/a.woff2', 'font/woff2', 20000), ('/favicon.ico', 'image/x-icon', 300)]
    t = page_visit('10.0.1.1', 0, 'www.example.com', '192.0.2.30', '/', objects)
    # The same page for a second client at an overlapping time: each
    # client's objects join its own page.
    page_visit('10.0.1.2', t - 150, 'www.example.com', '192.0.2.30', '/', objects[:4], conns=2)
    # The same URL again for the first client: objects join the newest.
    t = page_visit('10.0.1.1', t + 500, 'www.example.com', '192.0.2.30', '/', objects[2:], conns=2)
    # A page with a frame (a second text/html GET whose Referer is the
    # page) and objects of the frame.
    client, server = '10.0.1.1', '192.0.2.31'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 5000)
    t = conn.exchange(t + 1, http_request('GET', '/outer.html', 'frames.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'TEXT/HTML')], html(3000)), wait_ms=10)
    t = conn.exchange(t + 1, http_request('GET', '/inner.html', 'frames.example.com',
                                          [ua(), ('Referer', 'http://frames.example.com/outer.html')]),
                      http_response(200, 'OK', [('Content-Type', 'text/html')], html(2000)), wait_ms=10)
    t = conn.exchange(t + 1, http_request('GET', '/inner.png', 'frames.example.com',
                                          [ua(), ('Referer', 'http://frames.example.com/inner.html')]),
                      http_response(200, 'OK', [('Content-Type', 'image/png')], b'i' * 500))
    # Objects naming a page that never opened (a redirect, a POST answered
    # with html, a 404 html page) and one with a Referer of another client.
    t = conn.exchange(t + 1, http_request('GET', '/moved', 'frames.example.com', [ua()]),
                      http_response(302, 'Found', [('Location', 'http://frames.example.com/new'),
                                                   ('Content-Type', 'text/html')], b'moved'))
    t = conn.exchange(t + 1, http_request('POST', '/form', 'frames.example.com', [ua()], b'a=1&b=2'),
                      http_response(200, 'OK', [('Content-Type', 'text/html')], html(800)))
    t = conn.exchange(t + 1, http_request('GET', '/x.js', 'frames.example.com',
                                          [ua(), ('Referer', 'http://frames.example.com/form')]),
                      http_response(200, 'OK', [('Content-Type', 'application/javascript')], b'j' * 90))
    t = conn.exchange(t + 1, http_request('GET', '/gone.html', 'frames.example.com', [ua()]),
                      http_response(404, 'Not Found', [('Content-Type', 'text/html')], html(400)))
    t = conn.exchange(t + 1, http_request('GET', '/y.css', 'frames.example.com',
                                          [ua(), ('Referer', 'http://www.example.com/')]),
                      http_response(200, 'OK', [('Content-Type', 'text/css')], b'y' * 90))
    # An object of the outer page 5 s later: the page was delivered by then.
    t = conn.exchange(t + 5000, http_request('GET', '/late.png', 'frames.example.com',
                                             [ua(), ('Referer', 'http://frames.example.com/outer.html')]),
                      http_response(200, 'OK', [('Content-Type', 'image/png')], b'l' * 90))
    # A page with media objects: video and audio records with the page's number.
    t = conn.exchange(t + 10, http_request('GET', '/watch.html', 'frames.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'text/html')], html(5000, 'watch')))
    for path, ctype in [('/v/clip.mp4', 'video/mp4'), ('/a/song.mp3', 'audio/mpeg'),
                        ('/v/old.wmv', 'video/x-ms-wmv')]:
        t = conn.exchange(t + 2, http_request('GET', path, 'frames.example.com',
                                              [ua(), ('Referer', 'http://frames.example.com/watch.html')]),
                          http_response(200, 'OK', [('Content-Type', ctype)], b'm' * 70000))
    # An object still under way when the page would go idle: the page waits
    # until it is done.
    slow = Tcp(cap, client, server, 80)
    t = slow.handshake(t + 100)
    t = slow.send(t + 1, True, http_request('GET', '/slow.bin', 'frames.example.com',
                                            [ua(), ('Referer', 'http://frames.example.com/watch.html')]))
    body = http_response(200, 'OK', [('Content-Type', 'application/octet-stream')], b's' * 30000)
    plan = [(t + 50 + i * 1000, start, min(len(body), start + 1448)) for i, start in enumerate(range(0, len(body), 1448))]
    slow.pieces(False, body, plan)
    slow.fin(plan[-1][0] + 10)


def chunked(cap):
    """Chunked responses: many chunks, extensions, trailers, upper-case
    sizes, the terminator split over segments, one byte per segment."""
    client, server = '10.0.0.3', '192.0.2.40'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(0)
    headers = [('Content-Type', 'text/html; charset=utf-8'), ('Transfer-Encoding', 'chunked')]
    for i, (pieces, ext, trailers) in enumerate([
            ([b'a' * 100, b'b' * 2000, b'c' * 7], b'', ()),
            ([b'd' * 4096] * 12, b';name=value', ()),
            ([b'e' * 10], b'', [('X-Checksum', 'abc'), ('X-Time', '12')]),
            ([], b'', ())]):
        body = chunked_body(pieces, ext, trailers)
        t = conn.exchange(t + 2, http_request('GET', '/chunk/%d' % i, 'chunks.example.com', [ua()]),
                          http_response(200, 'OK', headers, body, length=False))
    # The terminator split in the middle, then one byte per segment.
    body = http_response(200, 'OK', headers, chunked_body([b'f' * 3000]), length=False)
    t = conn.send(t + 2, True, http_request('GET', '/split', 'chunks.example.com'))
    t = conn.send(t + 4, False, body[:-3])
    t = conn.send(t + 40, False, body[-3:], mss=1, gap_ms=5)
    # Chunked with gzip: the decoded size is unknown.
    body = chunked_body([b'z' * 900, b'z' * 100])
    t = conn.exchange(t + 2, http_request('GET', '/gz', 'chunks.example.com', [('Accept-Encoding', 'gzip')]),
                      http_response(200, 'OK', headers + [('Content-Encoding', 'gzip')], body, length=False))
    # A chunked request body.
    req = http_request('POST', '/stream', 'chunks.example.com', [('Transfer-Encoding', 'chunked')],
                       chunked_body([b'r' * 500, b'r' * 500]))
    t = conn.exchange(t + 2, req, http_response(200, 'OK', [('Content-Type', 'text/plain')], b'done'))
    conn.fin(t + 1)


def close_delimited(cap):
    """Responses whose body ends with the connection: HTTP/1.0 without
    length, HTTP/1.1 with Connection: close, ended by FIN or by RST."""
    client, server = '10.0.0.4', '192.0.2.50'
    t = 0.0
    for i, (version, reason_end) in enumerate([('HTTP/1.0', 'fin'), ('HTTP/1.1', 'fin'), ('HTTP/1.1', 'rst'),
                                               ('HTTP/1.0', 'client-fin')]):
        conn = Tcp(cap, client, server, 80)
        t = conn.handshake(t + 10)
        t = conn.send(t + 1, True, http_request('GET', '/old/%d' % i, None if i == 0 else 'old.example.com',
                                                [('Connection', 'close')], version=version))
        t = conn.send(t + 6, False, http_response(200, 'OK', [('Content-Type', 'text/html'), ('Connection', 'close')],
                                                  html(12000), version=version, length=False), gap_ms=1)
        if reason_end == 'fin':
            t = conn.fin(t + 1, from_client=False)
        elif reason_end == 'rst':
            conn.rst(t + 1, from_client=False)
        else:
            t = conn.fin(t + 1, from_client=True)


def no_body(cap):
    """HEAD, 204 and 304 answers without body, each followed by another
    exchange on the same connection."""
    client, server = '10.0.0.5', '192.0.2.60'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(0)
    for method, status, reason, headers in [
            ('HEAD', 200, 'OK', [('Content-Type', 'text/html'), ('Content-Length', '51234')]),
            ('GET', 204, 'No Content', []),
            ('GET', 304, 'Not Modified', [('ETag', '"abc"'), ('Content-Length', '999')]),
            ('HEAD', 404, 'Not Found', [('Content-Type', 'text/html'), ('Transfer-Encoding', 'chunked')]),
            ('GET', 200, 'OK', [('Content-Type', 'text/plain'), ('Content-Length', '5')])]:
        extra = [('If-None-Match', '"abc"')] if status == 304 else []
        response = http_response(status, reason, headers, length=False)
        if method == 'GET' and status == 200:
            response += b'hello'
        t = conn.exchange(t + 2, http_request(method, '/nb/%d' % status, 'nobody.example.com', [ua()] + extra),
                          response)
    conn.fin(t + 1)


def interim(cap):
    """100-continue and other interim answers before the final one."""
    client, server = '10.0.0.6', '192.0.2.70'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(0)
    head = http_request('PUT', '/files/big.bin', 'upload.example.com',
                        [('Expect', '100-continue'), ('Content-Length', '20000'), ua('curl/8.5.0')])
    t = conn.send(t + 1, True, head)
    t = conn.send(t + 3, False, b'HTTP/1.1 100 Continue\r\n\r\n')
    t = conn.send(t + 1, True, b'b' * 20000)
    t = conn.send(t + 20, False, http_response(201, 'Created', [('Content-Type', 'text/plain')], b'stored'))
    # 103 Early Hints, then 100 and the final answer in one segment.
    t = conn.exchange(t + 2, http_request('GET', '/hinted', 'upload.example.com'),
                      b'HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n' +
                      b'HTTP/1.1 102 Processing\r\n\r\n' +
                      http_response(200, 'OK', [('Content-Type', 'text/html')], html(500)))
    # Expect: 100-continue answered at once with a final 417.
    t = conn.exchange(t + 2, http_request('POST', '/refuse', 'upload.example.com',
                                          [('Expect', '100-continue'), ('Content-Length', '0')]),
                      http_response(417, 'Expectation Failed', [('Content-Type', 'text/plain')], b'no'))
    conn.fin(t + 1)


def upgrades(cap):
    """A WebSocket upgrade (101) followed by frames, a CONNECT answered 200
    followed by TLS, and a CONNECT refused, then a plain request."""
    client = '10.0.0.7'
    conn = Tcp(cap, client, '192.0.2.80', 80)
    t = conn.handshake(0)
    t = conn.exchange(t + 1, http_request('GET', '/chat', 'ws.example.com',
                                          [('Upgrade', 'websocket'), ('Connection', 'Upgrade'),
                                           ('Sec-WebSocket-Key', 'dGhlIHNhbXBsZSBub25jZQ=='),
                                           ('Sec-WebSocket-Version', '13'), ua()]),
                      http_response(101, 'Switching Protocols', [('Upgrade', 'websocket'), ('Connection', 'Upgrade'),
                                                                 ('Sec-WebSocket-Accept', 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=')],
                                    length=False))
    for i in range(5):
        t = conn.send(t + 20, True, b'\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58')
        t = conn.send(t + 3, False, b'\x81\x05Hello' + b'GET / HTTP/1.1\r\n\r\n')
    conn.fin(t + 5)
    proxy = Tcp(cap, client, '192.0.2.81', 3128)
    t = proxy.handshake(t + 10)
    t = proxy.exchange(t + 1, http_request('CONNECT', 'secure.example.com:443', 'secure.example.com:443', [ua()]),
                       b'HTTP/1.1 200 Connection established\r\n\r\n', wait_ms=40)
    t = proxy.send(t + 1, True, client_hello('secure.example.com'))
    t = proxy.send(t + 30, False, server_hello_flight())
    t = proxy.send(t + 1, True, app_data(400))
    t = proxy.send(t + 30, False, app_data(5000))
    proxy.fin(t + 2)
    proxy = Tcp(cap, client, '192.0.2.81', 3128)
    t = proxy.handshake(t + 10)
    t = proxy.exchange(t + 1, http_request('CONNECT', 'blocked.example.com:443', 'blocked.example.com:443'),
                       http_response(407, 'Proxy Authentication Required',
                                     [('Proxy-Authenticate', 'Basic realm="p"'), ('Content-Type', 'text/html')],
                                     html(300)))
    # An absolute-form target through the proxy.
    t = proxy.exchange(t + 1, http_request('GET', 'http://plain.example.com/via/proxy?q=1', 'plain.example.com', [ua()]),
                       http_response(200, 'OK', [('Content-Type', 'text/html')], html(700)))
    proxy.fin(t + 1)


def disorder(cap):
    """Segments out of order, sent twice, overlapping, and a gap filled
    late, in both directions; a repeated SYN."""
    client, server = '10.0.0.8', '192.0.2.90'
    conn = Tcp(cap, client, server, 80)
    conn.emit(0, True, SYN)  # lost; sent again below
    t = conn.handshake(1000)
    request = http_request('GET', '/disorder/1', 'tcp.example.com', [ua(), ('X-Pad', 'p' * 2500)])
    n = len(request)
    # The request's second half first, then its first half.
    conn.pieces(True, request, [(t + 1, 1448, n), (t + 3, 0, 1448)])
    t += 3
    response = http_response(200, 'OK', [('Content-Type', 'text/html')], html(10000))
    m = len(response)
    # Out of order, retransmitted and overlapping response segments.
    plan = [(t + 5, 0, 1448), (t + 5.1, 2896, 4344), (t + 5.2, 1448, 2896), (t + 5.3, 1448, 2896),
            (t + 5.4, 4000, 6000), (t + 5.5, 5800, 8000), (t + 5.6, 8000, m), (t + 9, 6000, 8100),
            (t + 9.1, 0, 100)]
    conn.pieces(False, response, plan)
    t += 10
    # A gap in the response filled 200 ms later releases everything behind it.
    request = http_request('GET', '/disorder/2', 'tcp.example.com', [ua()])
    conn.pieces(True, request, [(t + 1, 0, len(request))])
    response = http_response(200, 'OK', [('Content-Type', 'application/octet-stream')], b'q' * 8000)
    m = len(response)
    conn.pieces(False, response, [(t + 5, 0, 1000), (t + 6, 2000, 4000), (t + 7, 4000, m), (t + 205, 1000, 2000)])
    t += 210
    # A retransmitted whole request: one exchange, not two.
    request = http_request('GET', '/disorder/3', 'tcp.example.com', [ua()])
    conn.pieces(True, request, [(t + 1, 0, len(request)), (t + 201, 0, len(request))])
    t = conn.send(t + 205, False, http_response(200, 'OK', [('Content-Type', 'text/plain')], b'3'))
    # Overlapping request segments whose overlap carries the same bytes.
    request = http_request('GET', '/disorder/4', 'tcp.example.com', [ua(), ('X-Pad', 'p' * 500)])
    n = len(request)
    conn.pieces(True, request, [(t + 1, 0, 300), (t + 1.1, 200, 400), (t + 1.2, 100, n)])
    t = conn.send(t + 6, False, http_response(200, 'OK', [('Content-Type', 'text/plain')], b'4' * 4))
    # The server's FIN before its last data arrives in order.
    request = http_request('GET', '/disorder/5', 'tcp.example.com', [('Connection', 'close')])
    conn.pieces(True, request, [(t + 1, 0, len(request))])
    response = http_response(200, 'OK', [('Content-Type', 'text/plain'), ('Connection', 'close')], b'5' * 3000,
                             length=False)
    base = conn.seq[False]
    conn.emit(t + 5, False, FIN | ACK, seq=base + len(response))
    conn.pieces(False, response, [(t + 6, 1448, len(response)), (t + 7, 0, 1448)])
    conn.seq[False] += 1
    conn.emit(t + 8, True, FIN | ACK)
    # Sequence numbers wrapping around 2^32 on a second connection.
    wrap = Tcp(cap, client, server, 80)
    wrap.seq[True] = 0xFFFFFF00
    wrap.seq[False] = 0xFFFFF000
    t = wrap.handshake(t + 50)
    t = wrap.exchange(t + 1, http_request('GET', '/wrap', 'tcp.example.com', [('X-Pad', 'w' * 600)]),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'w' * 9000))
    wrap.fin(t + 1)


def unanswered(cap):
    """A request never answered, one answered by RST, one by a FIN, a
    response cut short by the end of the capture, a SYN never answered."""
    client, server = '10.0.0.9', '192.0.2.100'
    t = 0.0
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t)
    t = conn.exchange(t + 1, http_request('GET', '/answered', 'quiet.example.com'),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'yes'))
    conn.send(t + 2, True, http_request('GET', '/never', 'quiet.example.com', [ua()]))
    conn2 = Tcp(cap, client, server, 80)
    t = conn2.handshake(t + 5)
    t = conn2.send(t + 1, True, http_request('GET', '/reset', 'quiet.example.com'))
    conn2.rst(t + 10, from_client=False)
    conn3 = Tcp(cap, client, server, 80)
    t = conn3.handshake(t + 20)
    t = conn3.send(t + 1, True, http_request('POST', '/closed', 'quiet.example.com', [], b'data'))
    t = conn3.fin(t + 10, from_client=False)
    conn4 = Tcp(cap, client, server, 80)
    conn4.emit(t + 30, True, SYN)
    conn4.emit(t + 1030, True, SYN)
    conn5 = Tcp(cap, client, server, 80)
    t = conn5.handshake(t + 2000)
    t = conn5.send(t + 1, True, http_request('GET', '/cut', 'quiet.example.com'))
    conn5.send(t + 5, False, http_response(200, 'OK', [('Content-Type', 'text/html')], html(30000))[:9000])


def dns_names(cap):
    """DNS lookups before connections: names in other case and with a
    trailing dot, an answer too old, a query without answer, an empty
    answer, answers to another client, answers for TLS names."""
    client, server = '10.0.2.1', '192.0.2.110'
    t = 0.0

    def get(t, host, port=80, client=client):
        conn = Tcp(cap, client, server, port)
        t = conn.handshake(t, rtt_ms=4)
        t = conn.exchange(t + 1, http_request('GET', '/', host, [ua()]),
                          http_response(200, 'OK', [('Content-Type', 'text/plain')], b'dns'))
        conn.fin(t + 1)
        return t + 1

    t = cap.dns(t, client, 'Mixed.Example.COM', [server], delay_ms=12)
    t = get(t + 2, 'mixed.example.com')
    t = cap.dns(t + 10, client, 'dot.example.com.', [server], delay_ms=3)
    t = get(t + 2, 'dot.example.com.')
    # Answered 70 s before the connection: outside the window.
    t = cap.dns(t + 10, client, 'old.example.com', [server], delay_ms=4)
    t = get(t + 70000, 'old.example.com')
    t = cap.dns(t + 10, client, 'lost.example.com', [server], answered=False)
    t = get(t + 1000, 'lost.example.com')
    t = cap.dns(t + 10, client, 'nx.example.com', [], delay_ms=9, rcode=3)
    t = get(t + 2, 'nx.example.com')
    # Another client's lookup does not count for this one.
    t = cap.dns(t + 10, '10.0.2.2', 'other.example.com', [server])
    t = get(t + 2, 'other.example.com')
    # Two queries for the same name: the later answer counts.
    cap.dns(t + 10, client, 'twice.example.com', [server], delay_ms=50)
    t = cap.dns(t + 20, client, 'twice.example.com', [server], delay_ms=2)
    t = get(t + 60, 'twice.example.com')
    # An answer arriving while the connection is already open.
    cap.dns(t + 10, client, 'during.example.com', [server], delay_ms=30)
    t = get(t + 12, 'during.example.com')
    # A TLS name and an HTTP request on a host given with its port.
    t = cap.dns(t + 10, client, 'tls.example.com', [server], delay_ms=6)
    conn = Tcp(cap, client, server, 443)
    t = conn.handshake(t + 1)
    t = conn.send(t + 1, True, client_hello('tls.example.com'))
    t = conn.send(t + 20, False, server_hello_flight())
    t = conn.send(t + 1, True, app_data(300))
    t = conn.send(t + 25, False, app_data(2000))
    conn.fin(t + 1)
    t = cap.dns(t + 10, client, 'port.example.com', [server], delay_ms=8)
    t = get(t + 2, 'port.example.com:80')
    # A query and answer that are no DNS at all, on port 53.
    cap.udp(t + 10, client, 5353, '192.0.2.53', 53, b'\x00\x01garbage')
    cap.udp(t + 11, '192.0.2.53', 53, client, 5353, b'\xff' * 7)
    # UDP on other ports is left alone.
    cap.udp(t + 12, client, 4000, server, 4001, b'datagram')


def tls(cap):
    """TLS connections with and without SNI, on 443 and other ports,
    application data both ways, TLS 1.2 and 1.3 shapes, a ClientHello
    split over segments, a server that never answers, several exchanges of
    application data on one connection."""
    client = '10.0.3.1'
    t = 0.0
    for i, (name, port) in enumerate([('secure.example.com', 443), ('alt.example.com', 8443), (None, 443),
                                      ('bad/name.example.com', 443), ('x' * 300 + '.example.com', 443)]):
        server = '192.0.2.%d' % (120 + i)
        if name and '/' not in name and len(name) < 100:
            t = cap.dns(t + 5, client, name, [server], delay_ms=4)
        conn = Tcp(cap, client, server, port)
        t = conn.handshake(t + 1, rtt_ms=6)
        t = conn.send(t + 1, True, client_hello(name))
        t = conn.send(t + 25, False, server_hello_flight())
        t = conn.send(t + 2, True, tls_record(20, b'\x01') + app_data(60) + app_data(500))
        t = conn.send(t + 1, False, app_data(200))  # session tickets
        t = conn.send(t + 40, False, app_data(40000))
        t = conn.send(t + 100, True, app_data(700))
        t = conn.send(t + 30, False, app_data(3000))
        conn.fin(t + 5)
    # A ClientHello split over three segments, with padding.
    conn = Tcp(cap, client, '192.0.2.130', 443)
    t = conn.handshake(t + 10)
    hello = client_hello('split.example.com', padding=1500)
    conn.pieces(True, hello, [(t + 1, 0, 3), (t + 1.5, 3, 1000), (t + 2, 1000, len(hello))])
    t = conn.send(t + 30, False, server_hello_flight())
    t = conn.send(t + 1, True, app_data(100))
    t = conn.send(t + 20, False, app_data(100))
    conn.fin(t + 1)
    # The server never answers the ClientHello.
    conn = Tcp(cap, client, '192.0.2.131', 443)
    t = conn.handshake(t + 10)
    conn.send(t + 1, True, client_hello('silent.example.com'))
    conn.rst(t + 3000, from_client=False)
    t += 3000
    # A handshake only, no application data.
    conn = Tcp(cap, client, '192.0.2.132', 443)
    t = conn.handshake(t + 10)
    t = conn.send(t + 1, True, client_hello('idle.example.com'))
    t = conn.send(t + 20, False, server_hello_flight(0)[:-5])
    conn.fin(t + 10)
    # TLS seen from its middle (no SYN): the first client bytes are
    # application data, not a ClientHello.
    conn = Tcp(cap, client, '192.0.2.133', 443)
    t = conn.send(t + 10, True, app_data(300))
    t = conn.send(t + 10, False, app_data(900))
    # A record bigger than one segment from the server, and an alert.
    conn = Tcp(cap, client, '192.0.2.134', 443)
    t = conn.handshake(t + 10)
    t = conn.send(t + 1, True, client_hello('big.example.com'))
    t = conn.send(t + 20, False, server_hello_flight())
    t = conn.send(t + 1, True, app_data(80))
    t = conn.send(t + 20, False, app_data(16384 * 3 + 77))
    t = conn.send(t + 1, True, tls_record(21, b'\x01\x00'))
    conn.fin(t + 1)


def ipv6(cap):
    """HTTP and TLS over IPv6 with AAAA lookups over IPv6."""
    client, server = '2001:db8::10', '2001:db8:10::80'
    t = cap.dns(0, client, 'v6.example.com', [server], delay_ms=11)
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 1, rtt_ms=8)
    t = conn.exchange(t + 1, http_request('GET', '/', 'v6.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'text/html')], html(9000, 'v6')))
    t = conn.exchange(t + 1, http_request('GET', '/six.png', 'v6.example.com', [ua(), ('Referer', 'http://v6.example.com/')]),
                      http_response(200, 'OK', [('Content-Type', 'image/png')], b'6' * 6000))
    conn.fin(t + 1)
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 1, rtt_ms=8)
    t = conn.exchange(t + 1, http_request('GET', '/literal', '[2001:db8:10::80]', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'lit'))
    t = conn.exchange(t + 1, http_request('GET', '/noport', None, [ua()], version='HTTP/1.0'),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'np', version='HTTP/1.0'))
    conn.fin(t + 1)
    t = cap.dns(t + 10, client, 'secure6.example.com', ['2001:db8:10::443'], delay_ms=9)
    conn = Tcp(cap, client, '2001:db8:10::443', 443)
    t = conn.handshake(t + 1, rtt_ms=8)
    t = conn.send(t + 1, True, client_hello('secure6.example.com'))
    t = conn.send(t + 20, False, server_hello_flight())
    t = conn.send(t + 1, True, app_data(400))
    t = conn.send(t + 30, False, app_data(12000))
    conn.fin(t + 1)
    # A mixed v4 client in the same file.
    conn = Tcp(cap, '10.0.4.1', '192.0.2.140', 80)
    t = conn.handshake(t + 5)
    conn.exchange(t + 1, http_request('GET', '/four', 'v4.example.com'),
                  http_response(200, 'OK', [('Content-Type', 'text/plain')], b'4'))


def media(cap):
    """Video and audio responses of each kind the tables know, partial
    content and ranges, outside pages and inside one."""
    client, server = '10.0.5.1', '192.0.2.150'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(0)
    for i, (path, ctype, status, size) in enumerate([
            ('/m/a.mp4', 'video/mp4', 200, 200000), ('/m/b.wmv', 'video/x-ms-wmv', 200, 50000),
            ('/m/c.asf', 'video/x-ms-asf', 200, 4000), ('/m/d.rm', 'video/vnd.rn-realvideo', 200, 3000),
            ('/m/e.mov', 'video/quicktime', 206, 65536), ('/m/f.webm', 'video/webm; codecs="vp9"', 200, 9000),
            ('/m/g.wma', 'audio/x-ms-wma', 200, 7000), ('/m/h.ra', 'audio/x-pn-realaudio', 200, 5000),
            ('/m/i.mp3', 'audio/mpeg', 200, 30000), ('/m/j.ogg', 'AUDIO/OGG', 200, 1000),
            ('/m/k.m3u8', 'application/vnd.apple.mpegurl', 200, 400), ('/m/l.ts', 'video/MP2T', 404, 0),
            ('/m/m.aac', 'audio/aac', 206, 100)]):
        headers = [('Content-Type', ctype)]
        reason = {200: 'OK', 206: 'Partial Content', 404: 'Not Found'}[status]
        extra = [('Range', 'bytes=0-%d' % (size - 1))] if status == 206 else []
        if status == 206:
            headers.append(('Content-Range', 'bytes 0-%d/%d' % (size - 1, size * 10)))
        t = conn.exchange(t + 5, http_request('GET', path, 'media.example.com', [ua()] + extra),
                          http_response(status, reason, headers, b'v' * size), wait_ms=20 + i, gap_ms=0.01)
    # A video sent chunked and ended by close.
    t = conn.exchange(t + 5, http_request('GET', '/m/live.mp4', 'media.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'video/mp4'), ('Transfer-Encoding', 'chunked')],
                                    chunked_body([b'l' * 9000] * 5), length=False))
    conn.fin(t + 1)
    conn = Tcp(cap, client, server, 8000)
    t = conn.handshake(t + 10)
    t = conn.send(t + 1, True, http_request('GET', '/radio', 'radio.example.org:8000', [ua('VLC/3.0.18 LibVLC/3.0.18')],
                                            version='HTTP/1.0'))
    conn.send(t + 100, False, http_response(200, 'OK', [('Content-Type', 'audio/mpeg'), ('icy-name', 'Test FM')],
                                            b'r' * 60000, version='HTTP/1.0', length=False), gap_ms=10)
    conn.fin(t + 800, from_client=False)


def odd_headers(cap):
    """Header values with bytes that are no UTF-8, control characters and
    the record delimiter; a folded header line; odd targets."""
    client, server = '10.0.6.1', '192.0.2.160'
    cases = [
        ('/latin', [('Content-Type', b'text/html; charset=\xe9t\xe9')],
         [('User-Agent', b'Caf\xe9Browser/1.0 (\xff\xfe)')]),
        ('/control', [('Content-Type', b'text/plain\x01\x02; x=\x7f')],
         [('User-Agent', b'Ctl\x01Agent/2\x7f \x1b[31m')]),
        ('/tab', [('Content-Type', b'text/plain;\tcharset=utf-8')], [('User-Agent', b'\tTabbed/1')]),
        ('/delim^iter?x=^y#f^g', [('Content-Type', b'text/plain^x')], [('User-Agent', b'Del^im/1')]),
        ('/utf8/%C3%A9t%C3%A9/\xc3\xa9\xc3\xa9', [('Content-Type', b'text/plain; charset=utf-8')],
         [('User-Agent', b'\xc3\xa9l\xc3\xa8ve/1')]),
        ('/broken\xc3\x28/\xf0\x9f', [('Location', b'http://x.example.com/\xe2\x82'), ('Content-Type', b'text/plain')],
         [('User-Agent', b'Half\xe2\x82/1')]),
        ('/empty', [('Content-Type', b'')], [('User-Agent', b'')]),
        ('/folded', [('Content-Type', b'text/plain;\r\n charset=utf-8')], [('User-Agent', b'Folded/1\r\n  more')]),
        ('/space', [('Content-Type', b'   text/html   ')], [('User-Agent', b'   Spaces/1   next')]),
        ('/nul', [('Content-Type', b'text/pl\x00ain')], [('User-Agent', b'Nul\x00/1')]),
        ('/colon', [('Content-Type', b'text/plain'), ('X-Weird', b'a: b: c')], [('user-agent', b'lower/1')]),
    ]
    t = 0.0
    for path, response_headers, request_headers in cases:
        conn = Tcp(cap, client, server, 80)
        t = conn.handshake(t + 10)
        target = path.encode('latin-1') if isinstance(path, str) else path
        request = b'GET ' + target + b' HTTP/1.1\r\nHost: odd.example.com\r\n'
        request += b''.join(n.encode() + b': ' + v + b'\r\n' for n, v in request_headers) + b'\r\n'
        response = b'HTTP/1.1 200 OK\r\n' + b''.join(n.encode() + b': ' + v + b'\r\n' for n, v in response_headers)
        response += b'Content-Length: 2\r\n\r\nok'
        t = conn.exchange(t + 1, request, response)
        conn.fin(t + 1)
    # A host with bytes that are no UTF-8, a status text with them and a
    # status line without reason.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    t = conn.exchange(t + 1, b'GET /h HTTP/1.1\r\nHost: h\xe9te.example.com\r\n\r\n',
                      b'HTTP/1.1 200 Tr\xe8s bien\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n1')
    t = conn.exchange(t + 1, b'GET /noreason HTTP/1.1\r\nHost: odd.example.com\r\n\r\n',
                      b'HTTP/1.1 200\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n\r\n1')
    t = conn.exchange(t + 1, b'get /lower HTTP/1.1\r\nHost: odd.example.com\r\n\r\n',
                      b'HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n')
    conn.fin(t + 1)
    # Bare LF line ends.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    t = conn.exchange(t + 1, b'GET /lf HTTP/1.1\nHost: odd.example.com\nUser-Agent: LF/1\n\n',
                      b'HTTP/1.1 200 OK\nContent-Type: text/plain\nContent-Length: 2\n\nlf')
    conn.fin(t + 1)


def long_values(cap):
    """URLs and header values over 8 KiB, a page whose URL is that long
    with objects naming it, and headers over 64 KiB."""
    client, server = '10.0.7.1', '192.0.2.170'
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(0)
    long_path = '/long/' + '/'.join('segment%04d' % i for i in range(800))
    long_query = '?' + '&'.join('k%d=%s' % (i, 'v' * 20) for i in range(400))
    t = conn.exchange(t + 1, http_request('GET', long_path + long_query + '#frag', 'long.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'text/html; ' + 'p=' + 'c' * 9000)], html(3000)))
    t = conn.exchange(t + 1, http_request('GET', '/ua', 'long.example.com', [('User-Agent', 'Long/1 ' + 'u' * 10000)]),
                      http_response(302, 'Found', [('Location', 'http://long.example.com/' + 'l' * 12000),
                                                   ('Content-Type', 'text/html')], b''))
    # A page with a URL of 9 KiB and objects whose Referer names it.
    page_path = '/p/' + 'q' * 9000
    page_url = 'http://long.example.com' + page_path
    t = conn.exchange(t + 1, http_request('GET', page_path, 'long.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'text/html')], html(4000)))
    for name in ('a.css', 'b.js'):
        t = conn.exchange(t + 1, http_request('GET', '/' + name, 'long.example.com', [ua(), ('Referer', page_url)]),
                          http_response(200, 'OK', [('Content-Type', 'text/css')], b'c' * 100))
    # A host of 9 KiB.
    t = conn.exchange(t + 1, http_request('GET', '/h', 'h' * 9000 + '.example.com', [ua()]),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'h'))
    # A reason phrase of 9 KiB.
    t = conn.exchange(t + 1, http_request('GET', '/reason', 'long.example.com', [ua()]),
                      http_response(200, 'O' + 'K' * 9000, [('Content-Type', 'text/plain')], b'r'))
    conn.fin(t + 1)
    # Request headers of more than 64 KiB: the connection is unparsed.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    headers = [('X-Big-%d' % i, 'b' * 7000) for i in range(11)]
    t = conn.exchange(t + 1, http_request('GET', '/huge', 'long.example.com', headers),
                      http_response(431, 'Request Header Fields Too Large', [('Content-Type', 'text/plain')], b'no'))
    conn.fin(t + 1)
    # Response headers of more than 64 KiB.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    headers = [('Content-Type', 'text/plain')] + [('Set-Cookie', 'c%d=%s' % (i, 's' * 7000)) for i in range(11)]
    t = conn.exchange(t + 1, http_request('GET', '/hugeresponse', 'long.example.com'),
                      http_response(200, 'OK', headers, b'x'))
    conn.fin(t + 1)


def many_connections(cap):
    """A few thousand exchanges over hundreds of interleaved connections
    of many clients: pages with objects on several connections, keep-alive,
    some connections reusing ports later."""
    rng = random.Random(20240305)
    hosts = ['site%d.example.com' % i for i in range(12)]
    exchanges = 0
    for c in range(100):
        client = '10.10.%d.%d' % (c // 200, c % 200 + 1)
        t = rng.uniform(0, 2000)
        for visit in range(rng.randint(2, 4)):
            host = rng.choice(hosts)
            server = '198.51.100.%d' % (hosts.index(host) + 1)
            t = cap.dns(t, client, host, [server], delay_ms=rng.uniform(1, 40))
            page = '/section%d/index.html' % rng.randint(1, 5)
            url = 'http://%s%s' % (host, page)
            conns = [Tcp(cap, client, server, 80) for _ in range(rng.randint(1, 6))]
            times = [conn.handshake(t + rng.uniform(0.5, 3) + i * rng.uniform(0, 5), rtt_ms=rng.uniform(1, 30))
                     for i, conn in enumerate(conns)]
            times[0] = conns[0].exchange(times[0] + 0.5, http_request('GET', page, host, [ua()]),
                                         http_response(200, 'OK', [('Content-Type', 'text/html')],
                                                       html(rng.randint(2000, 12000))),
                                         wait_ms=rng.uniform(5, 200))
            times[1:] = [max(x, times[0]) for x in times[1:]]
            for o in range(rng.randint(5, 25)):
                i = rng.randrange(len(conns))
                kind = rng.random()
                headers = [ua(), ('Referer', url)] if kind < 0.85 else [ua()]
                ctype = rng.choice(['image/png', 'text/css', 'application/javascript', 'image/jpeg', 'font/woff2'])
                if kind > 0.97:
                    ctype = rng.choice(['video/mp4', 'audio/mpeg'])
                body = b'o' * rng.randint(0, 6000)
                if rng.random() < 0.2:
                    response = http_response(200, 'OK', [('Content-Type', ctype), ('Transfer-Encoding', 'chunked')],
                                             chunked_body([body[:len(body) // 2], body[len(body) // 2:]]), length=False)
                elif rng.random() < 0.1:
                    response = http_response(304, 'Not Modified', [], length=False)
                else:
                    response = http_response(200, 'OK', [('Content-Type', ctype)], body)
                times[i] = conns[i].exchange(times[i] + rng.uniform(0.2, 30),
                                             http_request('GET', '/obj/%d/%d.bin' % (visit, o), host, headers),
                                             response, wait_ms=rng.uniform(1, 150), gap_ms=rng.uniform(0.01, 2))
                exchanges += 1
            end = max(times)
            for conn in conns:
                if rng.random() < 0.8:
                    conn.fin(end + rng.uniform(1, 500), from_client=rng.random() < 0.5)
            exchanges += 1
            # Think time: sometimes beyond the page's idle time.
            t = end + rng.choice([100, 1500, 4000, 9000])
    return exchanges


def idle(cap):
    """Connections idle for more than 60 s of capture time: a request whose
    answer comes after 70 s, a kept-alive connection with a pause of 61 s,
    one paused 59 s; pages idle and objects after them. Other traffic goes
    on meanwhile, so that the capture's clock moves."""
    client, server = '10.0.8.1', '192.0.2.180'
    t = 0.0
    slow = Tcp(cap, client, server, 80)
    t = slow.handshake(t)
    t = slow.send(t + 1, True, http_request('GET', '/slow', 'idle.example.com', [ua()]))
    slow.send(t + 70000, False, http_response(200, 'OK', [('Content-Type', 'text/plain')], b'late'))
    pause = Tcp(cap, client, server, 80)
    t2 = pause.handshake(t + 10)
    t2 = pause.exchange(t2 + 1, http_request('GET', '/', 'idle.example.com', [ua()]),
                        http_response(200, 'OK', [('Content-Type', 'text/html')], html(3000)))
    t2 = pause.exchange(t2 + 61000, http_request('GET', '/after61', 'idle.example.com',
                                                 [ua(), ('Referer', 'http://idle.example.com/')]),
                        http_response(200, 'OK', [('Content-Type', 'image/png')], b'a' * 300))
    keep = Tcp(cap, client, server, 80)
    t3 = keep.handshake(t + 20)
    t3 = keep.exchange(t3 + 1, http_request('GET', '/k1', 'idle.example.com', [ua()]),
                       http_response(200, 'OK', [('Content-Type', 'text/plain')], b'k1'))
    t3 = keep.exchange(t3 + 59000, http_request('GET', '/k2', 'idle.example.com', [ua()]),
                       http_response(200, 'OK', [('Content-Type', 'text/plain')], b'k2'))
    # A response of which half arrives, then nothing for 65 s, then the rest.
    half = Tcp(cap, client, server, 80)
    t4 = half.handshake(t + 30)
    t4 = half.send(t4 + 1, True, http_request('GET', '/half', 'idle.example.com'))
    body = http_response(200, 'OK', [('Content-Type', 'text/plain')], b'h' * 4000)
    half.pieces(False, body, [(t4 + 5, 0, 2000), (t4 + 65005, 2000, len(body))])
    # TLS idle between handshake and data for 62 s.
    conn = Tcp(cap, client, '192.0.2.181', 443)
    t5 = conn.handshake(t + 40)
    t5 = conn.send(t5 + 1, True, client_hello('idle-tls.example.com'))
    t5 = conn.send(t5 + 20, False, server_hello_flight())
    t5 = conn.send(t5 + 62000, True, app_data(100))
    conn.send(t5 + 20, False, app_data(100))
    # Other traffic every 5 s for 150 s, so that time moves on.
    other = Tcp(cap, '10.0.8.2', '192.0.2.182', 80)
    t6 = other.handshake(t + 50)
    for i in range(30):
        t6 = other.exchange(t + 50 + i * 5000, http_request('GET', '/tick/%d' % i, 'ticker.example.com'),
                            http_response(200, 'OK', [('Content-Type', 'text/plain')], b'%d' % i))
    # A page that goes idle (3 s) while its object is requested 4 s later.
    page = Tcp(cap, '10.0.8.3', server, 80)
    t7 = page.handshake(t + 100)
    t7 = page.exchange(t7 + 1, http_request('GET', '/p.html', 'idle.example.com', [ua()]),
                       http_response(200, 'OK', [('Content-Type', 'text/html')], html(1000)))
    t7 = page.exchange(t7 + 2999, http_request('GET', '/just.png', 'idle.example.com',
                                               [ua(), ('Referer', 'http://idle.example.com/p.html')]),
                       http_response(200, 'OK', [('Content-Type', 'image/png')], b'j'))
    page.exchange(t7 + 4000, http_request('GET', '/toolate.png', 'idle.example.com',
                                          [ua(), ('Referer', 'http://idle.example.com/p.html')]),
                  http_response(200, 'OK', [('Content-Type', 'image/png')], b't'))


def garbage(cap):
    """What is no HTTP or TLS: random bytes, a server that speaks first,
    cleartext HTTP/2, a connection seen from its middle, cut and malformed
    packets, other protocols; and a port reused for a new connection."""
    client, server = '10.0.9.1', '192.0.2.190'
    t = 0.0
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t)
    t = conn.exchange(t + 1, bytes(range(256)) * 4, b'\x00\x01\x02')
    conn = Tcp(cap, client, server, 25)
    t = conn.handshake(t + 10)
    t = conn.send(t + 1, False, b'220 mail.example.com ESMTP\r\n')
    t = conn.send(t + 1, True, b'EHLO client\r\n')
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    t = conn.send(t + 1, True, b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + b'\x00\x00\x12\x04\x00\x00\x00\x00\x00')
    t = conn.send(t + 1, False, b'\x00\x00\x00\x04\x01\x00\x00\x00\x00')
    # Seen from the middle: a response first, then a request.
    conn = Tcp(cap, client, server, 80)
    t = conn.send(t + 10, False, b'ody of an earlier response')
    t = conn.exchange(t + 1, http_request('GET', '/after', 'mid.example.com'),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'mid'))
    # Seen from the middle, starting with a request.
    conn = Tcp(cap, client, server, 80)
    t = conn.exchange(t + 10, http_request('GET', '/midreq', 'mid.example.com'),
                      http_response(200, 'OK', [('Content-Type', 'text/plain')], b'mid'))
    # A packet cut short by the snapshot length in a response.
    conn = Tcp(cap, client, server, 80)
    t = conn.handshake(t + 10)
    t = conn.send(t + 1, True, http_request('GET', '/snap', 'cut.example.com'))
    response = http_response(200, 'OK', [('Content-Type', 'text/plain')], b's' * 3000)
    base = conn.seq[False]
    conn.emit(t + 5, False, PSH | ACK, response[:1448], seq=base, cut=60)
    conn.emit(t + 6, False, PSH | ACK, response[1448:], seq=base + 1448)
    conn.seq[False] = base + len(response)
    # An IPv4 header that claims more than it has, and one too short.
    cap.add(t + 10, b'\x45\x00\xff\xff' + bytes(16))
    cap.add(t + 11, b'\x41\x00\x00\x14' + bytes(16))
    cap.add(t + 12, b'\x46\x00\x00\x18' + bytes(20))
    # ICMP.
    cap.add(t + 13, ip_packet(client, server, 1, b'\x08\x00\x00\x00\x00\x01\x00\x01' + b'ping' * 8))
    # A TCP header cut short.
    cap.add(t + 14, ip_packet(client, server, 6, b'\x00\x50\x01'))
    # The same ports again after the connection ended: a new connection.
    reuse = Tcp(cap, client, server, 80, client_port=44444)
    t = reuse.handshake(t + 20)
    t = reuse.exchange(t + 1, http_request('GET', '/first', 'reuse.example.com'),
                       http_response(200, 'OK', [('Content-Type', 'text/plain')], b'1'))
    t = reuse.fin(t + 1)
    again = Tcp(cap, client, server, 80, client_port=44444)
    again.seq[True] += 99999
    t = again.handshake(t + 100)
    t = again.exchange(t + 1, http_request('GET', '/second', 'reuse.example.com'),
                       http_response(200, 'OK', [('Content-Type', 'text/plain')], b'2'))
    # The same ports again while the first is still open (no FIN).
    open1 = Tcp(cap, client, server, 80, client_port=45555)
    t = open1.handshake(t + 10)
    t = open1.send(t + 1, True, http_request('GET', '/open', 'reuse.example.com'))
    open2 = Tcp(cap, client, server, 80, client_port=45555)
    open2.seq[True] += 12345
    t = open2.handshake(t + 10)
    open2.exchange(t + 1, http_request('GET', '/reopened', 'reuse.example.com'),
                   http_response(200, 'OK', [('Content-Type', 'text/plain')], b'r'))


def small_http(cap, client='10.0.10.1', server='192.0.2.200', v6_too=False):
    """A short capture for the link layer and format files: a lookup, a
    page, two objects, a TLS connection (and the same over IPv6)."""
    t = 0.0
    pairs = [(client, server)]
    if v6_too:
        pairs.append(('2001:db8::a', '2001:db8:20::80'))
    for c, s in pairs:
        t = cap.dns(t + 1, c, 'link.example.com', [s], delay_ms=3)
        conn = Tcp(cap, c, s, 80)
        t = conn.handshake(t + 1)
        t = conn.exchange(t + 1, http_request('GET', '/', 'link.example.com', [ua()]),
                          http_response(200, 'OK', [('Content-Type', 'text/html')], html(6000)))
        for name in ('a.css', 'b.png'):
            t = conn.exchange(t + 1, http_request('GET', '/' + name, 'link.example.com',
                                                  [ua(), ('Referer', 'http://link.example.com/')]),
                              http_response(200, 'OK', [('Content-Type', 'image/png')], b'l' * 2000))
        conn.fin(t + 1)
        conn = Tcp(cap, c, s, 443)
        t = conn.handshake(t + 5)
        t = conn.send(t + 1, True, client_hello('link.example.com'))
        t = conn.send(t + 10, False, server_hello_flight())
        t = conn.send(t + 1, True, app_data(200))
        t = conn.send(t + 10, False, app_data(3000))
        t = conn.fin(t + 1)


# ------------------------------------------------------------ link layers

def ethernet(packet, vlan=()):
    ethertype = 0x86DD if packet[0] >> 4 == 6 else 0x0800
    tags = b''.join(struct.pack('!HH', tpid, tci) for tpid, tci in vlan)
    return b'\x02\x00\x00\x00\x00\x02' + b'\x02\x00\x00\x00\x00\x01' + tags + struct.pack('!H', ethertype) + packet


def linux_cooked(packet):
    protocol = 0x86DD if packet[0] >> 4 == 6 else 0x0800
    return struct.pack('!HHH8sH', 0, 1, 6, b'\x02\x00\x00\x00\x00\x01\x00\x00', protocol) + packet


def null_loopback(packet):
    return struct.pack('<I', 2) + packet  # AF_INET in the writer's byte order


def raw(packet):
    return packet


# ------------------------------------------------------------ file formats

def frames_of(capture, link):
    out = []
    for time_ns, _, packet, cut in capture.frames():
        frame = link(packet)
        out.append((time_ns, frame[:cut + (len(frame) - len(packet))] if cut else frame, len(frame)))
    return out


def write_pcap(path, linktype, frames, nano=False, big_endian=False, snaplen=262144, truncate_last=0):
    order = '>' if big_endian else '<'
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    with open(path, 'wb') as out:
        out.write(struct.pack(order + 'IHHiIII', magic, 2, 4, 0, 0, snaplen, linktype))
        for i, (time_ns, frame, length) in enumerate(frames):
            frame = frame[:snaplen]
            fraction = time_ns % 10**9 if nano else time_ns % 10**9 // 1000
            record = struct.pack(order + 'IIII', time_ns // 10**9, fraction, len(frame), length) + frame
            if truncate_last and i == len(frames) - 1:
                record = record[:truncate_last]
            out.write(record)


def pcapng_block(block_type, body):
    body += b'\0' * (-len(body) % 4)
    length = 12 + len(body)
    return struct.pack('<II', block_type, length) + body + struct.pack('<I', length)


def write_pcapng(path, linktype, frames, nano=False):
    options = b''
    if nano:
        options = struct.pack('<HHB3x', 9, 1, 9)  # if_tsresol: 10^-9
    options += struct.pack('<HH', 2, 4) + b'eth0' + struct.pack('<HH', 0, 0)
    with open(path, 'wb') as out:
        out.write(pcapng_block(0x0A0D0D0A, struct.pack('<IHHq', 0x1A2B3C4D, 1, 0, -1)))
        out.write(pcapng_block(1, struct.pack('<HHI', linktype, 0, 262144) + options))
        for time_ns, frame, length in frames:
            stamp = time_ns if nano else time_ns // 1000
            body = struct.pack('<IIIII', 0, stamp >> 32, stamp & 0xFFFFFFFF, len(frame), length)
            out.write(pcapng_block(6, body + frame + b'\0' * (-len(frame) % 4)))
        # An interface statistics block at the end, which readers skip.
        stamp = frames[-1][0] // 1000 if frames else 0
        out.write(pcapng_block(5, struct.pack('<III', 0, stamp >> 32, stamp & 0xFFFFFFFF)))


# ------------------------------------------------------------ the set

def build(scenario, *args, **kwargs):
    capture = Capture()
    scenario(capture, *args, **kwargs)
    return capture


def files():
    """(file name, writer) for every file of the set."""
    def pcap(scenario, link=ethernet, linktype=LINKTYPE_ETHERNET, **options):
        return lambda path: write_pcap(path, linktype, frames_of(build(scenario), link), **options)

    def tagged(packet):
        return ethernet(packet, vlan=[(0x8100, 0x0064)])

    def double_tagged(packet):
        return ethernet(packet, vlan=[(0x88A8, 0x00C8), (0x8100, 0x0064)])

    def mixed_tags():
        capture = build(small_http, v6_too=True)
        frames = []
        for i, (time_ns, _, packet, _) in enumerate(capture.frames()):
            frame = [ethernet, tagged, double_tagged][i % 3](packet)
            frames.append((time_ns, frame, len(frame)))
        return frames

    return [
        ('keep-alive.pcap', pcap(keep_alive)),
        ('pipelined.pcap', pcap(pipelined)),
        ('pages.pcap', pcap(pages)),
        ('chunked.pcap', pcap(chunked)),
        ('close-delimited.pcap', pcap(close_delimited)),
        ('no-body.pcap', pcap(no_body)),
        ('interim.pcap', pcap(interim)),
        ('upgrades.pcap', pcap(upgrades)),
        ('tcp-disorder.pcap', pcap(disorder)),
        ('unanswered.pcap', pcap(unanswered)),
        ('dns.pcap', pcap(dns_names)),
        ('tls.pcap', pcap(tls)),
        ('ipv6.pcap', pcap(ipv6)),
        ('media.pcap', pcap(media)),
        ('odd-headers.pcap', pcap(odd_headers)),
        ('long-values.pcap', pcap(long_values)),
        ('many-connections.pcap', pcap(many_connections)),
        ('idle.pcap', pcap(idle)),
        ('garbage.pcap', pcap(garbage)),
        ('vlan.pcap', pcap(small_http, link=tagged)),
        ('vlan-mixed.pcap', lambda path: write_pcap(path, LINKTYPE_ETHERNET, mixed_tags())),
        ('linux-cooked.pcap', pcap(ipv6, link=linux_cooked, linktype=LINKTYPE_LINUX_SLL)),
        ('null-loopback.pcap', pcap(small_http, link=null_loopback, linktype=LINKTYPE_NULL)),
        ('raw-101.pcap', pcap(ipv6, link=raw, linktype=LINKTYPE_RAW)),
        ('raw-12.pcap', pcap(small_http, link=raw, linktype=LINKTYPE_RAW_12)),
        ('nanosecond.pcap', pcap(tls, nano=True)),
        ('big-endian.pcap', pcap(chunked, big_endian=True)),
        ('snaplen-96.pcap', pcap(small_http, snaplen=96)),
        ('truncated-end.pcap', pcap(keep_alive, truncate_last=40)),
        ('pages.pcapng', lambda path: write_pcapng(path, LINKTYPE_ETHERNET, frames_of(build(pages), ethernet))),
        ('disorder-ns.pcapng', lambda path: write_pcapng(path, LINKTYPE_ETHERNET,
                                                         frames_of(build(disorder), ethernet), nano=True)),
        ('raw-v6.pcapng', lambda path: write_pcapng(path, LINKTYPE_RAW,
                                                    frames_of(build(small_http, v6_too=True), raw))),
    ]


def main():
    if len(sys.argv) != 2 or sys.argv[1].startswith('-'):
        sys.stderr.write('usage: scripts/craft-pcaps.py OUTDIR\n')
        return 2
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, write in files():
        path = os.path.join(outdir, name)
        write(path)
        print('%-24s %9d bytes' % (name, os.path.getsize(path)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
