// Small CAP file components for tests (Java Card virtual machine, JCVM chapter 6):
// a Header component naming the package, an Applet component naming its applets, and the
// other components of a load file with placeholder bodies, each as the converter writes
// it (tag, u2 size, body) under its file name in the CAP archive.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace captest {

using Bytes = std::vector<uint8_t>;

struct Component {
  std::string name;  // "Header.cap" ...
  Bytes bytes;       // tag, size, body
};

inline Bytes Wrap(uint8_t tag, const Bytes& body) {
  // Reserved first: GCC 12 at -O3 warns (-Warray-bounds) on growing a 3-byte vector.
  Bytes c;
  c.reserve(3 + body.size());
  c.push_back(tag);
  c.push_back(static_cast<uint8_t>(body.size() >> 8));
  c.push_back(static_cast<uint8_t>(body.size()));
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

// The components of a package with the given AID and applets, in the order of a load file
// (GlobalPlatform Card v2.2, 11.6.2.3). filler makes the Method component that
// many bytes long, so that the load file needs several LOAD blocks.
inline std::vector<Component> Components(const Bytes& package, const std::vector<Bytes>& applets,
                                         size_t filler = 64) {
  Bytes header;
  header.reserve(10 + package.size());  // see Wrap
  header.assign({0xDE, 0xCA, 0xFF, 0xED, 0x01, 0x02, 0x04, 0x00, 0x01,
                 static_cast<uint8_t>(package.size())});
  header.insert(header.end(), package.begin(), package.end());
  Bytes applet = {static_cast<uint8_t>(applets.size())};
  for (const Bytes& a : applets) {
    applet.push_back(static_cast<uint8_t>(a.size()));
    applet.insert(applet.end(), a.begin(), a.end());
    applet.insert(applet.end(), {0x00, 0x10});
  }
  Bytes method(filler, 0x00);
  for (size_t i = 0; i < method.size(); ++i) method[i] = static_cast<uint8_t>(i * 7);
  std::vector<Component> out = {
      {"Header.cap", Wrap(1, header)},
      {"Directory.cap", Wrap(2, Bytes(22, 0x00))},
      {"Import.cap", Wrap(4, {0x01, 0x00, 0x01, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x62, 0x01, 0x01})},
  };
  if (!applets.empty()) out.push_back({"Applet.cap", Wrap(3, applet)});
  out.push_back({"Class.cap", Wrap(6, Bytes(8, 0x01))});
  out.push_back({"Method.cap", Wrap(7, method)});
  out.push_back({"StaticField.cap", Wrap(8, Bytes(10, 0x00))});
  out.push_back({"ConstantPool.cap", Wrap(5, {0x00, 0x01, 0x06, 0x80, 0x03, 0x00})});
  out.push_back({"RefLocation.cap", Wrap(9, {0x00, 0x01, 0x05, 0x00, 0x01, 0x02})});
  return out;
}

// The load file: tag C4, its BER length, the components in order.
inline Bytes LoadFile(const std::vector<Component>& components) {
  Bytes body;
  for (const Component& c : components) body.insert(body.end(), c.bytes.begin(), c.bytes.end());
  Bytes out = {0xC4};
  if (body.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(body.size()));
  } else if (body.size() < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(body.size())});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())});
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace captest
