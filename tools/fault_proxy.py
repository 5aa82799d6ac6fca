#!/usr/bin/python3
"""A TCP proxy for tests that puts faults between a client and a server.

    fault_proxy.py <listen port> <control port> <target host> <target port>

Listens on 127.0.0.1:<listen port> and forwards every connection to the
target, with TCP_NODELAY on both legs so that a query and its answer pass
as the client and the server send them. Commands arrive on
127.0.0.1:<control port>, one line each, and every line is answered with
"ok" (or "error <why>") once the command is in force:

    forward          pass bytes both ways (the start state; ends pause,
                     delay, latency and black-hole)
    pause            hold every byte both ways, on open and new connections,
                     until the next forward; connections stay open
    cut              reset every open connection (new ones are forwarded)
    close            close every open connection in order (FIN, no reset)
    delay <ms>       hold each chunk <ms> milliseconds in each direction
                     (chunks wait behind each other: a slow link)
    latency <ms>     add <ms> milliseconds to every round trip: each chunk
                     reaches the other side <ms>/2 later in each
                     direction, in order, without waiting behind the
                     chunks before it (a distant server on a fast link)
    blackhole        accept and read, never forward nor answer, and drop
                     what arrives (until forward)
    pause-after <n>  forward, then pause once <n> more bytes went from the
                     server to the client
    cut-after <n>    forward, then cut once <n> more bytes went from the
                     server to the client
    close-after <n>  the same with close
    accepted         answer "ok <number of connections accepted so far>"
    sent             answer "ok <bytes sent from the server to clients>"

Standard library only; the proxy ends when its standard input closes (the
test process that started it went away) or on SIGTERM.
"""

import queue as queue_module
import socket
import sys
import threading
import time

LOCK = threading.Condition()
STATE = {"mode": "forward", "delay": 0.0, "latency": 0.0, "after": None, "after_action": None,
         "accepted": 0, "sent": 0}
CONNECTIONS = set()


def nodelay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def reset(sock, orderly=False):
    try:
        # A zero linger makes close send a reset, as a lost peer looks.
        if not orderly:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    except OSError:
        pass
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        sock.close()
    except OSError:
        pass


def cut_all(orderly=False):
    for pair in list(CONNECTIONS):
        for sock in pair:
            reset(sock, orderly)
    CONNECTIONS.clear()


def drop(pair):
    """Resets both sides of a connection that is still open."""
    with LOCK:
        if pair in CONNECTIONS:
            CONNECTIONS.discard(pair)
            for sock in pair:
                reset(sock)


def deliver(sink, pair, to_client, data, action):
    """Sends one chunk on and carries out the action that came with it;
    False when the connection is done."""
    if data:
        sink.sendall(data)
        if to_client:
            with LOCK:
                STATE["sent"] += len(data)
    if action:
        with LOCK:
            if action in ("cut", "close"):
                cut_all(action == "close")
            else:
                STATE["mode"] = "pause"
            LOCK.notify_all()
        if action in ("cut", "close"):
            return False
    return True


def late_sender(sink, pair, to_client, queue):
    """Delivers the queued chunks of one direction, each at its time."""
    try:
        while True:
            item = queue.get()
            if item is None:
                break
            due, data, action = item
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not deliver(sink, pair, to_client, data, action):
                break
    except OSError:
        pass
    drop(pair)


def pump(source, sink, pair, to_client):
    late = None  # the queue of the late sender, once latency is asked for
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            with LOCK:
                while STATE["mode"] == "pause" and pair in CONNECTIONS:
                    LOCK.wait(0.2)
                if pair not in CONNECTIONS:
                    break
                if STATE["mode"] == "blackhole":
                    continue
                delay = STATE["delay"]
                latency = STATE["latency"]
                action = None
                if to_client and STATE["after"] is not None:
                    if len(data) >= STATE["after"]:
                        keep = STATE["after"]
                        data, action = data[:keep], STATE["after_action"]
                        STATE["after"] = None
                    else:
                        STATE["after"] -= len(data)
            if delay:
                time.sleep(delay)
            if latency or late is not None:
                # Once chunks go through the queue they all do, so that
                # they keep their order.
                if late is None:
                    late = queue_module.Queue()
                    threading.Thread(target=late_sender, args=(sink, pair, to_client, late),
                                     daemon=True).start()
                late.put((time.monotonic() + latency / 2, data, action))
                continue
            if not deliver(sink, pair, to_client, data, action):
                break
    except OSError:
        pass
    if late is not None:
        # The sender ends the connection once the queued chunks are out.
        late.put(None)
        return
    drop(pair)


def serve(listener, target):
    while True:
        try:
            client, _ = listener.accept()
        except OSError:
            return
        with LOCK:
            STATE["accepted"] += 1
            hole = STATE["mode"] == "blackhole"
        nodelay(client)
        if hole:
            # Read and drop, never connect to the server.
            threading.Thread(target=drain, args=(client,), daemon=True).start()
            continue
        try:
            server = socket.create_connection(target)
        except OSError:
            reset(client)
            continue
        nodelay(server)
        pair = (client, server)
        with LOCK:
            CONNECTIONS.add(pair)
        threading.Thread(target=pump, args=(client, server, pair, False), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, pair, True), daemon=True).start()


def drain(sock):
    try:
        while sock.recv(65536):
            with LOCK:
                if STATE["mode"] != "blackhole":
                    break
    except OSError:
        pass
    reset(sock)


def command(line):
    words = line.split()
    if not words:
        return "error empty"
    name, args = words[0], words[1:]
    with LOCK:
        if name == "forward":
            STATE.update(mode="forward", delay=0.0, latency=0.0, after=None, after_action=None)
        elif name == "pause":
            STATE["mode"] = "pause"
        elif name == "blackhole":
            STATE["mode"] = "blackhole"
        elif name == "cut":
            cut_all()
        elif name == "close":
            cut_all(True)
        elif name == "delay" and len(args) == 1:
            STATE["delay"] = int(args[0]) / 1000.0
        elif name == "latency" and len(args) == 1:
            STATE["latency"] = int(args[0]) / 1000.0
        elif name in ("pause-after", "cut-after", "close-after") and len(args) == 1:
            STATE.update(mode="forward", after=int(args[0]), after_action=name[:-6])
        elif name == "accepted":
            return "ok %d" % STATE["accepted"]
        elif name == "sent":
            return "ok %d" % STATE["sent"]
        else:
            return "error unknown command " + line
        LOCK.notify_all()
    return "ok"


def control(listener):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn, conn.makefile("rw", newline="\n") as stream:
            for line in stream:
                stream.write(command(line.strip()) + "\n")
                stream.flush()


def listen(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))
    sock.listen(64)
    return sock


def main():
    listen_port, control_port, host, port = sys.argv[1:5]
    proxy = listen(int(listen_port))
    ctl = listen(int(control_port))
    threading.Thread(target=serve, args=(proxy, (host, int(port))), daemon=True).start()
    threading.Thread(target=control, args=(ctl,), daemon=True).start()
    # Ends with the test process that holds the other end of standard input.
    sys.stdin.read()


if __name__ == "__main__":
    main()
