// A private pcscd for tests and benchmarks, and the vornik-vicc processes that put
// emulated cards into its readers.
//
// The daemon runs as `pcscd -f -c CONFDIR` in a mount namespace of its own (Linux,
// CLONE_NEWNS, mounts private to it), so that it never meets a system pcscd:
// - pcscd 1.9 always serves /run/pcscd/pcscd.comm; in the namespace a fresh directory of
//   ours is bound on /run/pcscd (on a host without /run/pcscd, a tmpfs on /run first gives
//   it a place), and clients find the socket through PCSCLITE_CSOCK_NAME, which points
//   into that directory;
// - CONFDIR holds one vpcd reader entry (FRIENDLYNAME, DEVICENAME /dev/null:PORT, LIBPATH,
//   CHANNELID PORT); the driver listens on PORT for slot "NAME 00 00" and PORT+1 for
//   "NAME 00 01"; the port pair is picked free for each run;
// - the USB driver folder is hidden in the namespace, so that a reader plugged into the
//   machine does not show up among the test readers.
// Every process started here gets SIGTERM when the starting thread ends, and is stopped
// and reaped by its owner's destructor, so a failing test leaves nothing behind.
//
// pcsc-lite reads PCSCLITE_CSOCK_NAME once per process, at its first call: a process
// uses one socket directory for its whole life (ProcessDirectory), and a daemon restarted
// within the process serves the same path.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os/codepage.h"
#include "os/handles.h"
#include "os/pcsc.h"

namespace itest {

inline std::string Join(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

inline std::wstring Utf8ToWide(const std::string& s) { return os::MultiByteToWide(CP_UTF8, s); }

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The executable named name in PATH or the usual system folders; "" when none.
inline std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = Join(dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// vornik-vicc: VORNIK_VICC when set, else the path the build gave (VORNIK_VICC_PATH), else
// beside this program's build folder (../apps/vicc/vornik-vicc).
inline std::string FindVicc() {
  if (const char* env = std::getenv("VORNIK_VICC"); env != nullptr && *env != '\0') return env;
#ifdef VORNIK_VICC_PATH
  if (::access(VORNIK_VICC_PATH, X_OK) == 0) return VORNIK_VICC_PATH;
#endif
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    const std::string candidate = dir + "/../apps/vicc/vornik-vicc";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A directory for this process's private daemon, created at the first call and kept (its
// socket path must not change, see above). Under VORNIK_TEST_TMP when set, else /tmp; also
// /tmp when the socket's path would not fit a Unix socket address (108 bytes).
inline const std::string& ProcessDirectory() {
  static const std::string dir = [] {
    std::string base = "/tmp";
    if (const char* t = std::getenv("VORNIK_TEST_TMP"); t != nullptr && *t != '\0') {
      ::mkdir(t, 0755);
      const size_t socketPath = std::strlen(t) + std::strlen("/pcscd-XXXXXX/run/pcscd.comm");
      if (FileExists(t) && socketPath < 100) base = t;
    }
    std::string templ = base + "/pcscd-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    return ::mkdtemp(buf.data()) != nullptr ? std::string(buf.data()) : std::string();
  }();
  return dir;
}

// Runs argv[0] with argv, standard output and error appended to logPath. prepare runs in
// the child after fork (only async-signal-safe calls) and returns false to give up.
template <typename Prepare>
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& logPath, Prepare prepare) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) {
    if (log >= 0) ::close(log);
    return pid;
  }
  // Child.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(126);  // the parent is already gone
  ::setpgid(0, 0);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  const int null = ::open("/dev/null", O_RDONLY);
  if (null >= 0) ::dup2(null, 0);
  if (!prepare()) ::_exit(125);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

// This process's environment without the variables that would tell a child that it is a
// systemd service.
inline std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.rfind("LISTEN_FDS=", 0) == 0 || v.rfind("LISTEN_PID=", 0) == 0 ||
        v.rfind("LISTEN_FDNAMES=", 0) == 0 || v.rfind("NOTIFY_SOCKET=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  return env;
}

// Sends SIGTERM and reaps; SIGKILL after the grace period. Returns the wait status.
inline int StopProcess(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return 0;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return status;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

// Two consecutive TCP ports that are free now on every address (the driver binds them so).
inline uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (a < 0) return 0;
    if (::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(a);
      continue;
    }
    const uint16_t port = ntohs(addr.sin_port);
    if (port >= 65535) {
      ::close(a);
      continue;
    }
    const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in next = addr;
    next.sin_port = htons(static_cast<uint16_t>(port + 1));
    const bool ok = b >= 0 && ::bind(b, reinterpret_cast<sockaddr*>(&next), sizeof(next)) == 0;
    if (b >= 0) ::close(b);
    ::close(a);
    if (ok) return port;
  }
  return 0;
}

// Whether reader is listed by api right now.
inline bool ReaderListed(os::PcscApi& api, const std::wstring& reader) {
  os::ScopedContext ctx(api);
  if (!ctx.Establish(SCARD_SCOPE_SYSTEM, os::PcscLog::kNone)) return false;
  wchar_t buf[4096] = {};
  DWORD len = 4096;
  bool found = false;
  if (api.SCardListReadersW(ctx.get(), nullptr, buf, &len) == SCARD_S_SUCCESS) {
    for (const wchar_t* p = buf; *p != L'\0'; p += std::wcslen(p) + 1) found = found || reader == p;
  }
  return found;
}

// Waits until reader reports a card (present true) or none; false on timeout.
inline bool WaitForCard(os::PcscApi& api, const std::wstring& reader, bool present,
                        std::chrono::milliseconds timeout) {
  os::ScopedContext ctx(api);
  if (!ctx.Establish(SCARD_SCOPE_SYSTEM, os::PcscLog::kNone)) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SCARD_READERSTATEW rs{};
  rs.szReader = reader.c_str();
  rs.dwCurrentState = SCARD_STATE_UNAWARE;
  bool reached = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const LONG rv =
        api.SCardGetStatusChangeW(ctx.get(), static_cast<DWORD>(left.count()), &rs, 1);
    if (rv == SCARD_S_SUCCESS) {
      const bool has = (rs.dwEventState & SCARD_STATE_PRESENT) != 0 &&
                       (rs.dwEventState & SCARD_STATE_MUTE) == 0;
      if (has == present) {
        reached = true;
        break;
      }
      rs.dwCurrentState = rs.dwEventState;
    } else if (rv != SCARD_E_TIMEOUT) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return reached;
}

class PrivatePcscd {
 public:
  explicit PrivatePcscd(std::string friendlyName = "Vornik Virtual PCD")
      : friendlyName_(std::move(friendlyName)) {}
  ~PrivatePcscd() { Stop(); }
  PrivatePcscd(const PrivatePcscd&) = delete;
  PrivatePcscd& operator=(const PrivatePcscd&) = delete;

