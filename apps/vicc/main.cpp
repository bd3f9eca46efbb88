// vornik-vicc: runs one card emulator as the virtual card of a pcscd reader slot served by
// the vsmartcard-vpcd driver. The driver listens on the slot's TCP port; this program
// connects to it (retrying while the driver is not listening yet), answers the driver's
// frames (sim/vpcd.h) and keeps the card's state in a file if asked to. The card counts as
// inserted while the connection stands: ending the program removes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/card.h"
#include "sim/iso7816_card.h"
#include "sim/sicrypt_card.h"
#include "sim/vpcd.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoDriver = 3;

struct Options {
  std::string family = "sicrypt";
  std::string statePath;
  std::string host = "127.0.0.1";
  uint16_t port = sim::vpcd::kDefaultPort;
  double connectTimeout = 30.0;
  std::string identifier;  // hex, for a new SICRYPT card
  bool verbose = false;
};

void Usage(FILE* out) {
  std::string families;
  for (const auto& f : sim::CardFamilies()) families += (families.empty() ? "" : ", ") + f;
  std::fprintf(out,
               "usage: vornik-vicc [options]\n"
               "Attaches one emulated card to pcscd's virtual reader driver (vsmartcard-vpcd).\n"
               "\n"
               "  --card FAMILY          card family to emulate (%s; default sicrypt)\n"
               "  --state FILE           card state: loaded at start when the file exists, saved\n"
               "                         after every change and at exit\n"
               "  --host HOST            address of the driver (default 127.0.0.1)\n"
               "  --port PORT            TCP port of the reader slot, the driver's CHANNELID\n"
               "                         (default %u; the slot \"NAME 00 01\" is CHANNELID+1)\n"
               "  --connect-timeout SEC  keep trying to connect this long (default 30)\n"
               "  --identifier HEX       8-byte card identifier of a new SICRYPT card\n"
               "  --verbose              trace frames to standard error (no data bytes)\n"
               "  --help                 this text\n"
               "\n"
               "Exits 0 when the driver closes the connection or on SIGTERM/SIGINT, 1 on a\n"
               "protocol or I/O error, 2 on bad options or an unreadable state file, 3 when\n"
               "the driver did not accept a connection in time.\n",
               families.c_str(), static_cast<unsigned>(sim::vpcd::kDefaultPort));
}

bool ParseHex(const std::string& text, sim::Bytes* out) {
  out->clear();
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c == ' ' || c == ':') continue;
    else return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>((high << 4) | v));
      high = -1;
    }
  }
  return high < 0;
}

// Returns -1 to continue, or an exit code.
int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vornik-vicc: %s needs a value\n", arg.c_str());
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if (arg == "--card") {
      if (!value(&o->family)) return kExitUsage;
    } else if (arg == "--state") {
      if (!value(&o->statePath)) return kExitUsage;
    } else if (arg == "--host") {
      if (!value(&o->host)) return kExitUsage;
    } else if (arg == "--port") {
      if (!value(&v)) return kExitUsage;
      char* end = nullptr;
      const long port = std::strtol(v.c_str(), &end, 0);
      if (end == v.c_str() || *end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "vornik-vicc: bad port \"%s\"\n", v.c_str());
        return kExitUsage;
      }
      o->port = static_cast<uint16_t>(port);
    } else if (arg == "--connect-timeout") {
      if (!value(&v)) return kExitUsage;
      char* end = nullptr;
      o->connectTimeout = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0' || !(o->connectTimeout >= 0)) {
        std::fprintf(stderr, "vornik-vicc: bad timeout \"%s\"\n", v.c_str());
        return kExitUsage;
      }
    } else if (arg == "--identifier") {
      if (!value(&o->identifier)) return kExitUsage;
    } else if (arg == "--verbose") {
      o->verbose = true;
    } else {
      std::fprintf(stderr, "vornik-vicc: unknown option \"%s\" (see --help)\n", arg.c_str());
      return kExitUsage;
    }
  }
  return -1;
}

std::unique_ptr<sim::Card> MakeCard(const Options& o) {
  if (!o.identifier.empty()) {
    sim::Bytes id;
    if (o.family != "sicrypt") {
      std::fprintf(stderr, "vornik-vicc: --identifier is for SICRYPT cards only\n");
      return nullptr;
    }
    if (!ParseHex(o.identifier, &id) || id.size() != 8) {
      std::fprintf(stderr, "vornik-vicc: --identifier needs 8 bytes in hex\n");
      return nullptr;
    }
    sim::SicryptCard::Personalisation p;
    p.identifier = id;
    return std::make_unique<sim::SicryptCard>(p);
  }
  std::unique_ptr<sim::Card> card = sim::MakeCard(o.family);
  if (!card) std::fprintf(stderr, "vornik-vicc: unknown card family \"%s\"\n", o.family.c_str());
  return card;
}

// --- state file ------------------------------------------------------------------------

// 0: loaded; 1: no file (a new card); -1: the file exists but cannot be used.
int LoadState(const std::string& path, sim::Card& card) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return 1;
  std::ifstream in(path, std::ios::binary);
  if (!in || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "vornik-vicc: cannot read state file %s\n", path.c_str());
    return -1;
  }
  const sim::Bytes state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error = "state rejected by the card";
  bool ok = false;
  if (auto* iso = dynamic_cast<sim::Iso7816Card*>(&card)) {
    ok = iso->LoadState(state, &error);
  } else {
    ok = card.LoadState(state);
  }
  if (!ok) {
    std::fprintf(stderr, "vornik-vicc: state file %s not loaded: %s\n", path.c_str(),
                 error.c_str());
    return -1;
  }
  return 0;
}

