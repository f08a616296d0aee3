/*
 * Makes a small certificate chain with the openssl command and points this process's OpenSSL at
 * its root. The constructor creates the root key and certificate that issue() signs with.
 * trust_only_this() changes the environment of the whole process, and nothing here restores it.
 */
#include "fakes/net_test_ca.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qmr::test {
namespace {

// The tool's output is discarded, so the exception carries the full command, which can be run by
// hand to see why it failed.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

TestCa::TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_ / "empty");
  ca_file_ = (dir_ / "ca.pem").string();
  ca_key_ = (dir_ / "ca.key").string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj '/CN=Quillmere test CA' -addext 'basicConstraints=critical,CA:TRUE'"
      " -addext 'keyUsage=critical,keyCertSign,cRLSign' -keyout '" +
      ca_key_ + "' -out '" + ca_file_ + "'");
}

// `name` ends up in file names and inside single quotes in a shell command, so it must contain
// neither a slash nor a quote. Reusing a name overwrites the earlier files.
TestCa::Leaf TestCa::issue(const std::string& name, const std::string& san) {
  Leaf leaf{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
  auto csr = (dir_ / (name + ".csr")).string();
  auto ext = (dir_ / (name + ".ext")).string();
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name +
      "' -keyout '" + leaf.key_file + "' -out '" + csr + "'");
  run("openssl x509 -req -days 2 -in '" + csr + "' -CA '" + ca_file_ + "' -CAkey '" + ca_key_ +
      "' -CAcreateserial -extfile '" + ext + "' -out '" + leaf.cert_file + "'");
  return leaf;
}

void TestCa::trust_only_this() const {
  setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  setenv("SSL_CERT_DIR", (dir_ / "empty").c_str(), 1);
}

}  // namespace qmr::test