  // Why a private daemon cannot run here ("" when it can): it needs root (for the mount
  // namespace), pcscd and the vpcd driver.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "a private pcscd needs root (mount namespace)";
    if (FindProgram("pcscd").empty()) return "pcscd not installed (Debian package pcscd)";
    if (!FileExists(kDriver)) {
      return std::string(kDriver) + " missing (Debian package vsmartcard-vpcd)";
    }
    return "";
  }

  // Starts the daemon and waits until both slots are listed; on a free port pair unless
  // port is given. On failure *error says why (with the daemon's log).
  bool Start(std::string* error, uint16_t port = 0) {
    Stop();
    const std::string dir = ProcessDirectory();
    if (dir.empty()) return Fail(error, "cannot create a temporary directory");
    runDir_ = Join(dir, "run");
    confDir_ = Join(dir, "reader.conf.d");
    emptyDir_ = Join(dir, "empty");
    driverMount_ = Join(dir, "libifdvpcd.so");
    logPath_ = Join(dir, "pcscd.log");
    for (const auto& d : {runDir_, confDir_, emptyDir_}) ::mkdir(d.c_str(), 0755);
    { std::ofstream(driverMount_.c_str()); }
    const std::string socket = Join(runDir_, "pcscd.comm");
    const char* current = std::getenv("PCSCLITE_CSOCK_NAME");
    if (current != nullptr && socket != current) {
      return Fail(error, std::string("PCSCLITE_CSOCK_NAME already points elsewhere: ") + current);
    }
    ::setenv("PCSCLITE_CSOCK_NAME", socket.c_str(), 1);
    const std::string pcscd = FindProgram("pcscd");
    if (pcscd.empty()) return Fail(error, "pcscd not found");

    for (int attempt = 0; attempt < (port != 0 ? 1 : 3); ++attempt) {
      port_ = port != 0 ? port : FreePortPair();
      if (port_ == 0) return Fail(error, "no free TCP port pair");
      std::ofstream conf(Join(confDir_, "vpcd"));
      conf << "FRIENDLYNAME \"" << friendlyName_ << "\"\n"
           << "DEVICENAME /dev/null:" << port_ << "\n"
           << "LIBPATH " << driverMount_ << "\n"
           << "CHANNELID " << port_ << "\n";
      conf.close();
      ::unlink(socket.c_str());
      const std::vector<std::string> argv = {pcscd, "-f", "-c", confDir_};
      // Strings for the child, prepared before fork.
      const char* run = runDir_.c_str();
      const char* empty = emptyDir_.c_str();
      const char* driverMount = driverMount_.c_str();
      pid_ = Spawn(argv, ChildEnvironment(), logPath_, [=] {
        if (::unshare(CLONE_NEWNS) != 0) return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (::mount(run, "/run/pcscd", nullptr, MS_BIND, nullptr) != 0) {
          if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755,size=1m") != 0) return false;
          ::mkdir("/run/pcscd", 0755);
          if (::mount(run, "/run/pcscd", nullptr, MS_BIND, nullptr) != 0) return false;
        }
        if (::mount(kDriver, driverMount, nullptr, MS_BIND, nullptr) != 0) return false;
        ::mount(empty, kUsbDrivers, nullptr, MS_BIND, nullptr);  // best effort
        return true;
      });
      if (pid_ < 0) return Fail(error, "fork failed");
      exitStatus_ = -1;
      if (WaitReady(std::chrono::seconds(10))) return true;
      Stop();
      if (WIFEXITED(exitStatus_) && WEXITSTATUS(exitStatus_) == 125) {
        return Fail(error,
                    "cannot set up pcscd's mount namespace (unshare/mount failed: the tests "
                    "need root with CAP_SYS_ADMIN, e.g. not a default unprivileged container)");
      }
    }
    return Fail(error, "pcscd did not list its readers; log:\n" + ReadText(logPath_));
  }

