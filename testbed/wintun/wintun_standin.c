/* A stand-in for the adapter driver's user-mode library, for tests of the
 * Windows core under Wine, where no driver loads. It offers the calls the core
 * binds, with the behaviour the core relies on, and carries each packet over
 * a loopback TCP connection to a Linux helper (bridge.py) that owns a real TUN
 * device. Written from the core's own declarations (core/iobased/tun_windows.cpp).
 *
 * The helper's address comes from ZV_WINTUN_BRIDGE ("127.0.0.1:port"). On the
 * connection each packet is a 2-byte big-endian length and the packet.
 * Received packets wait in a queue bounded like the driver's ring (its
 * capacity in bytes): beyond it they are dropped, as the ring drops them. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ifdef.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __declspec(dllexport)

typedef struct Packet {
  struct Packet* next;
  DWORD size;
  BYTE data[];
} Packet;

typedef struct Adapter {
  SOCKET sock;
  struct Session* session;
} Adapter;

typedef struct Session {
  Adapter* adapter;
  DWORD capacity;
  CRITICAL_SECTION lock; /* the queue, its size and the end flag */
  Packet *head, *tail;
  DWORD queued;
  BOOL ended;
  HANDLE readable; /* manual reset: set while packets wait or the end came */
  HANDLE reader;
  CRITICAL_SECTION send_lock;
} Session;

static Packet* ContainerOf(const BYTE* data) { return (Packet*)(data - offsetof(Packet, data)); }

static BOOL RecvAll(SOCKET s, void* buf, int n) {
  char* p = (char*)buf;
  while (n > 0) {
    int r = recv(s, p, n, 0);
    if (r <= 0) return FALSE;
    p += r;
    n -= r;
  }
  return TRUE;
}

static BOOL SendAll(SOCKET s, const void* buf, int n) {
  const char* p = (const char*)buf;
  while (n > 0) {
    int r = send(s, p, n, 0);
    if (r <= 0) return FALSE;
    p += r;
    n -= r;
  }
  return TRUE;
}

static DWORD WINAPI ReaderMain(LPVOID arg) {
  Session* s = (Session*)arg;
  for (;;) {
    unsigned char len[2];
    if (!RecvAll(s->adapter->sock, len, 2)) break;
    DWORD size = ((DWORD)len[0] << 8) | len[1];
    Packet* p = (Packet*)malloc(sizeof(Packet) + size);
    if (!p || !RecvAll(s->adapter->sock, p->data, (int)size)) {
      free(p);
      break;
    }
    p->next = NULL;
    p->size = size;
    EnterCriticalSection(&s->lock);
    if (s->queued + size > s->capacity) {
      free(p); /* the ring is full: dropped */
    } else {
      if (s->tail) s->tail->next = p; else s->head = p;
      s->tail = p;
      s->queued += size;
      SetEvent(s->readable);
    }
    LeaveCriticalSection(&s->lock);
  }
  EnterCriticalSection(&s->lock);
  s->ended = TRUE;
  SetEvent(s->readable);
  LeaveCriticalSection(&s->lock);
  return 0;
}

EXPORT Adapter* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested) {
  (void)name; (void)tunnel_type; (void)requested;
  const char* where = getenv("ZV_WINTUN_BRIDGE");
  char host[64] = "127.0.0.1";
  const char* port = "7070";
  char buf[96];
  if (where && *where && strlen(where) < sizeof buf) {
    strcpy(buf, where);
    char* colon = strrchr(buf, ':');
    if (colon) {
      *colon = 0;
      port = colon + 1;
      if (strlen(buf) < sizeof host) strcpy(host, buf);
    }
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    SetLastError(ERROR_NOT_READY);
    return NULL;
  }
  struct addrinfo hints = {0}, *res = NULL;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &res) != 0 || !res) {
    SetLastError(ERROR_NOT_FOUND);
    return NULL;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET || connect(s, res->ai_addr, (int)res->ai_addrlen) != 0) {
    DWORD e = (DWORD)WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    freeaddrinfo(res);
    SetLastError(e ? e : ERROR_NOT_FOUND);
    return NULL;
  }
  freeaddrinfo(res);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&on, sizeof on);
  Adapter* a = (Adapter*)calloc(1, sizeof *a);
  a->sock = s;
  return a;
}

EXPORT void WINAPI WintunCloseAdapter(Adapter* a) {
  if (!a) return;
  closesocket(a->sock);
  free(a);
}

EXPORT void WINAPI WintunGetAdapterLUID(Adapter* a, NET_LUID* luid) {
  (void)a;
  /* No interface of the system stands behind it: a value no adapter has. */
  luid->Value = 0;
  luid->Info.IfType = 53; /* IF_TYPE_PROP_VIRTUAL */
  luid->Info.NetLuidIndex = 0xFFFFFF;
}

EXPORT Session* WINAPI WintunStartSession(Adapter* a, DWORD capacity) {
  if (!a || a->session) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  Session* s = (Session*)calloc(1, sizeof *s);
  s->adapter = a;
  s->capacity = capacity;
  InitializeCriticalSection(&s->lock);
  InitializeCriticalSection(&s->send_lock);
  s->readable = CreateEventW(NULL, TRUE, FALSE, NULL);
  s->reader = CreateThread(NULL, 0, ReaderMain, s, 0, NULL);
  a->session = s;
  return s;
}

EXPORT void WINAPI WintunEndSession(Session* s) {
  if (!s) return;
  shutdown(s->adapter->sock, SD_BOTH);
  WaitForSingleObject(s->reader, INFINITE);
  CloseHandle(s->reader);
  while (s->head) {
    Packet* n = s->head->next;
    free(s->head);
    s->head = n;
  }
  CloseHandle(s->readable);
  DeleteCriticalSection(&s->lock);
  DeleteCriticalSection(&s->send_lock);
  s->adapter->session = NULL;
  free(s);
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(Session* s) { return s->readable; }

EXPORT BYTE* WINAPI WintunReceivePacket(Session* s, DWORD* size) {
  EnterCriticalSection(&s->lock);
  Packet* p = s->head;
  if (p) {
    s->head = p->next;
    if (!s->head) s->tail = NULL;
    s->queued -= p->size;
  }
  if (!s->head && !s->ended) ResetEvent(s->readable);
  const BOOL ended = s->ended;
  LeaveCriticalSection(&s->lock);
  if (!p) {
    SetLastError(ended ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
    return NULL;
  }
  *size = p->size;
  return p->data;
}

EXPORT void WINAPI WintunReleaseReceivePacket(Session* s, const BYTE* packet) {
  (void)s;
  free(ContainerOf(packet));
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(Session* s, DWORD size) {
  if (size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return NULL;
  }
  if (s->ended) {
    SetLastError(ERROR_HANDLE_EOF);
    return NULL;
  }
  Packet* p = (Packet*)malloc(sizeof(Packet) + size);
  if (!p) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return NULL;
  }
  p->next = NULL;
  p->size = size;
  return p->data;
}

EXPORT void WINAPI WintunSendPacket(Session* s, const BYTE* packet) {
  Packet* p = ContainerOf(packet);
  unsigned char len[2] = {(unsigned char)(p->size >> 8), (unsigned char)p->size};
  EnterCriticalSection(&s->send_lock);
  if (SendAll(s->adapter->sock, len, 2)) SendAll(s->adapter->sock, p->data, (int)p->size);
  LeaveCriticalSection(&s->send_lock);
  free(p);
}