// Writes the state next to the file and renames it over, so that a crash leaves either the
// old or the new state.
bool SaveState(const std::string& path, const sim::Bytes& state) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "vornik-vicc: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < state.size()) {
    const ssize_t n = ::write(fd, state.data() + done, state.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool ok = done == state.size() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    std::fprintf(stderr, "vornik-vicc: cannot save state to %s: %s\n", path.c_str(),
                 std::strerror(errno));
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// --- signals ---------------------------------------------------------------------------

int g_signalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

bool InstallSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool SignalPending() {
  pollfd p{g_signalPipe[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// --- connection ------------------------------------------------------------------------

// Connects to host:port, retrying while nobody listens, until the timeout or a signal.
// Returns the socket, -1 on timeout or error, -2 on a signal.
int Connect(const Options& o) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long long>(o.connectTimeout * 1000));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(o.port);
  if (const int rc = ::getaddrinfo(o.host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    std::fprintf(stderr, "vornik-vicc: cannot resolve %s: %s\n", o.host.c_str(),
                 ::gai_strerror(rc));
    return -1;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  int lastError = 0;
  for (;;) {
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return fd;
      }
      lastError = errno;
      ::close(fd);
    }
    if (SignalPending()) return -2;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "vornik-vicc: no reader driver at %s:%u after %.1f s (%s)\n",
               o.host.c_str(), static_cast<unsigned>(o.port), o.connectTimeout,
               std::strerror(lastError));
  return -1;
}

bool WriteAll(int fd, const sim::Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class StateKeeper {
 public:
  StateKeeper(const std::string& path, sim::Card& card) : path_(path), card_(card) {
    if (!path_.empty()) saved_ = card_.SaveState();
  }
  // Saves when the card's persistent state differs from the one last written.
  void Sync(bool force = false) {
    if (path_.empty()) return;
    sim::Bytes now = card_.SaveState();
    if (!force && now == saved_) return;
    if (SaveState(path_, now)) saved_ = std::move(now);
  }

 private:
  std::string path_;
  sim::Card& card_;
  sim::Bytes saved_;
};

int Serve(int fd, sim::Card& card, StateKeeper& keeper, bool verbose) {
  sim::vpcd::Session session(card);
  std::vector<uint8_t> buffer(4096);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
    const int rc = ::poll(p, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      std::fprintf(stderr, "vornik-vicc: poll: %s\n", std::strerror(errno));
      return kExitRuntime;
    }
    if (p[1].revents != 0) {
      if (verbose) std::fprintf(stderr, "vornik-vicc: signal, card removed\n");
      return kExitOk;
    }
    if (p[0].revents == 0) continue;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      std::fprintf(stderr, "vornik-vicc: receive: %s\n", std::strerror(errno));
      return kExitRuntime;
    }
    if (n == 0) {
      const std::string cut = session.Finish();
      if (!cut.empty()) std::fprintf(stderr, "vornik-vicc: %s\n", cut.c_str());
      if (verbose) std::fprintf(stderr, "vornik-vicc: reader closed the connection\n");
      return kExitOk;
    }
    sim::Bytes reply;
    std::vector<std::string> messages;
    const uint64_t before = session.Commands();
    const bool ok =
        session.Receive(buffer.data(), static_cast<size_t>(n), &reply, &messages);
    for (const auto& m : messages) std::fprintf(stderr, "vornik-vicc: %s\n", m.c_str());
    if (verbose) {
      std::fprintf(stderr, "vornik-vicc: %zd bytes in, %zu bytes out, %llu commands\n", n,
                   reply.size(), static_cast<unsigned long long>(session.Commands()));
    }
    if (!reply.empty() && !WriteAll(fd, reply)) {
      std::fprintf(stderr, "vornik-vicc: send: %s\n", std::strerror(errno));
      return kExitRuntime;
    }
    if (session.Commands() != before) keeper.Sync();
    if (!ok) {
      std::fprintf(stderr, "vornik-vicc: %s; closing\n", session.Error().c_str());
      return kExitRuntime;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseOptions(argc, argv, &o); rc >= 0) return rc;
  std::unique_ptr<sim::Card> card;
  try {
    card = MakeCard(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vornik-vicc: %s\n", e.what());
  }
  if (!card) return kExitUsage;
  if (!o.statePath.empty()) {
    const int loaded = LoadState(o.statePath, *card);
    if (loaded < 0) return kExitUsage;
    if (o.verbose) {
      std::fprintf(stderr, "vornik-vicc: %s %s\n", loaded == 0 ? "loaded" : "new card, will save",
                   o.statePath.c_str());
    }
  }
  if (!InstallSignals()) {
    std::fprintf(stderr, "vornik-vicc: cannot set up signal handling\n");
    return kExitRuntime;
  }
  StateKeeper keeper(o.statePath, *card);
  const int fd = Connect(o);
  if (fd == -2) return kExitOk;
  if (fd < 0) return kExitNoDriver;
  if (o.verbose) {
    std::fprintf(stderr, "vornik-vicc: %s card attached to %s:%u\n", o.family.c_str(),
                 o.host.c_str(), static_cast<unsigned>(o.port));
  }
  const int rc = Serve(fd, *card, keeper, o.verbose);
  ::close(fd);
  keeper.Sync(!o.statePath.empty() && ::access(o.statePath.c_str(), F_OK) != 0);
  return rc;
}
