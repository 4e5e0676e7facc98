#!/usr/bin/env python3
"""The Linux side of the adapter driver's stand-in (wintun_standin.c): owns a
real TUN device and carries its packets over one loopback TCP connection, each
as a 2-byte big-endian length and the packet. Prints "bridge listening PORT"
when ready, serves one connection, and ends (removing the device) when that
connection closes or after --lifetime seconds."""
import argparse
import fcntl
import os
import socket
import struct
import sys
import threading

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def recv_all(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tun", required=True)
    ap.add_argument("--listen", default="127.0.0.1:0")
    ap.add_argument("--lifetime", type=float, default=600)
    a = ap.parse_args()

    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", a.tun.encode(), IFF_TUN | IFF_NO_PI))
    host, port = a.listen.rsplit(":", 1)
    lst = socket.socket()
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind((host, int(port)))
    lst.listen(1)
    lst.settimeout(a.lifetime)
    print("bridge listening %d" % lst.getsockname()[1], flush=True)
    try:
        conn, _ = lst.accept()
    except socket.timeout:
        print("bridge: nobody connected", flush=True)
        return 1
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    counts = {"to_windows": 0, "from_windows": 0}
    done = threading.Event()

    def tun_to_sock():
        try:
            while not done.is_set():
                pkt = os.read(tun, 65535)
                conn.sendall(struct.pack("!H", len(pkt)) + pkt)
                counts["to_windows"] += 1
        except OSError:
            pass
        done.set()

    def sock_to_tun():
        try:
            while True:
                hdr = recv_all(conn, 2)
                if hdr is None:
                    break
                pkt = recv_all(conn, struct.unpack("!H", hdr)[0])
                if pkt is None:
                    break
                os.write(tun, pkt)
                counts["from_windows"] += 1
        except OSError:
            pass
        done.set()

    threading.Thread(target=tun_to_sock, daemon=True).start()
    threading.Thread(target=sock_to_tun, daemon=True).start()
    print("bridge connected", flush=True)
    done.wait(a.lifetime)
    print("bridge closed: %d packets to the core, %d from it" % (counts["to_windows"], counts["from_windows"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
