// vornik-vicc: runs one card emulator as the virtual card of a pcscd reader slot served by
// the vsmartcard-vpcd driver. The driver listens on the slot's TCP port; this program
// connects to it (retrying while the driver is not listening yet), answers the driver's
// frames (sim/vpcd.h) and keeps the card's state in a file if asked to. The card counts as
// inserted while the connection stands: ending the program removes it.
//
// With a state file every change of the card's persistent state is written (next to the
// file, then renamed over it) before the command is answered; when that write fails the
// card answers 65 81 (memory failure) and goes back to the state the file holds, so the
// host is never told of a change that a restart would lose.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card/record.h"
#include "base/hex.h"
#include "os/codepage.h"
#include "sim/card.h"
#include "sim/desfire.h"
#include "sim/iso7816_card.h"
#include "sim/jcop.h"
#include "sim/mifare_classic.h"
#include "sim/protos.h"
#include "sim/sicrypt_card.h"
#include "sim/vpcd.h"

#ifndef VORNIK_VICC_VERSION
#define VORNIK_VICC_VERSION "unknown"
#endif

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
  // Personalisation of a new card (a loaded state file wins over all of these).
  std::string identifier;  // hex
  std::string pin;
  std::string path;    // hex: where the credential area is
  std::string record;  // hex: the credential area's bytes
  std::string enroll[3];  // user name, domain, password (UTF-8); enrolled when a user is given
  bool factory = false;
  bool blocked = false;
  bool verbose = false;
};

bool ParseHex(const std::string& text, sim::Bytes* out) { return ParseHexBytes(text, out); }

