#!/usr/bin/python3
"""The remote WebRTC client of the tests (aiortc), driven by JSON lines.

stdin commands:
  {"cmd": "offer", "sdp": ..., "iceServers": [...], "relayOnly": bool, "trickle": bool}
  {"cmd": "candidate", "candidate": ..., "sdpMid": ..., "sdpMLineIndex": ...}
  {"cmd": "echo", "label": ..., "data": ...}       open a channel, send, wait for the same back
  {"cmd": "siteecho", "data": ...}                 the same on the site's own channel
  {"cmd": "query", "label": ..., "path": ..., "headers": {...}, "query": ...}  TLS + HTTP POST
  {"cmd": "download", "label": ..., "headers": {...}, "path": ..., "read": n}
        GET path over TLS; read n bytes of the body, then stop reading and report
  {"cmd": "upload", "label": ..., "bytes": n}     send n raw bytes on a new channel
  {"cmd": "rawread", "label": ..., "send": ..., "bytes": n}  send a text, read n bytes back
  {"cmd": "early", "label": ..., "data": ...}       open a channel and send at once; "sent" when
        the site has acknowledged every byte, then the same as echo
  {"cmd": "close"}
stdout events: {"event": "answer"|"candidate"|"state"|"channel"|"result"|"error", ...}

Host candidates are loopback only; no public STUN server is ever asked.
"""
import asyncio
import json
import ssl
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc import rtcsctptransport
from aiortc.sdp import candidate_from_sdp

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


def _resend_stream_resets():
    """aiortc sends its stream-reset request (the closing of a channel) only once. RFC 6525
    wants it sent again until answered: loopback UDP drops datagrams under load, and a lost
    answer would leave the channel "closing" for ever. The site answers a repeated request
    with its last result."""
    sctp = rtcsctptransport.RTCSctpTransport
    transmit_once = sctp._transmit_reconfig

    async def resend(self, request):
        delay = self._rto
        while True:
            await asyncio.sleep(delay)
            if (self._reconfig_request is not request
                    or self._association_state != sctp.State.ESTABLISHED):
                return
            await self._send_reconfig_param(request)
            delay = min(2 * delay, rtcsctptransport.SCTP_RTO_MAX)

    async def transmit(self):
        before = self._reconfig_request
        await transmit_once(self)
        if self._reconfig_request is not None and self._reconfig_request is not before:
            asyncio.ensure_future(resend(self, self._reconfig_request))

    sctp._transmit_reconfig = transmit


_resend_stream_resets()


def emit(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


class Channel:
    """A data channel as a byte stream."""

    def __init__(self, dc):
        self.dc = dc
        self.data = asyncio.Queue()
        self.opened = asyncio.Event()
        self.closed = asyncio.Event()
        if dc.readyState == "open":
            self.opened.set()
        dc.on("open", self.opened.set)
        dc.on("close", self._close)
        dc.on("message", self._message)

    def _close(self):
        self.closed.set()
        self.data.put_nowait(b"")

    def _message(self, m):
        self.data.put_nowait(m.encode() if isinstance(m, str) else m)

    async def read(self):
        return await self.data.get()


class TLS:
    """TLS over a channel through memory BIOs (the site's certificate is not checked here)."""

    def __init__(self, ch):
        self.ch = ch
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_hostname="localhost")
        self.eof = False

    def flush(self):
        b = self.out.read()
        while b:
            self.ch.dc.send(b[:16384])
            b = b[16384:]

    async def feed(self):
        b = await self.ch.read()
        if not b:
            self.eof = True
            self.inc.write_eof()
        else:
            self.inc.write(b)

    async def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                await self.feed()
                if self.eof:
                    raise ConnectionError("closed during handshake")

    async def send(self, data):
        self.obj.write(data)
        self.flush()

    async def recv(self):
        while True:
            try:
                return self.obj.read(65536)
            except ssl.SSLWantReadError:
                if self.eof:
                    return b""
                await self.feed()
            except ssl.SSLZeroReturnError:
                return b""


async def http(tls, request):
    await tls.send(request)
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = await tls.recv()
        if not b:
            break
        buf += b
    head, _, body = buf.partition(b"\r\n\r\n")
    lines = head.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and len(lines[0].split()) > 1 else 0
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


