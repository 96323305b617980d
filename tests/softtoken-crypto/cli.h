// Test helpers: temporary folders, files, hex, and the openssl command line
// with the gost engine as the outside checker.
#pragma once

#include "st_crypto.h"

#include <functional>
#include <string>
#include <vector>

namespace sttest {

using softtoken::crypto::Bytes;

std::string hex(const Bytes& b);
Bytes unhex(const std::string& s);
Bytes bytesOf(const std::string& s);

// A fresh folder removed again at the end of the test.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Absolute path of a file in the folder.
  std::string file(const std::string& name) const;
  void write(const std::string& name, const Bytes& data) const;
  Bytes read(const std::string& name) const;

private:
  std::string path_;
};

struct CliResult {
  int status;          // exit status, 0 on success
  std::string output;  // stdout and stderr together
};
// Runs `openssl <args>` (arguments are passed to the shell as written).
CliResult openssl(const std::string& args);

// A call that must throw CryptoError with the given return value.
struct ErrorCase {
  const char* what;
  std::function<void()> call;
  unsigned long rv;
};
void expectCodedErrors(const std::vector<ErrorCase>& cases);

} // namespace sttest
