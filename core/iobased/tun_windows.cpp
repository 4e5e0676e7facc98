// Windows TUN device over the Wintun driver. The driver's user-mode library
// wintun.dll is loaded at run time from the program's own directory or the
// system directory; its functions are reached through our own declarations of
// the driver's published interface.
// clang-format off
// (winsock2 before windows, and both before the IP helper headers; ws2ipdef
// before netioapi for MIB_IPINTERFACE_ROW)
#include <winsock2.h>
#include <windows.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "iobased/tun_device.h"

namespace zv::iobased {
namespace {

using WintunAdapter = void*;
using WintunSession = void*;
using CreateAdapterFn = WintunAdapter(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                               const GUID* requested_guid);
using CloseAdapterFn = void(WINAPI*)(WintunAdapter);
using GetAdapterLuidFn = void(WINAPI*)(WintunAdapter, NET_LUID*);
using StartSessionFn = WintunSession(WINAPI*)(WintunAdapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(WintunSession);
using GetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession);
using ReceivePacketFn = BYTE*(WINAPI*)(WintunSession, DWORD* size);
using ReleaseReceivePacketFn = void(WINAPI*)(WintunSession, const BYTE*);
using AllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession, DWORD size);
using SendPacketFn = void(WINAPI*)(WintunSession, const BYTE*);

// Session ring capacity (a power of two between 128 KiB and 64 MiB).
constexpr DWORD kRingCapacity = 0x800000;

std::string WinError(std::string_view what, DWORD code) {
  char msg[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, msg,
                 sizeof msg, nullptr);
  // If the system has no text for the code, msg stays zeroed and the result ends after the colon.
  std::string text(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return std::string(what) + ": " + text;
}

// Function table filled by LoadWintun. dll is set last and stays null after a failure, which is
// how a complete table is told from a partial one.
struct WintunApi {
  HMODULE dll = nullptr;
  CreateAdapterFn CreateAdapter = nullptr;
  CloseAdapterFn CloseAdapter = nullptr;
  GetAdapterLuidFn GetAdapterLUID = nullptr;
  StartSessionFn StartSession = nullptr;
  EndSessionFn EndSession = nullptr;
  GetReadWaitEventFn GetReadWaitEvent = nullptr;
  ReceivePacketFn ReceivePacket = nullptr;
  ReleaseReceivePacketFn ReleaseReceivePacket = nullptr;
  AllocateSendPacketFn AllocateSendPacket = nullptr;
  SendPacketFn SendPacket = nullptr;
};

// Loaded once, on first use, from the program's directory or System32 only.
Result<const WintunApi*> LoadWintun() {
  // A failure is remembered as well: call_once runs the lambda once, so later calls return the
  // same error without another try.
  static std::once_flag once;
  static WintunApi api;
  static std::string error;
  std::call_once(once, [] {
    HMODULE dll = LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      error = WinError("unable to load wintun.dll", GetLastError());
      return;
    }
    bool ok = true;
    // Casts the export to the type of the field it fills. One missing name clears ok, and the
    // whole library is then given up.
    auto load = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(dll, name));
      if (!fn) ok = false;
    };
    load(api.CreateAdapter, "WintunCreateAdapter");
    load(api.CloseAdapter, "WintunCloseAdapter");
    load(api.GetAdapterLUID, "WintunGetAdapterLUID");
    load(api.StartSession, "WintunStartSession");
    load(api.EndSession, "WintunEndSession");
    load(api.GetReadWaitEvent, "WintunGetReadWaitEvent");
    load(api.ReceivePacket, "WintunReceivePacket");
    load(api.ReleaseReceivePacket, "WintunReleaseReceivePacket");
    load(api.AllocateSendPacket, "WintunAllocateSendPacket");
    load(api.SendPacket, "WintunSendPacket");
    if (!ok) {
      error = "wintun.dll lacks the functions this program needs";
      FreeLibrary(dll);
      return;
    }
    api.dll = dll;
  });
  if (!api.dll) return Err(error);
  return &api;
}

