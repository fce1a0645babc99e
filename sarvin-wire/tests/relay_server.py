#!/usr/bin/python3
"""A local WebSocket relay for the relay transport's tests.

It pairs the first two connections that send the same room id (their first, text message)
and passes every later message of one to the other; when one side goes, the other is closed.
A binary message starting with COMMAND is not passed on but acted on against the partner, so
a test can make the relay send what no client would: a text message, a ping, a masked frame,
an oversize message, a close.

With --certs DIR it also serves TLS: it makes a test authority (DIR/ca.pem) and three TLS
listeners: a "localhost" certificate from that authority, a certificate for another name from
it, and a "localhost" certificate from an authority nobody trusts. It prints one line,
"ports <ws> [<wss> <wss-wrong-name> <wss-unknown-ca>]", and serves until a client opens the
path /quit or ten minutes have passed.
"""

import argparse
import asyncio
import datetime
import os
import ssl
import sys

import websockets

COMMAND = b"\xffrelay:"
LIFETIME_SECONDS = 600


def make_authority(name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return key, cert


def make_leaf(authority, host):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    ca_key, ca_cert = authority
    key = ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
        .issuer_name(ca_cert.subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName([x509.DNSName(host)]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
            critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    return key, cert


def write_pem(path, key, cert):
    from cryptography.hazmat.primitives import serialization

    with open(path, "wb") as f:
        if key is not None:
            f.write(key.private_bytes(serialization.Encoding.PEM,
                                      serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def server_context(path):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(path)
    return context


class Relay:
    def __init__(self, stop):
        self.waiting = {}
        self.stop = stop

    async def command(self, partner, command):
        if command.startswith(b"text:"):
            await partner.send(command[5:].decode("utf-8"))
        elif command == b"ping":
            await partner.ping()
        elif command.startswith(b"masked:"):
            # A server must never mask; this one does so on request.
            partner.is_client = True
            try:
                partner.write_frame_sync(True, 0x2, command[7:])
            finally:
                partner.is_client = False
        elif command.startswith(b"zeros:"):
            await partner.send(bytes(int(command[6:])))
        elif command == b"close":
            await partner.close()

    async def handle(self, ws, path):
        if path == "/quit":
            self.stop.set_result(None)
            return
        try:
            room = await ws.recv()
        except websockets.ConnectionClosed:
            return
        if not isinstance(room, str):
            return
        entry = self.waiting.pop(room, None)
        if entry is None:
            paired = asyncio.get_running_loop().create_future()
            self.waiting[room] = (ws, paired)
            closed = asyncio.ensure_future(ws.wait_closed())
            await asyncio.wait([paired, closed], return_when=asyncio.FIRST_COMPLETED)
            if not paired.done():
                self.waiting.pop(room, None)
                return
            partner = paired.result()
        else:
            partner, paired = entry
            paired.set_result(ws)
        try:
            async for message in ws:
                if isinstance(message, bytes) and message.startswith(COMMAND):
                    await self.command(partner, message[len(COMMAND):])
                else:
                    await partner.send(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            await partner.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--certs", help="folder for the test authority and certificates")
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    relay = Relay(stop)
    options = dict(max_size=1 << 20, ping_interval=None)

    servers = [await websockets.serve(relay.handle, "127.0.0.1", 0, **options)]
    if args.certs:
        authority = make_authority("Relay Test Authority")
        stranger = make_authority("Unknown Test Authority")
        write_pem(os.path.join(args.certs, "ca.pem"), None, authority[1])
        for name, (issuer, host) in {
            "good": (authority, "localhost"),
            "wrong-name": (authority, "relay.invalid"),
            "unknown-ca": (stranger, "localhost"),
        }.items():
            path = os.path.join(args.certs, name + ".pem")
            write_pem(path, *make_leaf(issuer, host))
            servers.append(await websockets.serve(
                relay.handle, "127.0.0.1", 0, ssl=server_context(path), **options))

    ports = [str(s.sockets[0].getsockname()[1]) for s in servers]
    print("ports " + " ".join(ports), flush=True)
    try:
        await asyncio.wait_for(stop, LIFETIME_SECONDS)
    except asyncio.TimeoutError:
        pass
    for s in servers:
        s.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
