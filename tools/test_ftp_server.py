#!/usr/bin/python3
"""A small FTP server for the connector's tests, built on pyftpdlib.

It listens on 127.0.0.1 on a free port, prints that port as the first line
of standard output and serves one account until it is killed or its
standard input reaches end of file (the test process went away).

Run it with the system interpreter, which carries pyftpdlib:

    /usr/bin/python3 tools/test_ftp_server.py --user U --password P --home DIR
        [--mode normal|stall-after-login|drop-data|stall-data|no-connect-back|
                intruder-connect-back|refuse-final-name|fake-rename|no-size|
                no-rename-over|part-stays|part-stays-no-final-store|
                taken-at-once]
        [--keep-line-ends] [--command-log FILE] [--allow-passive]
        [--host-reply REPLY] [--intruder-log FILE] [--perm PERMS]

Modes:
  normal             an ordinary server.
  stall-after-login  accepts USER and PASS, then never answers again.
  drop-data          closes the data connection of an upload after its first
                     chunk and answers 426.
  stall-data         accepts the data connection of an upload and never reads
                     from it, never answers.
  no-connect-back    agrees to PORT/EPRT but never connects to the client.
  intruder-connect-back
                     on PORT/EPRT, first connects to the client's data port
                     from 127.0.0.2, as another program on the network could,
                     and appends what it receives there to --intruder-log;
                     then connects as usual.
  refuse-final-name  refuses every RNTO (553) and STOR under a name that does
                     not start with "." (553); DELE works.
  fake-rename        answers RNTO with 250 and renames nothing.
  no-size            answers SIZE with 502, as a server without it.
  no-rename-over     refuses RNTO onto an existing file (553), as some
                     servers do; renames onto a free name.
  part-stays         as no-rename-over, and refuses to rename a "*.part" file
                     at all (553).
  part-stays-no-final-store
                     as part-stays, and refuses STOR under a name that does
                     not start with "." (553).
  taken-at-once      deletes a "*.csv" file right after renaming it there, as
                     a partner's pick-up that takes each batch at once.

Passive mode (PASV, EPSV) is refused unless --allow-passive is given, so a
transfer that works proves the client used active mode.

--keep-line-ends stores ASCII-type uploads as the bytes that came over the
wire; without it, CR LF becomes LF as on any Unix server.

--command-log appends each command the server receives (the password masked)
to FILE, one per line.

--perm sets the account's pyftpdlib permissions (default "elradfmwMT", all;
without "d" no DELE, without "w" no STOR).

--host-reply answers HOST with REPLY (for example "220 Welcome to x." or
"502 Not here."; a literal \\r\\n in REPLY breaks it into lines), or never
answers it when REPLY is "none". Without it HOST
gets pyftpdlib's "500 Command not understood".
"""

import argparse
import logging
import os
import socket
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--home", required=True)
    parser.add_argument(
        "--mode",
        default="normal",
        choices=[
            "normal",
            "stall-after-login",
            "drop-data",
            "stall-data",
            "no-connect-back",
            "intruder-connect-back",
            "refuse-final-name",
            "fake-rename",
            "no-size",
            "no-rename-over",
            "part-stays",
            "part-stays-no-final-store",
            "taken-at-once",
        ],
    )
    parser.add_argument("--host-reply")
    parser.add_argument("--perm", default="elradfmwMT")
    parser.add_argument("--intruder-log")
    parser.add_argument("--keep-line-ends", action="store_true")
    parser.add_argument("--command-log")
    parser.add_argument("--allow-passive", action="store_true")
    # A fixed port, for a server that must come back where a client expects
    # it; 0 picks a free one.
    parser.add_argument("--port", type=int, default=0)
    return parser.parse_args()