// Returns -1 to go on, or an exit code.
int ParseOptions(int argc, char** argv, Options* o) {
  std::string families;
  for (const auto& f : sim::CardFamilies()) families += (families.empty() ? "" : ", ") + f;
  CLI::App app("Attaches one emulated card to pcscd's virtual reader driver (vsmartcard-vpcd).",
               "vornik-vicc");
  app.set_version_flag("--version", std::string("vornik-vicc ") + VORNIK_VICC_VERSION);
  app.add_option("--card", o->family, "card family to emulate: " + families)
      ->type_name("FAMILY")
      ->check(CLI::IsMember(sim::CardFamilies()))
      ->capture_default_str();
  app.add_option("--state", o->statePath,
                 "card state: loaded at start when the file exists (the personalisation "
                 "options are then ignored), saved before every answer that changed it")
      ->type_name("FILE");
  app.add_option("--host", o->host, "address of the driver")->capture_default_str();
  app.add_option("--port", o->port,
                 "TCP port of the reader slot, the driver's CHANNELID (the slot \"NAME 00 01\" "
                 "is CHANNELID+1)")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--connect-timeout", o->connectTimeout, "keep trying to connect this long")
      ->type_name("SEC")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  auto* personalisation = app.add_option_group("Personalisation of a new card");
  personalisation
      ->add_option("--identifier", o->identifier,
                   "the card's identifier: SICRYPT 8 bytes, MIFARE UID 4 bytes, DESFire UID 7 "
                   "bytes, QVBA the 8 CPLC bytes of fabrication date, serial and batch")
      ->type_name("HEX");
  personalisation
      ->add_option("--pin", o->pin,
                   "the PIN (MIFARE up to 6 bytes, the others up to 8; default 123456 for "
                   "MIFARE, 12345678 for the others)")
      ->type_name("PIN");
  personalisation
      ->add_option("--path", o->path,
                   "where the credential area is, as the family's path setting holds it: "
                   "SICRYPT file path, MIFARE first block (2 bytes), DESFire AID (3 bytes), "
                   "QVBA applet AID")
      ->type_name("HEX");
  personalisation
      ->add_option("--record", o->record,
                   "the credential area's bytes (an enrolled card), zero-filled to the area")
      ->type_name("HEX");
  auto* user =
      personalisation
          ->add_option("--user", o->enroll[0],
                       "an enrolled card: the credential record of user name, domain and "
                       "password (UTF-8, stored in the ANSI code page), enciphered for this card")
          ->excludes("--record");
  personalisation->add_option("--domain", o->enroll[1], "the domain of --user (default empty)")
      ->needs(user);
  auto* password = personalisation->add_option(
      "--password", o->enroll[2],
      "the password of --user; a test tool: it shows in the process list");
  user->needs(password);
  password->needs(user);
  personalisation->add_flag("--factory", o->factory,
                            "the card as delivered: MIFARE transport keys, DESFire without the "
                            "application, JCOP without the QVBA applet");
  personalisation->add_flag("--blocked", o->blocked,
                            "the PIN's retry counter at 0 (SICRYPT, QVBA)");
  app.add_flag("--verbose", o->verbose, "trace frames to standard error (no data bytes)");
  app.footer(
      "Exits 0 when the driver closes the connection or on SIGTERM/SIGINT, 1 on a protocol or "
      "I/O error, 2 on bad options or an unreadable state file, 3 when the driver did not "
      "accept a connection in time.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  return -1;
}

// --- the card --------------------------------------------------------------------------

bool Fail(std::string* error, const std::string& why) {
  *error = why;
  return false;
}

// Retries a wrong PIN until the counter is 0.
void BlockSicrypt(sim::SicryptCard& card, const std::string& pin) {
  os::SecretBytes wrong = sim::SicryptCard::PinBlock(pin);
  wrong[0] ^= 0x01;
  sim::Bytes verify = {0x00, 0x20, 0x00, sim::SicryptCard::kPinReference, 0x08};
  verify.insert(verify.end(), wrong.begin(), wrong.end());
  while (card.PinTriesLeft(sim::SicryptCard::kPinReference) > 0) card.Transmit(verify);
  card.Reset();
}

// The credential area of an enrolled card: the record of the three strings enciphered under
// the card's ATR and identifier (card/record.h), zero-filled to the family's area.
bool EncodeEnrollment(const std::string (&strings)[3], uint8_t cardType,
                      const sim::Bytes& atr, const uint8_t* cardId, sim::Bytes* area,
                      std::string* error) {
  std::string ansi[3];
  for (size_t i = 0; i < 3; ++i) {
    const std::wstring wide = os::MultiByteToWide(CP_UTF8, strings[i]);
    ansi[i] = os::WideToMultiByte(CP_ACP, wide);
    if (os::MultiByteToWide(CP_ACP, ansi[i]) != wide || ansi[i].find('\0') != std::string::npos) {
      return Fail(error, "--user: a string is not representable in the ANSI code page");
    }
  }
  area->assign(vornik::CredentialAreaSize(cardType), 0x00);
  const vornik::RecordResult r =
      vornik::EncodeRecord(atr.data(), atr.size(), cardId, vornik::kCardIdSize, ansi[0].c_str(),
                           ansi[1].c_str(), ansi[2].c_str(), area->data(), area->size());
  switch (r) {
    case vornik::RecordResult::kOk: return true;
    case vornik::RecordResult::kStringTooLong:
      return Fail(error, "--user: a string is longer than 255 bytes");
    case vornik::RecordResult::kTooLarge:
      return Fail(error, "--user: the record does not fit the card's credential area");
    default: return Fail(error, "--user: the record cannot be encoded");
  }
}

std::unique_ptr<sim::Card> BuildCard(const Options& o, std::string* error) {
  sim::Bytes id, path, record;
  if (!ParseHex(o.identifier, &id)) return Fail(error, "--identifier is not hex"), nullptr;
  if (!ParseHex(o.path, &path)) return Fail(error, "--path is not hex"), nullptr;
  if (!ParseHex(o.record, &record)) return Fail(error, "--record is not hex"), nullptr;
  const bool enroll = !o.enroll[0].empty();
  const bool hasRecord = !o.record.empty() || enroll;
  if (o.factory && (hasRecord || o.blocked || !o.pin.empty())) {
    return Fail(error, "--factory cannot go with --pin, --record, --user or --blocked"), nullptr;
  }
  if (o.family == "sicrypt") {
    sim::SicryptCard::Personalisation p;
    if (o.factory) return Fail(error, "--factory: a SICRYPT card is always personalised"), nullptr;
    if (!o.identifier.empty()) {
      if (id.size() != 8) return Fail(error, "--identifier needs 8 bytes in hex"), nullptr;
      p.identifier = id;
    }
    if (!o.pin.empty()) p.pin = o.pin;
    if (!o.path.empty()) p.credentialPath = path;
    if (enroll && !EncodeEnrollment(o.enroll, vornik::kCardTypeSicrypt,
                                     sim::SicryptCard::DefaultAtr(), p.identifier.data(), &record,
                                     error)) {
      return nullptr;
    }
    if (record.size() > p.credentialSize) return Fail(error, "--record: at most 240 bytes"), nullptr;
    auto card = std::make_unique<sim::SicryptCard>(p);
    if (hasRecord) {
      record.resize(p.credentialSize, 0x00);
      card->SetFileContent(p.credentialPath, record);
    }
    if (o.blocked) BlockSicrypt(*card, p.pin);
    return card;
  }
  if (o.family == "mifare") {
    sim::MifareClassicCard::Personalisation p;
    if (o.blocked) return Fail(error, "--blocked: a MIFARE card has no retry counter"), nullptr;
    if (!o.identifier.empty()) {
      if (id.size() != 4) return Fail(error, "--identifier needs the 4-byte UID"), nullptr;
      p.uid = id;
    }
    if (!o.pin.empty()) p.pin = o.pin;
    if (o.factory) p.pin.clear();
    if (!o.path.empty()) {
      if (path.size() != 2 || path[0] != 0) {
        return Fail(error, "--path needs the first block in 2 bytes (00 04 ... 00 3C)"), nullptr;
      }
      p.credentialBlock = path[1];
    }
    if (enroll) {
      uint8_t cardId[vornik::kCardIdSize];
      vornik::MifareCardId(p.uid.data(), cardId);
      if (!EncodeEnrollment(o.enroll, vornik::kCardTypeMifare,
                            sim::MifareClassicCard::DefaultAtr(), cardId, &record, error)) {
        return nullptr;
      }
    }
    if (hasRecord) p.record = record;
    return std::make_unique<sim::MifareClassicCard>(p);
  }
  if (o.family == "desfire") {
    sim::DesfireCard::Personalisation p;
    if (o.blocked) return Fail(error, "--blocked: a DESFire card has no retry counter"), nullptr;
    if (!o.identifier.empty()) {
      if (id.size() != 7) return Fail(error, "--identifier needs the 7-byte UID"), nullptr;
      p.uid = id;
    }
    if (!o.pin.empty()) p.pin = o.pin;
    p.application = !o.factory;
    if (!o.path.empty()) p.aid = path;
    if (enroll) {
      uint8_t cardId[vornik::kCardIdSize];
      vornik::DesfireCardId(p.uid.data(), cardId);
      if (!EncodeEnrollment(o.enroll, vornik::kCardTypeDesfire, sim::DesfireCard::DefaultAtr(),
                            cardId, &record, error)) {
        return nullptr;
      }
    }
    if (hasRecord) p.record = record;
    return std::make_unique<sim::DesfireCard>(p);
  }
  if (o.family == "qvba") {
    sim::JcopCard::Personalisation p;
    if (!o.identifier.empty()) {
      if (id.size() != 8) return Fail(error, "--identifier needs 8 bytes in hex"), nullptr;
      p.identifier = id;
    }
    if (!o.pin.empty()) p.pin = o.pin;
    p.applet = !o.factory;
    if (!o.path.empty()) p.aid = path;
    if (enroll && !EncodeEnrollment(o.enroll, vornik::kCardTypeQvba, sim::JcopCard::DefaultAtr(),
                                    p.identifier.data(), &record, error)) {
      return nullptr;
    }
    if (hasRecord) p.record = record;
    p.blocked = o.blocked;
    return std::make_unique<sim::JcopCard>(p);
  }
  if (o.family == "protos" || o.family == "easysam" || o.family == "idcos") {
    // The secure access modules come as their emulators make them.
    if (!o.identifier.empty() || !o.path.empty() || hasRecord || o.blocked || !o.pin.empty() ||
        o.factory) {
      return Fail(error, "--card " + o.family + " takes no personalisation options"), nullptr;
    }
    return sim::MakeCard(o.family);
  }
  *error = "unknown card family \"" + o.family + "\"";
  return nullptr;
}

// Loads a saved state into the card; false with *error when it is refused (the card then
// keeps its state).
bool LoadCardState(sim::Card& card, const sim::Bytes& state, std::string* error) {
  *error = "state rejected by the card";
  if (auto* c = dynamic_cast<sim::Iso7816Card*>(&card)) return c->LoadState(state, error);
  if (auto* c = dynamic_cast<sim::MifareClassicCard*>(&card)) return c->LoadState(state, error);
  if (auto* c = dynamic_cast<sim::DesfireCard*>(&card)) return c->LoadState(state, error);
  if (auto* c = dynamic_cast<sim::JcopCard*>(&card)) return c->LoadState(state, error);
  if (auto* c = dynamic_cast<sim::ProtosModule*>(&card)) return c->LoadState(state, error);
  return card.LoadState(state);
}

// --- state file ------------------------------------------------------------------------

// 0: loaded; 1: no file (a new card); -1: the file exists but cannot be used.
int LoadStateFile(const std::string& path, sim::Card& card) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return 1;
  std::ifstream in(path, std::ios::binary);
  if (!in || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "vornik-vicc: cannot read state file %s\n", path.c_str());
    return -1;
  }
  const sim::Bytes state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  if (!LoadCardState(card, state, &error)) {
    std::fprintf(stderr, "vornik-vicc: state file %s not loaded: %s\n", path.c_str(),
                 error.c_str());
    return -1;
  }
  return 0;
}