// The TUN layer: one Wintun adapter and its session, read and written in batches.
class WintunLayer {
 public:
  // Builds the adapter, then the session, then the close event; a step that fails undoes the
  // earlier ones in reverse order. Setting the MTU is best effort: if it fails, the interface
  // keeps the MTU it had and creation goes on.
  static Result<std::unique_ptr<WintunLayer>> Create(std::wstring_view name,
                                                     std::wstring_view tunnel_type,
                                                     const GUID* requested_guid, uint32_t mtu) {
    auto api = LoadWintun();
    if (!api) return Err(api.error());
    const WintunApi* w = *api;
    WintunAdapter adapter = w->CreateAdapter(std::wstring(name).c_str(),
                                             std::wstring(tunnel_type).c_str(), requested_guid);
    if (!adapter) return Err(WinError("Error creating interface", GetLastError()));
    NET_LUID luid{};
    w->GetAdapterLUID(adapter, &luid);
    MIB_IPINTERFACE_ROW row;
    InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid = luid;
    if (GetIpInterfaceEntry(&row) == NO_ERROR) {
      row.NlMtu = mtu;
      // Windows rejects an IPv4 row whose SitePrefixLength is not 0.
      row.SitePrefixLength = 0;
      SetIpInterfaceEntry(&row);
    }
    WintunSession session = w->StartSession(adapter, kRingCapacity);
    if (!session) {
      // Saved first, because the clean-up calls may overwrite the thread's last error.
      DWORD code = GetLastError();
      w->CloseAdapter(adapter);
      return Err(WinError("Error starting session", code));
    }
    // Manual reset: once set it stays set, so a reader that starts waiting late still sees it.
    HANDLE closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!closing) {
      DWORD code = GetLastError();
      w->EndSession(session);
      w->CloseAdapter(adapter);
      return Err(WinError("Error creating event", code));
    }
    return std::unique_ptr<WintunLayer>(new WintunLayer(w, adapter, session, closing));
  }

  ~WintunLayer() {
    Close();
    // Freed after Close has waited for the readers, which may be waiting on this handle.
    CloseHandle(closing_);
  }

  // Waits for a packet, copies it into bufs[0] at offset (truncated to the
  // room left) and stores its length in sizes[0]. Returns the packet count.
  Result<int> BatchRead(std::vector<std::span<uint8_t>>& bufs, std::vector<int>& sizes,
                        std::size_t offset) {
    // Shared, so a read and a write can run together. It is held even through the wait below, so
    // Close gets its exclusive lock only after this call returns.
    std::shared_lock lk(running_);
    for (;;) {
      if (closed_.load()) return Err(ClosedError());
      DWORD size = 0;
      BYTE* pkt = w_->ReceivePacket(session_, &size);
      if (pkt) {
        auto& b = bufs[0];
        std::size_t room = b.size() > offset ? b.size() - offset : 0;
        // The tail of a packet that does not fit is lost: a 1600-byte packet with 1500 bytes of
        // room gives n = 1500.
        std::size_t n = std::min<std::size_t>(size, room);
        std::memcpy(b.data() + offset, pkt, n);
        // The packet lives in the session's ring and has to be given back, or the ring would fill
        // up.
        w_->ReleaseReceivePacket(session_, pkt);
        sizes[0] = int(n);
        return 1;
      }
      DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) return Err(ClosedError());
      if (code != ERROR_NO_MORE_ITEMS) return Err(WinError("Error reading packet", code));
      HANDLE events[2] = {w_->GetReadWaitEvent(session_), closing_};
      // When both events are set the lower index wins and the loop runs again, where closed_ is
      // checked before the session is touched.
      DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (r == WAIT_OBJECT_0 + 1) return Err(ClosedError());
      if (r != WAIT_OBJECT_0) return Err(WinError("Error waiting for packets", GetLastError()));
    }
  }

  // Sends each buffer from offset on as one packet. A full ring drops the packet.
  Result<int> BatchWrite(const std::vector<std::span<const uint8_t>>& bufs, std::size_t offset) {
    std::shared_lock lk(running_);
    if (closed_.load()) return Err(ClosedError());
    int sent = 0;
    for (const auto& b : bufs) {
      // A buffer shorter than offset holds no packet and would make the subtraction below wrap
      // around.
      if (b.size() < offset) continue;
      DWORD size = DWORD(b.size() - offset);
      BYTE* pkt = w_->AllocateSendPacket(session_, size);
      if (!pkt) {
        DWORD code = GetLastError();
        if (code == ERROR_BUFFER_OVERFLOW) continue;
        if (code == ERROR_HANDLE_EOF) return Err(ClosedError());
        return Err(WinError("Error allocating packet", code));
      }
      std::memcpy(pkt, b.data() + offset, size);
      // The bytes must be in place by now, as this call hands the ring memory over to the driver.
      w_->SendPacket(session_, pkt);
      ++sent;
    }
    // Skipped and dropped buffers are not counted: three buffers with one dropped on a full ring
    // give 2.
    return sent;
  }

  // Idempotent: wakes a blocked read, waits for reads and writes in progress,
  // ends the session and removes the adapter.
  Result<void> Close() {
    if (closed_.exchange(true)) return {};
    // Has to come before the lock: a reader asleep in BatchRead holds running_ and would otherwise
    // keep this thread waiting. closed_ is already true, so reads and writes that start later
    // return at once.
    SetEvent(closing_);
    std::unique_lock lk(running_);
    // The session goes before the adapter it runs on.
    w_->EndSession(session_);
    w_->CloseAdapter(adapter_);
    return {};
  }

 private:
  WintunLayer(const WintunApi* w, WintunAdapter a, WintunSession s, HANDLE closing)
      : w_(w), adapter_(a), session_(s), closing_(closing) {}

  const WintunApi* w_;
  WintunAdapter adapter_;
  WintunSession session_;
  HANDLE closing_;
  std::atomic<bool> closed_{false};
  // Held shared by reads and writes and exclusively by Close, so session_ stays valid for the
  // length of a call.
  std::shared_mutex running_;
};