  void Stop() {
    if (pid_ > 0) StopProcess(pid_, std::chrono::seconds(3));
    pid_ = -1;
  }

  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exitStatus_ = status;
    return false;
  }
  uint16_t Port(int slot = 0) const { return static_cast<uint16_t>(port_ + slot); }
  // The daemon's process id (benchmarks read its CPU time); -1 when it does not run.
  pid_t Pid() const { return pid_; }
  // pcscd names the slots FRIENDLYNAME " 00 00" and " 00 01"; the name is UTF-8.
  std::wstring ReaderName(int slot = 0) const {
    return Utf8ToWide(friendlyName_) + (slot == 0 ? L" 00 00" : L" 00 01");
  }
  std::string Log() const { return ReadText(logPath_); }

 private:
  static constexpr const char* kDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
  static constexpr const char* kUsbDrivers = "/usr/lib/pcsc/drivers";

  bool WaitReady(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Running()) return false;
      if (ReaderListed(os::PlatformPcsc(), ReaderName(0)) &&
          ReaderListed(os::PlatformPcsc(), ReaderName(1))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static bool Fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  }

  std::string friendlyName_;
  std::string runDir_, confDir_, emptyDir_, driverMount_, logPath_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int exitStatus_ = -1;
};

// One vornik-vicc process: an emulated card in a slot of the private daemon.
class Vicc {
 public:
  Vicc() = default;
  ~Vicc() { Stop(); }
  Vicc(const Vicc&) = delete;
  Vicc& operator=(const Vicc&) = delete;

  // Starts vornik-vicc on port with the given extra arguments (--state FILE ...).
  bool Start(uint16_t port, const std::vector<std::string>& extra, std::string* error) {
    Stop();
    const std::string vicc = FindVicc();
    if (vicc.empty()) {
      if (error != nullptr) *error = "vornik-vicc not found (set VORNIK_VICC)";
      return false;
    }
    logPath_ = Join(ProcessDirectory(), "vicc-" + std::to_string(port) + ".log");
    std::vector<std::string> argv = {vicc, "--port", std::to_string(port), "--connect-timeout",
                                     "10"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, ChildEnvironment(), logPath_, [] { return true; });
    if (pid_ < 0 && error != nullptr) *error = "fork failed";
    return pid_ > 0;
  }

  // Ends it (SIGTERM: the card is removed, its state saved); returns the exit status, -1
  // when it did not exit normally.
  int Stop() {
    if (pid_ <= 0) return exit_;
    const int status = StopProcess(pid_, std::chrono::seconds(3));
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_;
  }

  // Whether it still runs; reaps it (keeping its exit status) when it has ended.
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  std::string Log() const { return ReadText(logPath_); }

 private:
  pid_t pid_ = -1;
  int exit_ = -1;
  std::string logPath_;
};

// Puts a card into a slot: waits until the slot is seen empty (a card just taken out may
// still be reported for a moment), starts vornik-vicc, waits until the card is seen.
inline bool InsertCard(PrivatePcscd& daemon, Vicc& vicc, int slot,
                       const std::vector<std::string>& extra, std::string* error) {
  using std::chrono::seconds;
  if (!WaitForCard(os::PlatformPcsc(), daemon.ReaderName(slot), false, seconds(10))) {
    if (error != nullptr) *error = "slot not empty";
    return false;
  }
  if (!vicc.Start(daemon.Port(slot), extra, error)) return false;
  if (!WaitForCard(os::PlatformPcsc(), daemon.ReaderName(slot), true, seconds(10))) {
    if (error != nullptr) {
      *error = "card not seen; vornik-vicc log:\n" + vicc.Log() + "\npcscd log:\n" + daemon.Log();
    }
    return false;
  }
  return true;
}

// Takes the card out (vornik-vicc ends) and waits until the slot is seen empty.
inline bool RemoveCard(PrivatePcscd& daemon, Vicc& vicc, int slot, std::string* error) {
  const int rc = vicc.Stop();
  if (!WaitForCard(os::PlatformPcsc(), daemon.ReaderName(slot), false, std::chrono::seconds(10))) {
    if (error != nullptr) *error = "card still seen after vornik-vicc ended";
    return false;
  }
  if (rc != 0 && error != nullptr) *error = "vornik-vicc ended with " + std::to_string(rc);
  return rc == 0;
}

}  // namespace itest
