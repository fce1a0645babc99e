#!/usr/bin/python3
"""Drives the host's responder (noise_interop_responder) with an independent Noise IK
initiator (dissononce over python3-cryptography) on a loopback TCP connection, records framed
with the 4-byte big-endian length of the LAN transport.

Paths checked: a paired device, a pairing device with the window's prologue, a wrong pairing
code (refused as a mismatch, no message 2), an unknown device (no message 2). After a handshake
the phone seals one record in the host's record layout and opens the host's answer.

Usage: noise_interop.py PATH_TO_RESPONDER
"""

import hashlib
import os
import socket
import struct
import subprocess
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import x25519
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PAIRING_LABEL = b"com.brackwel.sarvinmac/pair/v2"
TIMEOUT = 20


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def public_of(secret):
    return x25519.X25519PrivateKey.from_private_bytes(secret).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def send_record(sock, record):
    sock.sendall(struct.pack(">I", len(record)) + record)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_record(sock):
    prefix = recv_exact(sock, 4)
    if prefix is None:
        return None
    (length,) = struct.unpack(">I", prefix)
    check(length <= 65536, "record length %d over the limit" % length)
    return recv_exact(sock, length)


def seal(key, prefix, counter, plaintext):
    counter_bytes = counter.to_bytes(8, "big")
    return counter_bytes + ChaCha20Poly1305(key).encrypt(prefix + counter_bytes, plaintext, None)


def open_record(key, prefix, record):
    check(len(record) >= 24, "record of %d bytes" % len(record))
    counter = int.from_bytes(record[:8], "big")
    return counter, ChaCha20Poly1305(key).decrypt(prefix + record[:8], record[8:], None)


class Responder:
    def __init__(self, path, args):
        self.proc = subprocess.Popen([path] + args, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        check(line.startswith("port "), "responder did not start: %r" % line)
        self.port = int(line.split()[1])

    def finish(self):
        out, _ = self.proc.communicate(timeout=TIMEOUT)
        check(self.proc.returncode == 0, "responder exited with %d" % self.proc.returncode)
        return out.splitlines()


def initiate(port, phone, host_public, prologue):
    """Runs the initiator; returns the socket and, when message 2 arrived, the split state."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())
    hs.initialize(IKHandshakePattern(), True, prologue, s=phone, rs=PublicKey(host_public))
    message1 = bytearray()
    hs.write_message(b"", message1)
    check(len(message1) == 96, "message 1 of %d bytes" % len(message1))
    send_record(sock, bytes(message1))
    message2 = recv_record(sock)
    if message2 is None:
        return sock, None
    check(len(message2) == 48, "message 2 of %d bytes" % len(message2))
    payload = bytearray()
    to_host, to_phone = hs.read_message(message2, payload)
    check(len(payload) == 0, "message 2 carried a payload")
    h = hs.symmetricstate.get_handshake_hash()
    # Our record layer: counter, then ChaCha20-Poly1305 under the split keys with the final
    # handshake hash's first and second four bytes as the nonce prefixes.
    return sock, {"send": (to_host._key, h[0:4]), "recv": (to_phone._key, h[4:8])}


def admitted(path, host_secret, responder_args, phone, prologue, candidate):
    host_public = public_of(host_secret)
    responder = Responder(path, [host_secret.hex()] + responder_args)
    sock, keys = initiate(responder.port, phone, host_public, prologue)
    check(keys is not None, "no message 2")
    # The first record may carry any counter; the host must open it.
    plaintext = b"hello from an independent phone"
    send_record(sock, seal(keys["send"][0], keys["send"][1], 7, plaintext))
    answer = recv_record(sock)
    check(answer is not None, "no answer record")
    counter, opened = open_record(keys["recv"][0], keys["recv"][1], answer)
    check(counter == 0, "host's first record has counter %d" % counter)
    check(opened == b"echo:" + plaintext, "host answered %r" % opened)
    sock.close()
    lines = responder.finish()
    peer = hashlib.sha256(phone.public.data).hexdigest()
    check("admitted candidate=%d peer=%s" % (candidate, peer) in lines, "host said %r" % lines)
    check("opened " + plaintext.hex() in lines, "host opened %r" % lines)


def refused(path, host_secret, responder_args, phone, prologue, text):
    responder = Responder(path, [host_secret.hex()] + responder_args)
    sock, keys = initiate(responder.port, phone, public_of(host_secret), prologue)
    check(keys is None, "message 2 sent to a refused phone")
    sock.close()
    lines = responder.finish()
    check("refused " + text in lines, "host said %r" % lines)


def main():
    path = sys.argv[1]
    dh = X25519DH()
    host_secret = os.urandom(32)
    phone = dh.generate_keypair()
    stranger = dh.generate_keypair()
    sas = "123456"
    token = os.urandom(16)
    window = ["--pairing", sas, token.hex()]
    pairing_prologue = PAIRING_LABEL + b"\x00" + sas.encode() + token
    wrong_prologue = PAIRING_LABEL + b"\x00" + b"123457" + token

    scenarios = [
        ("paired device", lambda: admitted(
            path, host_secret, ["--paired", phone.public.data.hex()], phone, b"", 0)),
        ("pairing device", lambda: admitted(
            path, host_secret, ["--paired", stranger.public.data.hex()] + window, phone,
            pairing_prologue, 1)),
        ("wrong pairing code", lambda: refused(
            path, host_secret, ["--paired", stranger.public.data.hex()] + window, phone,
            wrong_prologue, "pairing code mismatch")),
        ("unknown device", lambda: refused(
            path, host_secret, ["--paired", stranger.public.data.hex()], phone, b"",
            "handshake failed: peer not authorized")),
    ]
    failed = 0
    for name, run in scenarios:
        try:
            run()
            print("ok   %s" % name)
        except Exception as error:  # a failure of any kind fails the scenario
            failed += 1
            print("FAIL %s: %s" % (name, error))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