def make_handlers(args):
    class TestDTPHandler(DTPHandler):
        def enable_receiving(self, type, cmd):
            if args.keep_line_ends and type == "a":
                type = "i"
            super().enable_receiving(type, cmd)
            if args.mode == "stall-data":
                # Hold the connection open and read nothing: the client's
                # send buffers fill and its upload stops moving.
                self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                self.ioloop.unregister(self._fileno)
                if self._idler is not None and not self._idler.cancelled:
                    self._idler.cancel()

        def handle_read(self):
            super().handle_read()
            if args.mode == "drop-data" and self.tot_bytes_received > 0 and not self._closed:
                self._resp = ("426 Connection closed; transfer aborted.", lambda *a, **k: None)
                self.transfer_finished = False
                self.close()

        handle_read_event = handle_read

    def hostile_answer(handler, cmd, arg):
        # The modes that answer a command falsely; true when answered.
        if args.mode == "refuse-final-name":
            if cmd == "RNTO":
                handler._rnfr = None
                handler.respond("553 Renaming is not allowed here.")
                return True
            if cmd == "STOR" and not arg.startswith("."):
                handler.respond("553 Storing under this name is not allowed.")
                return True
        if args.mode == "fake-rename" and cmd == "RNTO":
            handler._rnfr = None
            handler.respond("250 Renaming ok.")
            return True
        part_stays = args.mode.startswith("part-stays")
        if cmd == "RNTO" and (args.mode == "no-rename-over" or part_stays):
            source = handler._rnfr or ""
            if os.path.lexists(os.path.join(args.home, arg)):
                handler._rnfr = None
                handler.respond("553 Cannot rename: the file exists.")
                return True
            if part_stays and source.endswith(".part"):
                handler._rnfr = None
                handler.respond("553 Cannot rename this file.")
                return True
        if (args.mode == "part-stays-no-final-store" and cmd == "STOR"
                and not arg.startswith(".")):
            handler.respond("553 Storing under this name is not allowed.")
            return True
        if args.mode == "no-size" and cmd == "SIZE":
            handler.respond("502 Command not implemented.")
            return True
        return False

    class TestFTPHandler(FTPHandler):
        dtp_handler = TestDTPHandler
        auth_failed_timeout = 0
        _stalled = False

        def pre_process_command(self, line, cmd, arg):
            if args.command_log:
                shown = "PASS ******" if cmd == "PASS" else line
                with open(args.command_log, "a", encoding="utf-8") as log:
                    log.write(shown + "\n")
            if self._stalled:
                return
            if cmd == "HOST" and args.host_reply is not None:
                if args.host_reply == "none":
                    self._stalled = True
                else:
                    self.respond(args.host_reply.replace("\\r\\n", "\r\n"))
                return
            if hostile_answer(self, cmd, arg):
                return
            if cmd in ("PASV", "EPSV") and not args.allow_passive:
                self.respond("502 Passive mode is not offered here.")
                return
            super().pre_process_command(line, cmd, arg)

        def ftp_RNTO(self, path):
            renamed = super().ftp_RNTO(path)
            if args.mode == "taken-at-once" and renamed and renamed[1].endswith(".csv"):
                os.remove(renamed[1])
            return renamed

        def on_login(self, username):
            if args.mode == "stall-after-login":
                self._stalled = True
                if self._idler is not None and not self._idler.cancelled:
                    self._idler.cancel()

        def _make_eport(self, ip, port):
            if args.mode == "no-connect-back":
                self.respond("200 Active data connection established.")
                return
            if args.mode == "intruder-connect-back":
                intrude(ip, port, args.intruder_log)
            super()._make_eport(ip, port)

    return TestFTPHandler


def intrude(ip, port, log_path):
    # Connected before the server's own connection, so the client's accept
    # finds this one first.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.2", 0))
    sock.connect((ip, port))

    def drain():
        with sock, open(log_path, "ab") as log:
            while True:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                log.write(data)
                log.flush()

    threading.Thread(target=drain, daemon=True).start()


def watch_stdin():
    # The test process holds our standard input; when it ends, for whatever
    # reason, so do we.
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        os._exit(0)


def main():
    args = parse_args()
    # Warnings only: the tests read our standard output, not a transcript.
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.home, perm=args.perm)
    handler = make_handlers(args)
    handler.authorizer = authorizer
    handler.banner = "Varnel test FTP server ready."
    server = FTPServer(("127.0.0.1", args.port), handler)
    port = server.socket.getsockname()[1]
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    threading.Thread(target=watch_stdin, daemon=True).start()
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    main()
