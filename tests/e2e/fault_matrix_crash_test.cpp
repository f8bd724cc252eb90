// The crash group of the fault matrix (tests/e2e/fault_matrix.h): the agent
// killed with SIGKILL again and again while it saves its state and a newly
// issued certificate, then started once more. The API key is never lost,
// state.json is never replaced by a broken file, and the restarted agent
// ends with a key and certificate that belong together.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "e2e/fault_matrix.h"

namespace {

using namespace ::quorvel::e2e;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "match", "none" (neither file), "only key.pem", "only cert.pem" or
// "mismatch"/"unreadable" for what is on disk.
std::string PairOnDisk(const std::string& dir) {
  const bool cert_there = fs::exists(dir + "/cert.pem"), key_there = fs::exists(dir + "/key.pem");
  if (!cert_there && !key_there) return "none";
  if (!cert_there) return "only key.pem";
  if (!key_there) return "only cert.pem";
  const std::string cert_pem = ReadAll(dir + "/cert.pem"), key_pem = ReadAll(dir + "/key.pem");
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  std::string out = cert == nullptr || key == nullptr ? "unreadable" : X509_check_private_key(cert, key) == 1 ? "match" : "mismatch";
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return out;
}

// Upper-case hex without leading zeros, as serials are compared here.
std::string NormalSerial(std::string hex) {
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "" : hex.substr(first);
}

// The serial of cert.pem.
std::string SerialOnDisk(const std::string& dir) {
  const std::string pem = ReadAll(dir + "/cert.pem");
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  std::string out;
  if (cert != nullptr) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    out = NormalSerial(hex);
    OPENSSL_free(hex);
    BN_free(bn);
  }
  X509_free(cert);
  BIO_free(b);
  return out;
}

TEST_F(FaultMatrix, SigkillDuringStateAndCertificateWrites) {
  const std::string state_dir = dir_ + "/state/test";
  constexpr int kRounds = 40;
  std::map<std::string, int> pairs, phases;
  int key_lost = 0, broken_state = 0, cut_short = 0;
  std::string first_problem;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    // A different certificate every round, sent with every configuration
    // answer: each start saves the monitor data and a new pair.
    Monitor({{"samples", 1},
             {"certificate", i % 2 ? "client-renewed" : "client"},
             {"certificateWhen", "always"},
             {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
    const int configs = static_cast<int>(Calls("config").size());
    StartAgent({"monitor", "--no-ipv6"});
    if (i % 2 == 0) {
      // Right after the configuration (and so the certificate) was answered.
      Eventually(
          [&] {
            auto calls = Calls("config");
            return static_cast<int>(calls.size()) > configs && !calls.back()["status"].is_null();
          },
          20s);
      std::this_thread::sleep_for(std::chrono::milliseconds((i / 2) % 10));
    } else {
      // Somewhere in the start-up: loading, clearing old temporaries, the
      // first save.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    }
    EXPECT_FALSE(agent_->Signal(SIGKILL));
    const SubprocessResult killed = agent_->Wait(10s);
    // Where the kill came, by the debug lines of the certificate save.
    const bool key_saved = killed.err.find("msg=\"Saved key.pem\"") != std::string::npos;
    const bool cert_saved = killed.err.find("msg=\"Saved cert.pem\"") != std::string::npos;
    ++phases[!key_saved ? "before the key was saved" : !cert_saved ? "between key and certificate" : "after both"];

    std::ifstream in(StateFile());
    json state = json::parse(in, nullptr, false);
    if (state.is_discarded()) {
      ++broken_state;
      if (first_problem.empty()) first_problem = "round " + std::to_string(i) + ": state.json does not parse";
    } else if (!state.is_object() || !state["API"].is_object() || state["API"].value("APIKey", "") != kApiKey) {
      ++key_lost;
      if (first_problem.empty()) first_problem = "round " + std::to_string(i) + ": API key lost";
    }
    ++pairs[PairOnDisk(state_dir)];
    // A temporary left behind: this kill cut a write short.
    bool temporary = false;
    for (auto& e : fs::directory_iterator(state_dir))
      temporary = temporary || e.path().filename().string().find(".tmp.") != std::string::npos;
    cut_short += temporary;
  }

  // Started once more and left alone: it measures, and ends with a pair.
  ASSERT_TRUE(fake_->Reset());
  Monitor({{"samples", 1}, {"certificate", "client"}, {"servers", json::array({{{"ip", "198.51.100.10"}}})}});
  StartAgent({"monitor", "--no-ipv6"});
  const bool accepted = Eventually([&] { return AcceptedSince(0); }, 60s);
  auto [r, took] = Terminate();
  const std::string final_pair = PairOnDisk(state_dir);
  std::string serial_used;
  for (auto& c : Calls("SubmitResults"))
    if (Accepted(c)) serial_used = NormalSerial(c["clientCert"].value("serial", ""));
  bool temporaries_left = false;
  for (auto& e : fs::directory_iterator(state_dir))
    temporaries_left = temporaries_left || e.path().filename().string().find(".tmp.") != std::string::npos;

  std::string seen, when;
  for (auto& [what, n] : pairs) seen += (seen.empty() ? "" : ", ") + std::to_string(n) + "x " + what;
  for (auto& [what, n] : phases) when += (when.empty() ? "" : ", ") + std::to_string(n) + "x " + what;
  Row row{"SIGKILL in state/certificate writes x" + std::to_string(kRounds),
          "key never lost, state.json always whole; on disk a matching pair or one the next start replaces", "",
          false};
  row.observed = "killed " + when + "; " + std::to_string(broken_state) + " broken state files, " + std::to_string(key_lost) +
                 " keys lost; " + std::to_string(cut_short) + " kills left a temporary; pairs on disk: " + seen + (first_problem.empty() ? "" : "; " + first_problem);
  row.pass = broken_state == 0 && key_lost == 0 && pairs["only cert.pem"] == 0 && pairs["unreadable"] == 0;
  rows_.push_back(row);
  Row after{"restart after the kills", "a batch accepted with the pair on disk, no temporaries left", "", false};
  after.observed = std::string(accepted ? "batch accepted" : "NOTHING accepted") + "; pair on disk: " + final_pair +
                   (serial_used == SerialOnDisk(state_dir) ? ", the one used" : ", NOT the one used (" + serial_used + ")") +
                   (temporaries_left ? "; TEMPORARIES LEFT" : "") + "; " + r.Describe();
  after.pass = accepted && final_pair == "match" && serial_used == SerialOnDisk(state_dir) && !temporaries_left &&
               r.exit_code == 0;
  rows_.push_back(after);
  EXPECT_TRUE(row.pass) << row.observed;
  EXPECT_TRUE(after.pass) << after.observed << "\n" << r.err;
}

}  // namespace