// Writes the state next to the file and renames it over, so that a crash leaves either the
// old or the new state.
bool SaveStateFile(const std::string& path, const sim::Bytes& state) {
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

// The card as the driver sees it: every command whose answer follows a change of the
// persistent state is answered only once the state file holds the change.
class PersistingCard : public sim::Card {
 public:
  PersistingCard(sim::Card& card, std::string path) : card_(card), path_(std::move(path)) {
    saved_ = card_.SaveState();
  }

  sim::Bytes Atr() const override { return card_.Atr(); }
  bool Mute() const override { return card_.Mute(); }
  void Reset() override { card_.Reset(); }
  sim::Bytes SaveState() const override { return card_.SaveState(); }
  bool LoadState(const sim::Bytes& state) override { return card_.LoadState(state); }

  sim::Bytes Transmit(const sim::Bytes& apdu) override {
    sim::Bytes answer = card_.Transmit(apdu);
    if (path_.empty()) return answer;
    sim::Bytes now = card_.SaveState();
    if (now == saved_) return answer;
    if (SaveStateFile(path_, now)) {
      saved_ = std::move(now);
      return answer;
    }
    // As a card whose memory write failed: the command did not happen. The state is the
    // one the file holds (its volatile part, a verified PIN or an authentication, is
    // lost with the reload).
    std::string error;
    if (!LoadCardState(card_, saved_, &error)) {
      std::fprintf(stderr, "vornik-vicc: cannot restore the card's state: %s\n", error.c_str());
    }
    return {0x65, 0x81};
  }

  // Writes the state (a new card's first save).
  bool Save() { return path_.empty() || SaveStateFile(path_, saved_); }

 private:
  sim::Card& card_;
  std::string path_;
  sim::Bytes saved_;
};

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

// The driver writes a frame's length and its bytes in two sends; with Nagle on its side the
// second waits until this end acknowledges the first. Linux delays that acknowledgement
// (up to 40 ms) unless quick acknowledgement is on, and it turns it off again by itself,
// so it is set once more after every receive.
void QuickAck(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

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
        QuickAck(fd);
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

enum class Sent { kAll, kFailed, kSignal };

// Sends all of data. A driver that stops reading blocks the send; a signal then ends the
// wait as it ends the wait for a frame.
Sent SendAll(int fd, const sim::Bytes& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {g_signalPipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Sent::kFailed;
      if (p[1].revents != 0) return Sent::kSignal;
      continue;
    }
    return Sent::kFailed;
  }
  return Sent::kAll;
}

int Serve(int fd, sim::Card& card, bool verbose) {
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
    QuickAck(fd);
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
    const bool ok = session.Receive(buffer.data(), static_cast<size_t>(n), &reply, &messages);
    for (const auto& m : messages) std::fprintf(stderr, "vornik-vicc: %s\n", m.c_str());
    if (verbose) {
      std::fprintf(stderr, "vornik-vicc: %zd bytes in, %zu bytes out, %llu commands\n", n,
                   reply.size(), static_cast<unsigned long long>(session.Commands()));
    }
    if (!reply.empty()) {
      const Sent sent = SendAll(fd, reply);
      if (sent == Sent::kSignal) {
        if (verbose) std::fprintf(stderr, "vornik-vicc: signal while sending, card removed\n");
        return kExitOk;
      }
      if (sent == Sent::kFailed) {
        std::fprintf(stderr, "vornik-vicc: send: %s\n", std::strerror(errno));
        return kExitRuntime;
      }
    }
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
  std::string error;
  try {
    card = BuildCard(o, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!card) {
    std::fprintf(stderr, "vornik-vicc: %s\n", error.c_str());
    return kExitUsage;
  }
  bool newCard = false;
  if (!o.statePath.empty()) {
    const int loaded = LoadStateFile(o.statePath, *card);
    if (loaded < 0) return kExitUsage;
    newCard = loaded == 1;
    if (o.verbose) {
      std::fprintf(stderr, "vornik-vicc: %s %s\n", newCard ? "new card, saved to" : "loaded",
                   o.statePath.c_str());
    }
  }
  PersistingCard persisting(*card, o.statePath);
  if (newCard && !persisting.Save()) return kExitRuntime;
  if (!InstallSignals()) {
    std::fprintf(stderr, "vornik-vicc: cannot set up signal handling\n");
    return kExitRuntime;
  }
  const int fd = Connect(o);
  if (fd == -2) return kExitOk;
  if (fd < 0) return kExitNoDriver;
  if (o.verbose) {
    std::fprintf(stderr, "vornik-vicc: %s card attached to %s:%u\n", o.family.c_str(),
                 o.host.c_str(), static_cast<unsigned>(o.port));
  }
  const int rc = Serve(fd, persisting, o.verbose);
  ::close(fd);
  return rc;
}