class Peer:
    def __init__(self):
        self.pc = None
        self.site = None  # the site's own channel
        self.site_ready = asyncio.Event()
        self.n = 0

    async def offer(self, c):
        servers = [RTCIceServer(urls=s["urls"], username=s.get("username"),
                                credential=s.get("credential")) for s in c.get("iceServers", [])]
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        if c.get("relayOnly"):
            # aiortc has no transport policy: keep only relay candidates of our own.
            pass

        @self.pc.on("connectionstatechange")
        def _state():
            emit(event="state", state=self.pc.connectionState)

        @self.pc.on("datachannel")
        def _dc(dc):
            if dc.label == "first":
                return
            self.site = Channel(dc)
            self.site_ready.set()
            emit(event="channel", label=dc.label)

        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=c["sdp"], type="offer"))
        answer = await self.pc.createAnswer()
        await self.pc.setLocalDescription(answer)
        sdp = self.pc.localDescription.sdp
        if c.get("trickle"):
            # Candidates go separately; the answer carries none.
            lines, cands, mid = [], [], None
            for line in sdp.split("\r\n"):
                if line.startswith("a=mid:"):
                    mid = line[6:]
                if line.startswith("a=candidate:"):
                    if not c.get("relayOnly") or " typ relay" in line:
                        cands.append((line[2:], mid))
                    continue
                if line.startswith("a=end-of-candidates"):
                    continue
                lines.append(line)
            sdp = "\r\n".join(lines)
            emit(event="answer", sdp=sdp)
            for cand, m in cands:
                emit(event="candidate", candidate=cand, sdpMid=m or "0", sdpMLineIndex=0)
        else:
            emit(event="answer", sdp=sdp)

    async def candidate(self, c):
        text = c["candidate"]
        if text.startswith("candidate:"):
            text = text[len("candidate:"):]
        cand = candidate_from_sdp(text)
        cand.sdpMid = c.get("sdpMid")
        cand.sdpMLineIndex = c.get("sdpMLineIndex")
        await self.pc.addIceCandidate(cand)

    async def open(self, label):
        ch = Channel(self.pc.createDataChannel(label))
        await asyncio.wait_for(ch.opened.wait(), 30)
        return ch

    async def echo(self, c, ch=None, send=True):
        ch = ch or await self.open(c["label"])
        want = c["data"].encode()
        if send:
            ch.dc.send(want)
        got = b""
        while len(got) < len(want):
            b = await asyncio.wait_for(ch.read(), 30)
            if not b:
                break
            got += b
        emit(event="result", cmd="echo", label=ch.dc.label, data=got.decode(errors="replace"))

    async def query(self, c):
        ch = await self.open(c["label"])
        tls = TLS(ch)
        await asyncio.wait_for(tls.handshake(), 30)
        body = json.dumps({"query": c["query"]}).encode()
        extra = "".join(f"{k}: {v}\r\n" for k, v in c.get("headers", {}).items())
        req = (f"POST {c.get('path', '/query')} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}"
               f"Content-Type: application/json\r\n"
               f"Content-Length: {len(body)}\r\n\r\n").encode() + body
        status, headers, rest = await asyncio.wait_for(http(tls, req), 30)
        n = int(headers.get("content-length", "0"))
        while len(rest) < n:
            b = await asyncio.wait_for(tls.recv(), 30)
            if not b:
                break
            rest += b
        emit(event="result", cmd="query", label=c["label"], status=status,
             body=rest.decode(errors="replace"))
        ch.dc.close()

    async def download(self, c):
        ch = await self.open(c["label"])
        tls = TLS(ch)
        await asyncio.wait_for(tls.handshake(), 30)
        extra = "".join(f"{k}: {v}\r\n" for k, v in c.get("headers", {}).items())
        req = f"GET {c['path']} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()
        status, headers, rest = await asyncio.wait_for(http(tls, req), 30)
        while len(rest) < c["read"]:
            b = await asyncio.wait_for(tls.recv(), 30)
            if not b:
                break
            rest += b
        # Stop reading: the channel's messages pile up in aiortc, not in the site.
        ch.dc.remove_all_listeners("message")
        emit(event="result", cmd="download", label=c["label"], status=status, got=len(rest))
        self.stalled = ch

    async def rawread(self, c):
        ch = await self.open(c["label"])
        ch.dc.send(c["send"].encode())
        got = 0
        while got < c["bytes"]:
            b = await asyncio.wait_for(ch.read(), 60)
            if not b:
                break
            got += len(b)
        emit(event="result", cmd="rawread", label=c["label"], got=got)

    async def early(self, c):
        ch = await self.open(c["label"])
        ch.dc.send(c["data"].encode())
        sctp = self.pc.sctp
        for _ in range(3000):
            if not (sctp._data_channel_queue or sctp._outbound_queue or sctp._sent_queue):
                break
            await asyncio.sleep(0.01)
        emit(event="sent", label=c["label"])
        await self.echo({"data": c["data"]}, ch, send=False)

    async def upload(self, c):
        ch = await self.open(c["label"])
        chunk = b"x" * 16384
        sent = 0
        while sent < c["bytes"] and not ch.closed.is_set():
            try:
                ch.dc.send(chunk)
            except Exception:  # the site closed the channel
                break
            sent += len(chunk)
            # Little waits in aiortc's queue, so that other channels are not held up behind it.
            while ch.dc.bufferedAmount > 256 * 1024 and not ch.closed.is_set():
                await asyncio.sleep(0.005)
        try:
            await asyncio.wait_for(ch.closed.wait(), c.get("wait", 30))
            emit(event="result", cmd="upload", label=c["label"], closed=True, sent=sent)
        except asyncio.TimeoutError:
            emit(event="result", cmd="upload", label=c["label"], closed=False, sent=sent)


async def main():
    peer = Peer()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 24)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    tasks = set()
    while True:
        line = await reader.readline()
        if not line:
            break
        c = json.loads(line)
        cmd = c["cmd"]
        if cmd == "close":
            break

        async def run(c=c, cmd=cmd):
            try:
                if cmd == "offer":
                    await peer.offer(c)
                elif cmd == "candidate":
                    await peer.candidate(c)
                elif cmd == "echo":
                    await peer.echo(c)
                elif cmd == "siteecho":
                    await asyncio.wait_for(peer.site_ready.wait(), 30)
                    await asyncio.wait_for(peer.site.opened.wait(), 30)
                    await peer.echo(c, peer.site)
                elif cmd == "query":
                    await peer.query(c)
                elif cmd == "download":
                    await peer.download(c)
                elif cmd == "rawread":
                    await peer.rawread(c)
                elif cmd == "upload":
                    await peer.upload(c)
                elif cmd == "early":
                    await peer.early(c)
            except Exception as e:  # reported, the peer goes on
                emit(event="error", cmd=cmd, label=c.get("label", ""), error=repr(e))

        if cmd in ("offer", "candidate"):
            await run()  # in order
        else:
            t = asyncio.ensure_future(run())
            tasks.add(t)
            t.add_done_callback(tasks.discard)
    if peer.pc:
        await peer.pc.close()


asyncio.run(main())
