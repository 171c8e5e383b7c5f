"""A real SMTP server for the mail tests and the mail bench (aiosmtpd).

Each message it takes is written to the spool folder as NNNNN.eml (the data
as received, dots unstuffed) and NNNNN.env (JSON: sender, recipients, whether
TLS was on, the login used). Prints "ready <port>" once it listens.

  smtp_peer_server.py --port P --spool DIR [--cert C --key K] [--login user:password]
                      [--plain-auth] [--no-esmtp] [--discard]
"""
import argparse
import asyncio
import json
import os
import signal
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Spool:
    def __init__(self, folder, discard):
        self.folder = folder
        self.discard = discard
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        if not self.discard:
            base = os.path.join(self.folder, "%05d" % self.count)
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content or b"")
            auth = session.auth_data
            login = auth.login.decode() if auth is not None and hasattr(auth, "login") else None
            with open(base + ".env", "w") as f:
                json.dump({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
                           "tls": session.ssl is not None, "login": login}, f)
        return "250 OK queued"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--spool", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--login")
    parser.add_argument("--plain-auth", action="store_true")
    parser.add_argument("--no-esmtp", action="store_true")
    parser.add_argument("--discard", action="store_true")
    args = parser.parse_args()

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    kwargs = {}
    if args.login:
        user, password = args.login.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = auth_data.login.decode() == user and auth_data.password.decode() == password
            return AuthResult(success=ok, handled=False, auth_data=auth_data)

        kwargs["authenticator"] = authenticator
        kwargs["auth_require_tls"] = not args.plain_auth

    ident = "velk test server" if args.no_esmtp else "velk test ESMTP server"
    controller = Controller(Spool(args.spool, args.discard), hostname="127.0.0.1", port=args.port,
                            tls_context=context, require_starttls=False, ident=ident,
                            data_size_limit=0, **kwargs)
    controller.start()
    print("ready %d" % args.port, flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *a: stop.append(1))
    while not stop:
        time.sleep(0.1)
    controller.stop()


if __name__ == "__main__":
    main()