// Adapts the layer to single packets, using one-element vectors kept between calls. Each direction
// has its own mutex for its vectors, so reads and writes do not block each other; Close takes
// neither, so it can interrupt a blocked read.
class TUNDeviceWindows final : public TUNDevice {
 public:
  explicit TUNDeviceWindows(std::unique_ptr<WintunLayer> nt)
      : nt_(std::move(nt)), rBuffs_(1), wBuffs_(1), rSizes_(1) {}

  Result<void> Close() override { return nt_->Close(); }

  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(rMutex_);
    rBuffs_[0] = buf;
    auto r = nt_->BatchRead(rBuffs_, rSizes_, 0);
    if (!r) return Err(r.error());
    return std::size_t(rSizes_[0]);
  }

  Result<std::size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(wMutex_);
    wBuffs_[0] = buf;
    auto r = nt_->BatchWrite(wBuffs_, 0);
    if (!r) return Err(r.error());
    // The full size is reported even when the ring was full and the packet was dropped, so the
    // caller does not learn of the loss.
    return buf.size();
  }

 private:
  std::unique_ptr<WintunLayer> nt_;
  std::mutex rMutex_;
  std::mutex wMutex_;
  std::vector<std::span<uint8_t>> rBuffs_;
  std::vector<std::span<const uint8_t>> wBuffs_;
  std::vector<int> rSizes_;
};

}  // namespace

// Both arguments are ignored: the adapter's name and type are fixed here, and the null GUID lets
// the system choose one.
Result<CreatedTun> CreateTunDevice(std::string_view, bool) {
  auto nt = WintunLayer::Create(L"wintun", L"WireGuard", nullptr, kDeviceMTU);
  if (!nt) return Err(nt.error());
  return CreatedTun{std::make_shared<TUNDeviceWindows>(std::move(*nt)),
                    std::string(wintunDeviceName)};
}

Result<CreatedTun> NewTunDeviceFromFd(int) { return Err("not implemented"); }

}  // namespace zv::iobased
