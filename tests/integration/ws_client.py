"""A raw websocket client: exact handshake bytes out and in, frames built and read by hand."""

import base64
import hashlib
import os
import socket
import struct

from harness import wait_for_close

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()


def handshake_request(headers, target="/subscribe_ws"):
    lines = ["GET %s HTTP/1.1" % target] + ["%s: %s" % (k, v) for k, v in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def standard_headers(port, key="dGhlIHNhbXBsZSBub25jZQ==", extra=()):
    return [("Host", "127.0.0.1:%d" % port), ("Upgrade", "websocket"), ("Connection", "Upgrade"),
            ("Sec-WebSocket-Key", key), ("Sec-WebSocket-Version", "13")] + list(extra)


def frame(opcode, payload=b"", fin=True, masked=True, rsv=0, length_override=None, length_bits=None):
    """A client frame; length_bits 16 or 64 writes the length in that extended form even when shorter
    would do."""
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    length = len(payload) if length_override is None else length_override
    mask_bit = 0x80 if masked else 0
    if length < 126 and length_bits is None:
        header = struct.pack("!BB", first, mask_bit | length)
    elif length < 65536 and length_bits != 64:
        header = struct.pack("!BBH", first, mask_bit | 126, length)
    else:
        header = struct.pack("!BBQ", first, mask_bit | 127, length)
    if not masked:
        return header + payload
    mask = os.urandom(4)
    return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def close_payload(code=None, reason=b""):
    return b"" if code is None else struct.pack("!H", code) + reason


class WsClient:
    def __init__(self, port, headers=None, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.handshake_bytes = None
        if headers is not None:
            self.sock.sendall(handshake_request(headers))

    @classmethod
    def connect(cls, port, timeout=10):
        client = cls(port, standard_headers(port), timeout)
        status = client.read_handshake()
        assert status.startswith(b"HTTP/1.1 101 "), status
        return client

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def read_handshake(self):
        """Returns the whole handshake answer (status line, headers, and for an error its body)."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        self.handshake_bytes = head + b"\r\n\r\n"
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
                while len(self.buffer) < length:
                    self._fill()
                self.handshake_bytes += self.buffer[:length]
                self.buffer = self.buffer[length:]
        return self.handshake_bytes

    def send(self, data):
        """Writes data; returns False when the service has already closed the connection (a reset or a
        broken pipe ends writing, and what the service sent before it closed can still be read)."""
        try:
            self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            return False
        return True

    def read_frame(self):
        """Returns (fin, rsv, opcode, payload) of the next server frame; asserts it is unmasked."""
        while len(self.buffer) < 2:
            self._fill()
        first, second = self.buffer[0], self.buffer[1]
        assert second & 0x80 == 0, "server frames are not masked"
        length = second & 0x7F
        offset = 2
        if length == 126:
            while len(self.buffer) < 4:
                self._fill()
            length = struct.unpack("!H", self.buffer[2:4])[0]
            offset = 4
        elif length == 127:
            while len(self.buffer) < 10:
                self._fill()
            length = struct.unpack("!Q", self.buffer[2:10])[0]
            offset = 10
        while len(self.buffer) < offset + length:
            self._fill()
        payload = self.buffer[offset:offset + length]
        self.buffer = self.buffer[offset + length:]
        return bool(first & 0x80), (first >> 4) & 0x7, first & 0x0F, payload

    def drain(self, timeout=0.3):
        """Drops what the server sends within the timeout (such as a stored payload on joining)."""
        self.sock.settimeout(timeout)
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
        except socket.timeout:
            pass
        self.sock.settimeout(10)
        self.buffer = b""

    def read_message(self):
        fin, rsv, opcode, payload = self.read_frame()
        assert (fin, rsv, opcode) == (True, 0, 1), (fin, rsv, opcode)
        return payload

    def closed_by_peer(self, timeout=3):
        closed, data = wait_for_close(self.sock, timeout)
        self.buffer += data
        return closed
