// Real P1 telegrams kept with the tests.
#pragma once

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tamrix::meter::testing {

/// The bytes of tests/fixtures/p1/<name>, exactly as the meter sent them.
inline std::string ReadP1Fixture(const std::string& name) {
  const std::string path = std::string(TAMRIX_SOURCE_DIR) + "/tests/fixtures/p1/" + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + path);
  std::string bytes;
  char chunk[4096];
  std::size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
  std::fclose(f);
  return bytes;
}

/// What a reading receives of a telegram: everything up to and including its "!".
inline std::string UpToEndMark(const std::string& telegram) {
  const std::size_t bang = telegram.find('!');
  return bang == std::string::npos ? telegram : telegram.substr(0, bang + 1);
}

/// What a reading with the DSMR 4/5 switch on receives: up to "!" and the
/// (at most four) hex digits of the CRC after it.
inline std::string UpToCrc(const std::string& telegram) {
  const std::size_t bang = telegram.find('!');
  if (bang == std::string::npos) return telegram;
  std::size_t end = bang + 1;
  while (end < telegram.size() && end < bang + 5 &&
         std::isxdigit(static_cast<unsigned char>(telegram[end])))
    ++end;
  return telegram.substr(0, end);
}

/// The same text with every CR LF turned into LF alone.
inline std::string WithLfOnly(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace tamrix::meter::testing
